// The coder against the expansion it must feed and against the shortest
// stream, found here the slow way.
#include "texture/rle_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/gfof_writer.h"
#include "texture/rle.h"

namespace {

using bytes = std::vector<unsigned char>;

// Sizes the buffer by the coder's own bound for this input length, then trims it to the count
// written.
bytes encode(const bytes& input)
{
    bytes out(rle_encode_bound(input.size()));
    size_t written = 0;
    EXPECT_TRUE(rle_encode(input.data(), input.size(), out.data(), written));
    out.resize(written);
    return out;
}

// Every packet of every length tried from every position.
size_t shortest_length(const bytes& input)
{
    // cost[i] is the fewest stream bytes that can carry the input from i to its end, with cost[n]
    // = 0. It is filled from the back because each packet's price needs the cost of what follows
    // it. For {9, 9, 9} a literal takes 4 bytes and a repeat 2, so cost[0] is 2.
    const size_t n = input.size();
    std::vector<size_t> cost(n + 1, 0);
    for (size_t i = n; i-- > 0;) {
        cost[i] = SIZE_MAX;
        for (size_t l = 1; l <= 128 && i + l <= n; ++l)
            cost[i] = std::min(cost[i], 1 + l + cost[i + l]);
        // The walk starts at 1 so that each byte is compared before the run grows over it; lengths
        // 1 and 2 have no repeat packet and are not priced.
        for (size_t r = 1; r <= 130 && i + r <= n && input[i + r - 1] == input[i]; ++r)
            if (r >= 3)
                cost[i] = std::min(cost[i], 2 + cost[i + r]);
    }
    return cost[0];
}

bytes runs(std::initializer_list<std::pair<size_t, unsigned char>> pieces)
{
    bytes out;
    for (const auto& [count, value] : pieces)
        out.insert(out.end(), count, value);
    return out;
}

// Neighbours differ by 7 modulo 256, so no repeat packet ever fits and the coder is left with
// literals.
bytes counting(size_t count)
{
    bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(i * 7);
    return out;
}

// Few distinct values in runs of random length: where a greedy coder and
// the shortest stream part ways.
bytes random_runs(uint32_t seed, size_t count, unsigned values, unsigned longest_run)
{
    uint32_t state = seed;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    bytes out;
    // Each run has at least one byte, so the loop ends; the last one may overshoot and is trimmed
    // below.
    while (out.size() < count)
        out.insert(out.end(), 1 + next() % longest_run, static_cast<unsigned char>(next() % values));
    out.resize(count);
    return out;
}

void expect_shortest_and_exact(const bytes& input)
{
    const bytes stream = encode(input);
    // The spare byte keeps data() from being null for empty input, since a null output makes
    // rle_expand check only. The filler exposes bytes left unwritten.
    bytes expanded(input.size() + 1, 0xEE);
    EXPECT_FALSE(rle_expand(stream.data(), stream.size(), expanded.data(), input.size()));
    expanded.resize(input.size());
    EXPECT_EQ(expanded, input);
    // Lengths are compared, not bytes, as several streams can tie for shortest.
    EXPECT_EQ(stream.size(), shortest_length(input));
    EXPECT_LE(stream.size(), gfof::rle_compress(input).size());
}

struct coder_case {
    const char* name;
    bytes input;
};

class rle_encode_cases : public testing::TestWithParam<coder_case> {};

TEST_P(rle_encode_cases, writes_a_shortest_stream_that_expands_to_the_input)
{
    expect_shortest_and_exact(GetParam().input);
}

// The 132 case catches a greedy split: 130 + 2 costs 2 + 3 = 5 bytes, while 129 + 3 costs 4.
INSTANTIATE_TEST_SUITE_P(
    table, rle_encode_cases,
    testing::Values(coder_case{"empty", {}}, coder_case{"one_byte", {9}}, coder_case{"two_equal", {9, 9}},
                    coder_case{"three_equal", {9, 9, 9}},
                    coder_case{"longest_repeat", runs({{130, 1}})},
                    coder_case{"repeat_and_one", runs({{131, 1}})},
                    coder_case{"repeat_and_two", runs({{132, 1}})},
                    coder_case{"two_repeats", runs({{260, 1}})},
                    coder_case{"longest_literal", counting(128)},
                    coder_case{"literal_and_one", counting(129)},
                    coder_case{"literal_then_run_then_literal", [] {
                                   bytes b = counting(100);
                                   const bytes r = runs({{4, 0xAB}});
                                   b.insert(b.end(), r.begin(), r.end());
                                   const bytes c = counting(60);
                                   b.insert(b.end(), c.begin(), c.end());
                                   return b;
                               }()},
                    coder_case{"pairs_between_runs", runs({{2, 1}, {3, 2}, {2, 1}, {3, 2}, {2, 1}})},
                    coder_case{"long_flat", runs({{100000, 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(rle_encode, random_runs_get_the_shortest_stream)
{
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Lengths run from 98 to 5821, with 2 to 6 values and longest runs of 1 to 9.
        expect_shortest_and_exact(random_runs(seed, 1 + seed * 97, 2 + seed % 5, 1 + seed % 9));
    }
}

}  // namespace
