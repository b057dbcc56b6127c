// animate's memory bound, with a small limit: a set that needs more than
// the limit runs alone, the sets' reservations are given back as they are
// written, and what a set reserves follows what its encoding holds. Each
// run is a child with a deadline, so a set that waits forever fails the
// test, and its peak is read from wait4.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/animate.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

// One set for each side, each showing one square texture from frame 0.
gfof::container sets_of_sides(const std::vector<uint32_t>& sides)
{
    gfof::container c;
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)));
    c.palettes.push_back(gfof::make_palette(entries));
    for (uint16_t s = 0; s < sides.size(); ++s) {
        const auto texel = [s](uint32_t x, uint32_t y) { return ((x / 3) * 7 + y * (s + 1)) & 255; };
        c.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(sides[s], sides[s], texel)));
        c.sets.push_back(gfof::make_set({{0, 0}}, {{0, s}}));
    }
    return c;
}

struct animated {
    child::outcome run;
    std::vector<std::string> files;
};

// animate with `limit` bytes of reservations and `jobs` sets side by side,
// in a child that has 60 s.
animated animate(const gfof::container& c, uint64_t limit, unsigned jobs)
{
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "in.gfo3", gfof::build(c));
    const std::string out = (dir.path / "out").string();
    fs::create_directory(out);
    animated a;
    a.run = child::run(
        [&] {
            animate_options options;
            options.folder = out.c_str();
            options.jobs = jobs;
            options.memory_limit = limit;
            FILE* null = std::fopen("/dev/null", "w");
            return null != nullptr ? animate_input(input.c_str(), options, null, stderr) : 100;
        },
        60);
    a.files = cli::list_files(out);
    return a;
}

std::vector<std::string> webp_names(size_t count)
{
    std::vector<std::string> names;
    for (size_t s = 0; s < count; ++s) {
        char name[32];
        std::snprintf(name, sizeof name, "in.gfo3_%02zu.webp", s);
        names.push_back(name);
    }
    return names;
}

// 16 bytes a pixel: what a set of this side reserves.
constexpr uint64_t reserved_for(uint32_t side)
{
    return uint64_t(side) * side * 16;
}

// A set that needs more than the limit, after one that does not: it waits
// for the sets before it to be written and then runs alone.
TEST(animate_memory, a_set_over_the_limit_runs_alone)
{
    const gfof::container c = sets_of_sides({16, 300, 16});
    ASSERT_GT(reserved_for(300), uint64_t(1) << 20);
    for (const unsigned jobs : {1u, 4u}) {
        const animated a = animate(c, uint64_t(1) << 20, jobs);
        EXPECT_FALSE(a.run.timed_out) << jobs << " jobs: still waiting at the deadline";
        EXPECT_TRUE(a.run.exited) << jobs << " jobs";
        EXPECT_EQ(a.run.exit_code, 0) << jobs << " jobs";
        EXPECT_EQ(a.files, webp_names(3)) << jobs << " jobs";
    }
}

// Sets whose reservations together pass the limit: each set's is given
// back once it is written, so the later ones get their turn.
TEST(animate_memory, reservations_are_given_back_as_sets_are_written)
{
    const gfof::container c = sets_of_sides({200, 200, 200, 200, 200});
    const uint64_t limit = reserved_for(200) * 5 / 2;  // two at a time
    for (const unsigned jobs : {1u, 4u}) {
        const animated a = animate(c, limit, jobs);
        EXPECT_FALSE(a.run.timed_out) << jobs << " jobs: still waiting at the deadline";
        EXPECT_TRUE(a.run.exited) << jobs << " jobs";
        EXPECT_EQ(a.run.exit_code, 0) << jobs << " jobs";
        EXPECT_EQ(a.files, webp_names(5)) << jobs << " jobs";
    }
}

// Six sets of 1024 x 1024, a limit that holds one set's reservation and
// not two: the sets go one at a time, so what the run adds to a run of one
// small set stays within the limit and one set's reservation, at any job
// count (one set's encoding, its reading and libwebp's own come to about
// 27 MiB). Reserving less than a set's encoding holds lets several run at
// once, past it.
TEST(animate_memory, the_peak_stays_within_the_limit)
{
#ifdef MIRABON_SANITIZED
    GTEST_SKIP() << "the sanitizers' own memory is no measure of the run's";
#endif
    const uint64_t limit = reserved_for(1024) * 3 / 2;
    const gfof::container small = sets_of_sides({16});
    const gfof::container large = sets_of_sides({1024, 1024, 1024, 1024, 1024, 1024});
    for (const unsigned jobs : {1u, 6u}) {
        const animated base = animate(small, limit, jobs);
        const animated run = animate(large, limit, jobs);
        ASSERT_EQ(base.run.exit_code, 0);
        ASSERT_EQ(run.run.exit_code, 0) << jobs << " jobs";
        EXPECT_EQ(run.files, webp_names(6));
        const long added_kib = run.run.peak_kib - base.run.peak_kib;
        EXPECT_LE(added_kib, long((limit + reserved_for(1024)) / 1024)) << jobs << " jobs: the run added " << added_kib << " KiB";
    }
}

}  // namespace
