// Our deflate against the system zlib: every call's result and bytes, over
// data kinds, sizes at the window's and the block's edges, levels, window
// sizes, memory levels, strategies and flushes, the input cut at random.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "deflate/deflate.h"
#include "deflate_cases.h"

namespace {

// Sizes at a longest match (258), the lookahead (262), a window of 32 KiB
// and twice that, where a full window slides.
constexpr size_t sizes[] = {0, 1, 2, 3, 4, 257, 258, 259, 261, 262, 263, 4096, 32767, 32768, 32769, 65535, 65536, 65537, 100000};
constexpr int window_bits[] = {9, 12, 15};
constexpr int mem_levels[] = {1, 8, 9};
constexpr deflate_flush flushes[] = {deflate_flush::none, deflate_flush::partial, deflate_flush::sync,
                                     deflate_flush::full, deflate_flush::block};

// Fails with a plain account of it when the system zlib is not the pinned
// algorithm, instead of at the first byte it makes otherwise.
#define REQUIRE_PINNED_ZLIB()                                     \
    do {                                                              \
        const std::string problem = zlib_oracle_problem();            \
        if (!problem.empty())                                         \
            FAIL() << problem;                                        \
    } while (0)

// Counts the cases that differ, keeping the first one's account, so that a
// fault shows how much it changes.
struct tally {
    size_t cases = 0;
    size_t differing = 0;
    std::string first;
    void add(const std::string& problem, const std::string& where)
    {
        ++cases;
        if (problem.empty())
            return;
        if (differing++ == 0)
            first = where + ": " + problem;
    }
    std::string summary() const
    {
        return std::to_string(differing) + " of " + std::to_string(cases) + " cases differ; first: " + first;
    }
};

struct level_case {
    const char* name;
    int level;
};

void PrintTo(const level_case& c, std::ostream* out)
{
    *out << c.name;
}

class deflate_level : public testing::TestWithParam<level_case> {};

// Every data kind and size at every window size and memory level; the
// strategy and flush turn with the case, so each pairing is met.
TEST_P(deflate_level, makes_zlibs_bytes_call_by_call)
{
    REQUIRE_PINNED_ZLIB();
    const int level = GetParam().level;
    unsigned turn = unsigned(level);
    tally t;
    for (data_kind kind : all_kinds)
        for (size_t size : sizes)
            for (int wbits : window_bits)
                for (int mem : mem_levels) {
                    ++turn;
                    const deflate_settings settings{level, wbits, mem,
                                                    turn % 2 == 0 ? deflate_strategy::normal : deflate_strategy::filtered};
                    const deflate_flush flush = flushes[(turn / 2) % 5];
                    const std::vector<unsigned char> data = make_data(kind, size, turn);
                    const std::vector<deflate_call> calls = make_calls(size, flush, turn * 7 + 1);
                    t.add(compare_with_zlib(data, calls, settings),
                          std::string(kind_name(kind)) + " data, flush " + std::to_string(int(flush)));
                }
    EXPECT_EQ(t.differing, 0u) << t.summary();
}

INSTANTIATE_TEST_SUITE_P(levels, deflate_level,
                         testing::Values(level_case{"level_0", 0}, level_case{"level_1", 1}, level_case{"level_2", 2}, level_case{"level_3", 3},
                                         level_case{"level_4", 4}, level_case{"level_5", 5}, level_case{"level_6", 6},
                                         level_case{"level_7", 7}, level_case{"level_8", 8}, level_case{"level_9", 9}),
                         [](const testing::TestParamInfo<level_case>& info) { return std::string(info.param.name); });

// libpng's own use, whole: level 6, memory level 8, every window size it may
// choose (and 8, which works as 9), both strategies, rows given one call
// each and then finish.
TEST(deflate, makes_zlibs_bytes_at_libpngs_settings)
{
    REQUIRE_PINNED_ZLIB();
    uint32_t seed = 1;
    tally t;
    for (data_kind kind : all_kinds)
        for (size_t size : sizes)
            for (int wbits = 8; wbits <= 15; ++wbits)
                for (deflate_strategy strategy : {deflate_strategy::normal, deflate_strategy::filtered}) {
                    ++seed;
                    const std::vector<unsigned char> data = make_data(kind, size, seed);
                    std::vector<deflate_call> rows;
                    const size_t row = 1 + seed % 997;
                    for (size_t at = 0; at < size; at += row)
                        rows.push_back(deflate_call{size - at < row ? size - at : row, deflate_flush::none});
                    rows.push_back(deflate_call{0, deflate_flush::finish});
                    t.add(compare_with_zlib(data, rows, deflate_settings{6, wbits, 8, strategy}),
                          std::string(kind_name(kind)) + " data");
                }
    EXPECT_EQ(t.differing, 0u) << t.summary();
}

// Level 0's edges: a block of the most a stored block holds, and the least
// it sends before a flush (a window, or the output buffer's room at memory
// level 1), each reached by one call and missed by one byte.
TEST(deflate, stores_level_0_at_zlibs_block_edges)
{
    REQUIRE_PINNED_ZLIB();
    tally t;
    for (size_t size : {size_t(505), size_t(506), size_t(507), size_t(508), size_t(511), size_t(512), size_t(513),
                        size_t(32767), size_t(32768), size_t(65534), size_t(65535), size_t(65536), size_t(131070),
                        size_t(131071)})
        for (int mem : {1, 8})
            for (deflate_flush flush : {deflate_flush::none, deflate_flush::sync, deflate_flush::finish}) {
                const std::vector<unsigned char> data = make_data(data_kind::random, size, uint32_t(size));
                std::vector<deflate_call> calls{{size, flush}, {0, deflate_flush::finish}};
                t.add(compare_with_zlib(data, calls, deflate_settings{0, 9, mem}),
                      std::to_string(size) + " bytes, flush " + std::to_string(int(flush)));
                // The same bytes in two calls, the first one short of them.
                calls = {{size - 1, deflate_flush::none}, {1, flush}, {0, deflate_flush::finish}};
                t.add(compare_with_zlib(data, calls, deflate_settings{0, 15, mem}),
                      std::to_string(size) + " bytes in two calls, flush " + std::to_string(int(flush)));
            }
    EXPECT_EQ(t.differing, 0u) << t.summary();
}

// Large inputs slide the window many times and fill many blocks.
TEST(deflate, makes_zlibs_bytes_over_many_windows)
{
    REQUIRE_PINNED_ZLIB();
    uint32_t seed = 100;
    tally t;
    for (data_kind kind : all_kinds)
        for (int level : {1, 6, 9}) {
            ++seed;
            const std::vector<unsigned char> data = make_data(kind, 1 << 20, seed);
            const deflate_settings settings{level, 15, 8, level == 6 ? deflate_strategy::filtered : deflate_strategy::normal};
            t.add(compare_with_zlib(data, make_calls(data.size(), deflate_flush::none, seed), settings),
                  std::string(kind_name(kind)) + " data");
        }
    EXPECT_EQ(t.differing, 0u) << t.summary();
}

// Under no flush the cutting of the input leaves the bytes as they are.
TEST(deflate, bytes_do_not_depend_on_how_the_input_is_cut)
{
    const std::vector<unsigned char> data = make_data(data_kind::mixed, 300000, 3);
    const deflate_settings settings{6, 15, 8, deflate_strategy::filtered};
    const std::vector<unsigned char> whole =
        our_stream(data, {{data.size(), deflate_flush::none}, {0, deflate_flush::finish}}, settings);
    for (uint32_t seed = 1; seed <= 5; ++seed)
        EXPECT_EQ(our_stream(data, make_calls(data.size(), deflate_flush::none, seed), settings), whole);
    EXPECT_EQ(our_stream(data, {{data.size(), deflate_flush::finish}}, settings), whole);
}

// The plain routines beside the vector ones: the same checksums, the same
// streams.
TEST(deflate, plain_and_vector_routines_agree)
{
    REQUIRE_PINNED_ZLIB();
    std::mt19937 rng(5);
    for (size_t size : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(5551), size_t(5552),
                        size_t(5553), size_t(100000)}) {
        std::vector<unsigned char> data(size);
        for (auto& b : data)
            b = (unsigned char)(rng() % 4 == 0 ? 255 : rng());
        deflate_use_plain_routines(false);
        const uint32_t fast = deflate_adler32(1, data.data(), data.size());
        deflate_use_plain_routines(true);
        const uint32_t plain = deflate_adler32(1, data.data(), data.size());
        EXPECT_EQ(fast, plain) << size;
        EXPECT_EQ(plain, adler32(1, data.data(), uInt(data.size()))) << size;
    }
    for (bool plain : {true, false}) {
        deflate_use_plain_routines(plain);
        if (plain) {
            EXPECT_FALSE(deflate_vector_routines());
        }
        for (data_kind kind : {data_kind::image_rows, data_kind::mixed}) {
            const std::vector<unsigned char> data = make_data(kind, 200000, 9);
            ASSERT_EQ(compare_with_zlib(data, make_calls(data.size(), deflate_flush::none, 4),
                                        deflate_settings{6, 15, 8, deflate_strategy::filtered}),
                      "")
                << (plain ? "plain" : "vector") << " routines";
        }
    }
    deflate_use_plain_routines(false);
}

TEST(deflate, refuses_settings_out_of_range)
{
    for (const deflate_settings& bad :
         {deflate_settings{-1, 15, 8}, deflate_settings{10, 15, 8}, deflate_settings{6, 7, 8}, deflate_settings{6, 16, 8},
          deflate_settings{6, 15, 0}, deflate_settings{6, 15, 10}, deflate_settings{6, 15, 8, deflate_strategy(2)}})
        EXPECT_EQ(deflate_open(bad, deflate_sink{nullptr, nullptr}), nullptr);
}

bool refuse(void*, const unsigned char*, size_t)
{
    return false;
}

TEST(deflate, a_sink_that_refuses_ends_the_stream)
{
    deflate_state* s = deflate_open(deflate_settings{}, deflate_sink{nullptr, refuse});
    ASSERT_NE(s, nullptr);
    const std::vector<unsigned char> data = make_data(data_kind::random, 1000, 1);
    EXPECT_EQ(deflate_write(s, data.data(), data.size(), deflate_flush::finish), deflate_result::sink_failed);
    EXPECT_EQ(deflate_write(s, data.data(), 0, deflate_flush::finish), deflate_result::sink_failed);
    deflate_close(s);
}

}  // namespace
