// Every run ends, whatever the budget and the sizes it has to let through,
// and ends exactly as it does one image at a time.
//
// The runs go through run_conversion with budgets of a few KiB, so that the
// stored sizes of small textures reach each edge the budget turns on: the
// limit (the reader's claim of an image), the limit less a line (the
// reader's claim of the line after it), half the limit (where a waiting
// reader resumes) and an eighth (the head's backlog; there also a claim
// beside what the head holds). One budget leaves room for a small image's
// encoding beside the head, so workers start ahead of their turn there and
// wait for it near the edge. Each run is a forked child with a deadline: a
// run that hangs fails here instead of stalling the suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "commit/commit.h"
#include "container/converter_fixture.h"
#include "image/png_encoder.h"
#include "run/run_fixture.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;
using run_fixture::left_behind;

// Generous: the slowest of these runs takes well under a second, a few
// under the thread sanitizer.
constexpr int deadline_seconds = 20;

const std::vector<unsigned> thread_counts = {1, 2, 4, 16};

struct outcome {
    child::outcome how;
    left_behind left;
};

// One run in a child of its own, in a directory of its own; `arrange` may
// put things in the directory first.
outcome convert_in_child(const gfof::bytes& data, unsigned jobs, uint64_t budget,
                         const std::function<void(const fs::path&)>& arrange = {})
{
    cli::temp_dir dir;
    outcome got{};
    if (cli::write_file(dir.path, run_fixture::input, data).empty()) {
        ADD_FAILURE() << "cannot write the input";
        return got;
    }
    if (arrange)
        arrange(dir.path);
    const std::string where = dir.path.string();
    got.how = child::run(
        [&] { return chdir(where.c_str()) == 0 ? run_fixture::convert_here(jobs, budget) : 3; },
        deadline_seconds);
    got.left = run_fixture::collect(dir.path);
    return got;
}

// The run at each thread count ends in time and leaves what the run at one
// thread left; that one is returned.
outcome expect_same_at_every_thread_count(const gfof::bytes& data, uint64_t budget,
                                          const std::vector<unsigned>& counts = thread_counts,
                                          const std::function<void(const fs::path&)>& arrange = {})
{
    const outcome one = convert_in_child(data, 1, budget, arrange);
    EXPECT_FALSE(one.how.timed_out) << "one thread, budget " << budget;
    EXPECT_TRUE(one.how.exited) << "signal " << one.how.signal;
    for (const unsigned jobs : counts) {
        if (jobs == 1)
            continue;
        SCOPED_TRACE("jobs " + std::to_string(jobs) + ", budget " + std::to_string(budget));
        const outcome many = convert_in_child(data, jobs, budget, arrange);
        // One hang is enough to know; each costs the whole deadline.
        if (many.how.timed_out) {
            ADD_FAILURE() << "hung";
            return one;
        }
        EXPECT_TRUE(many.how.exited) << "signal " << many.how.signal;
        EXPECT_EQ(many.how.exit_code, one.how.exit_code);
        EXPECT_EQ(many.left.out, one.left.out);
        EXPECT_EQ(many.left.err, one.left.err);
        EXPECT_EQ(many.left.files.size(), one.left.files.size());
        EXPECT_TRUE(many.left.files == one.left.files) << "the images differ";
    }
    return one;
}

// ---- Containers -------------------------------------------------------------------

// Textures: 0 the slow one, 1 the one at the edge, 2 to 4 small ones.
gfof::container base_container(uint32_t slow_side, uint64_t edge_stored)
{
    gfof::container c;
    c.palettes.push_back(gfof::make_palette(fixture::palette_entries(0)));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8, run_fixture::noise(slow_side, slow_side, 1)));
    c.textures.push_back(run_fixture::carrying(edge_stored, 2));
    for (int t = 2; t <= 4; ++t)
        c.textures.push_back(gfof::make_texture(gfof::format_indexed8, fixture::texture_grid(t)));
    return c;
}

