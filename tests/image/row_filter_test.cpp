// The vector choice of a row's filter against the choice worked out a byte
// at a time from the filters' definitions, over rows of every kind the
// choice can turn on and every length of the last partial block.
#include "image/row_filter.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

using row = std::vector<unsigned char>;

// Filters in the order the choice prefers them on equal sums.
constexpr int order[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};

int predictor(int filter, int left, int above, int above_left)
{
    switch (filter) {
    case PNG_FILTER_SUB:
        return left;
    case PNG_FILTER_UP:
        return above;
    case PNG_FILTER_AVG:
        return (left + above) / 2;
    case PNG_FILTER_PAETH: {
        const int p = left + above - above_left;
        const int pa = std::abs(p - left), pb = std::abs(p - above), pc = std::abs(p - above_left);
        return pa <= pb && pa <= pc ? left : pb <= pc ? above : above_left;
    }
    default:
        return 0;
    }
}

int model_choice(const row& x, const row& prior)
{
    int best = 0;
    uint64_t best_sum = UINT64_MAX;
    for (int filter : order) {
        uint64_t sum = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const int left = i >= 4 ? x[i - 4] : 0, above_left = i >= 4 ? prior[i - 4] : 0;
            const auto filtered = uint8_t(x[i] - predictor(filter, left, prior[i], above_left));
            sum += filtered < 128 ? filtered : 256 - filtered;
        }
        if (sum < best_sum) {
            best = filter;
            best_sum = sum;
        }
    }
    return best;
}

struct random_bytes {
    uint32_t state;
    unsigned next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 24;
    }
};

// A row above and a row under it that favour one filter or another: noise,
// runs, a copy of the row above, smooth slopes, and the byte values where
// the magnitude and the 16-bit Paeth sums turn (0, 127, 128, 255).
std::pair<row, row> make_rows(unsigned kind, size_t bytes, random_bytes& r)
{
    row prior(bytes), x(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        const auto slope = unsigned(i / 4 * (kind % 7 + 1));
        switch (kind % 6) {
        case 0:
            prior[i] = uint8_t(r.next());
            x[i] = uint8_t(r.next());
            break;
        case 1:  // runs along the row
            prior[i] = uint8_t(r.next());
            x[i] = i >= 4 && r.next() % 8 != 0 ? x[i - 4] : uint8_t(r.next());
            break;
        case 2:  // much like the row above
            prior[i] = uint8_t(r.next());
            x[i] = uint8_t(prior[i] + r.next() % 3);
            break;
        case 3:  // slopes in both directions
            prior[i] = uint8_t(slope + i % 4 * 40);
            x[i] = uint8_t(prior[i] + 3 + r.next() % 2);
            break;
        case 4: {  // the turning values
            static constexpr unsigned char edges[] = {0, 1, 127, 128, 129, 254, 255};
            prior[i] = edges[r.next() % 7];
            x[i] = edges[r.next() % 7];
            break;
        }
        default:  // flat: every sum equal or nearly
            prior[i] = uint8_t(kind);
            x[i] = uint8_t(kind + (r.next() % 64 == 0));
            break;
        }
    }
    return {x, prior};
}

TEST(adaptive_row_filter, chooses_as_the_filters_define_over_rows_of_every_kind)
{
    random_bytes r{12345};
    std::set<int> chosen;
    // 4 to 7 pixels around one block, tails of 0 to 12 bytes, and the widest row.
    const std::vector<size_t> lengths = {16, 20, 24, 28, 32, 36, 44, 60, 64, 68, 1020, 4096 + 12, 65535 * 4};
    for (size_t bytes : lengths) {
        for (unsigned kind = 0; kind < 60; ++kind) {
            const auto [x, prior] = make_rows(kind, bytes, r);
            const int want = model_choice(x, prior);
            ASSERT_EQ(adaptive_row_filter(x.data(), prior.data(), bytes), want)
                << bytes << " bytes, kind " << kind;
            chosen.insert(want);
        }
    }
    EXPECT_EQ(chosen, std::set<int>(std::begin(order), std::end(order))) << "some filter never won";
}

TEST(adaptive_row_filter, equal_sums_go_to_the_earlier_filter)
{
    // Under a row of zeros Up is None and Paeth is Sub, sum for sum.
    const row zeros(32, 0);
    EXPECT_EQ(adaptive_row_filter(zeros.data(), zeros.data(), zeros.size()), PNG_FILTER_NONE);
    const row ones(32, 1);
    EXPECT_EQ(adaptive_row_filter(ones.data(), zeros.data(), ones.size()), PNG_FILTER_SUB);
    row stripes(32, 0);
    for (size_t i = 4; i < stripes.size(); i += 8)
        std::fill_n(stripes.begin() + long(i), 4, 100);
    EXPECT_EQ(adaptive_row_filter(stripes.data(), zeros.data(), stripes.size()), PNG_FILTER_NONE);
}

// Where both are there, the choice must be made here: a build that lost it
// would still write the same bytes, only slower, and nothing else would
// notice.
TEST(row_filters_chosen_here, on_sse2_with_libpng_1_6)
{
#if defined(__SSE2__) && defined(PNG_WRITE_FILTER_SUPPORTED)
    const bool expected = png_access_version_number() / 100 == 106;
#else
    const bool expected = false;
#endif
    EXPECT_EQ(row_filters_chosen_here(), expected) << "libpng " << png_access_version_number();
}

}  // namespace