// The shape that once hung at 2 threads and more: a slow first image, then
// the texture at the edge, then small ones, and a second set after.
gfof::container slow_head(uint32_t slow_side, uint64_t edge_stored)
{
    gfof::container c = base_container(slow_side, edge_stored);
    std::vector<gfof::key> keys = {{0, 0}, {1, 1}};
    for (uint16_t f = 2; f < 8; ++f)
        keys.push_back({f, uint16_t(2 + f % 3)});
    c.sets = {gfof::make_set({{0, 0}}, keys), gfof::make_set({{0, 0}}, {{0, 2}, {3, 1}, {4, 0}, {5, 3}})};
    return c;
}

// The same with the stream at the edge expanding to 2 bytes short of what
// its record announces: the run fails there.
gfof::container slow_head_short_stream(uint32_t slow_side, uint64_t edge_stored)
{
    gfof::container c = slow_head(slow_side, edge_stored);
    c.textures[1].expanded_size += 2;
    return c;
}

// Hundreds of tiny frames, taken by the workers a batch at a time, with the
// texture at the edge among them.
constexpr uint16_t small_frames = 240;

gfof::container many_small(uint32_t slow_side, uint64_t edge_stored)
{
    gfof::container c = base_container(slow_side, edge_stored);
    std::vector<gfof::key> keys;
    for (uint16_t f = 0; f < small_frames; ++f)
        keys.push_back({f, uint16_t(f % 40 == 5 ? 1 : 2 + f % 3)});
    c.sets = {gfof::make_set({{0, 0}}, keys)};
    return c;
}

// ---- Budgets and edges ----------------------------------------------------------

struct budget_size {
    const char* name;
    uint64_t limit;
};

uint64_t one_small_encoding()
{
    image_request r{};
    r.width = 8;
    r.height = 4;
    r.format = texel_format{8, true};
    return encoding_bytes(r);
}

std::vector<budget_size> budgets()
{
    return {{"4_kib", 4u << 10},
            {"16_kib", 16u << 10},
            {"64_kib", 64u << 10},
            {"one_encoding_beside_the_head", one_small_encoding() + (16u << 10)}};
}

// "0: frame 2: palette 0, texture 2\n", the line after the edge's frame.
constexpr size_t next_line = 33;

struct edge {
    const char* name;
    std::function<uint64_t(uint64_t limit)> claim;
};

std::vector<edge> edges()
{
    return {
        {"limit", [](uint64_t l) { return l; }},
        {"limit_less_a_line", [](uint64_t l) { return l - queued_text_cost(next_line); }},
        {"half", [](uint64_t l) { return l / 2; }},
        {"head_backlog", [](uint64_t l) { return l / 8; }},
        {"far_above", [](uint64_t l) { return 4 * l; }},
    };
}

// The slow image's texels come to about the limit: it goes in only once
// nothing is queued ahead of it, and holds the budget while it encodes.
uint32_t slow_side(uint64_t limit)
{
    const auto side = uint32_t(std::sqrt(double(limit)));
    return (side + 15) / 8 * 8;
}

struct shape {
    const char* name;
    gfof::container (*make)(uint32_t slow_side, uint64_t edge_stored);
    bool whole;  // the run ends with "Done!"
};

const shape shapes[] = {
    {"slow_head", slow_head, true},
    {"slow_head_short_stream", slow_head_short_stream, false},
    {"many_small", many_small, true},
};

struct edge_case {
    std::string name;
    const shape* kind;
    uint64_t limit;
    uint64_t claim;
};

void PrintTo(const edge_case& c, std::ostream* os)
{
    *os << c.name;
}

// Every shape at every budget and edge the stored size of an 8x4 texture
// can reach.
std::vector<edge_case> edge_cases()
{
    std::vector<edge_case> cases;
    for (const shape& s : shapes)
        for (const budget_size& b : budgets())
            for (const edge& e : edges()) {
                const uint64_t claim = e.claim(b.limit);
                if (claim < queued_image_cost(run_fixture::least_stored) + 1)
                    continue;
                cases.push_back({std::string(s.name) + "_" + b.name + "_" + e.name, &s, b.limit, claim});
            }
    return cases;
}

class budget_edges : public testing::TestWithParam<edge_case> {};

// The reader's claim of the texture at the edge lies a byte below, at and
// a byte above it.
TEST_P(budget_edges, every_run_ends_as_it_does_one_image_at_a_time)
{
    const edge_case& c = GetParam();
    for (const int64_t off : {-1, 0, 1}) {
        const uint64_t stored = c.claim + uint64_t(off) - queued_image_cost(0);
        SCOPED_TRACE(std::to_string(stored) + " stored bytes at the edge");
        const gfof::container con = c.kind->make(slow_side(c.limit), stored);
        const outcome one = expect_same_at_every_thread_count(gfof::build(con), c.limit);
        if (c.kind->whole) {
            EXPECT_EQ(one.how.exit_code, 0);
            EXPECT_EQ(one.left.err, "");
            EXPECT_TRUE(one.left.out.ends_with("Done!\n")) << one.left.out;
        } else {
            const uint64_t expanded = con.textures[1].expanded_size;
            char mismatch[80];
            std::snprintf(mismatch, sizeof mismatch, "%llx != %llx\n", (unsigned long long)(expanded - 2),
                          (unsigned long long)expanded);
            EXPECT_EQ(one.how.exit_code, 1);
            EXPECT_EQ(one.left.err, std::string(mismatch) + "decompression did not go as expected\n");
            EXPECT_EQ(one.left.files.size(), 1u) << "only the slow image before it";
        }
        if (testing::Test::HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(run, budget_edges, testing::ValuesIn(edge_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Many threads, small budgets ------------------------------------------------

// Sixty-four workers, nearly all waiting for room or for their turn: the
// end of the run, whole or failed by the reader or by the committer, must
// wake every one of them.
struct ending_case {
    const char* name;
    std::function<void(gfof::container&)> change;
    std::function<void(const fs::path&)> arrange;
    int status;
};

void PrintTo(const ending_case& c, std::ostream* os)
{
    *os << c.name;
}

class many_threads : public testing::TestWithParam<ending_case> {};

// At 4 KiB only the head encodes; with room for one more encoding, small
// images are encoded ahead while the slow one is, and may be done when the
// run ends.
TEST_P(many_threads, the_end_of_the_run_wakes_every_worker)
{
    const ending_case& c = GetParam();
    for (const uint64_t limit : {uint64_t(4) << 10, one_small_encoding() + (16u << 10)}) {
        gfof::container con = many_small(slow_side(limit), limit);
        // The slow image halfway, so that workers queue up behind it.
        con.sets[0].texture_keys[small_frames / 2].value = 0;
        if (c.change)
            c.change(con);
        const outcome one = expect_same_at_every_thread_count(gfof::build(con), limit, {1, 64}, c.arrange);
        EXPECT_EQ(one.how.exit_code, c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    run, many_threads,
    testing::Values(
        ending_case{"whole", {}, {}, 0},
        ending_case{"stream_short_at_the_last_frame",
                    [](gfof::container& con) {
                        con.textures.push_back(con.textures[1]);
                        con.textures.back().expanded_size += 2;
                        con.sets[0].texture_keys.back().value = uint16_t(con.textures.size() - 1);
                    },
                    {}, 1},
        ending_case{"image_after_the_slow_one_cannot_be_created",
                    {},
                    [](const fs::path& dir) {
                        fs::create_directory(dir / fixture::png_name(run_fixture::input, 0, small_frames / 2 + 1));
                    },
                    1},
        // The writing fails while its worker still hands over bytes.
        ending_case{"slow_image_cannot_be_written",
                    {},
                    [](const fs::path& dir) {
                        cli::link_to_dev_full(dir, fixture::png_name(run_fixture::input, 0, small_frames / 2));
                    },
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
