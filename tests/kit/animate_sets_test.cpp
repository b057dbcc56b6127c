// `mirabon-kit animate` makes its sets side by side: the same files, lines
// and messages at any job count, and memory that follows one image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

cli::run_result animate_with_jobs(const std::string& jobs, const std::vector<std::string>& args,
                                  const fs::path& cwd)
{
    std::vector<std::string> argv{"env", "MIRABON_JOBS=" + jobs, MIRABON_KIT_BINARY, "animate"};
    argv.insert(argv.end(), args.begin(), args.end());
    return cli::run_program("/usr/bin/env", argv, cwd, 120);
}

std::map<std::string, cli::bytes> files_in(const fs::path& dir)
{
    std::map<std::string, cli::bytes> files;
    for (const std::string& name : cli::list_files(dir))
        files[name] = cli::read_file(dir / name).value_or(cli::bytes{});
    return files;
}

// Twelve sets of sizes that differ, so that they end in another order than
// they start; set 3 shows nothing, and the record of set 9 is damaged.
gfof::container twelve_sets()
{
    gfof::container c;
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(i * 7), uint8_t(255 - i)));
    c.palettes.push_back(gfof::make_palette(entries));
    for (uint32_t t = 0; t < 12; ++t) {
        const uint32_t side = 8u << (t % 5);
        const auto texel = [t](uint32_t x, uint32_t y) { return (x * t + y) & 255; };
        c.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(side, side, texel)));
    }
    for (uint16_t s = 0; s < 12; ++s) {
        if (s == 3)
            c.sets.push_back(gfof::make_set({{0, 0}}, {}));
        else
            c.sets.push_back(gfof::make_set({{0, 0}}, {{0, s}, {3, uint16_t((s + 1) % 12)}, {5, s}}));
    }
    c.sets[9].tag = "GTPX";
    return c;
}

TEST(animate_sets, side_by_side_give_what_one_at_a_time_gives_and_stop_at_the_fault)
{
    std::map<std::string, cli::run_result> runs;
    std::map<std::string, std::map<std::string, cli::bytes>> files;
    for (const std::string jobs : {"1", "8"}) {
        cli::temp_dir dir;
        ASSERT_FALSE(cli::write_file(dir.path, "in.gfo3", gfof::build(twelve_sets())).empty());
        runs[jobs] = animate_with_jobs(jobs, {"in.gfo3"}, dir.path);
        files[jobs] = files_in(dir.path);
    }
    const cli::run_result& one = runs["1"];
    EXPECT_EQ(one.exit_code, 1);
    EXPECT_EQ(one.err, "mirabon-kit: in.gfo3: failed.\n");
    std::string lines;
    std::vector<std::string> names{"in.gfo3"};
    for (int s = 0; s < 9; ++s) {
        if (s == 3)
            continue;
        const std::string name = "in.gfo3_0" + std::to_string(s) + ".webp";
        const uint32_t side = std::max(8u << (s % 5), 8u << ((s + 1) % 12 % 5));
        lines += name + ": 3 images, " + std::to_string(side) + "x" + std::to_string(side) + "\n";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(one.out, lines);
    std::vector<std::string> written;
    for (const auto& [name, data] : files["1"])
        written.push_back(name);
    EXPECT_EQ(written, names);

    const cli::run_result& eight = runs["8"];
    EXPECT_EQ(eight.exit_code, one.exit_code);
    EXPECT_EQ(eight.out, one.out);
    EXPECT_EQ(eight.err, one.err);
    EXPECT_TRUE(files["8"] == files["1"]) << "the animations differ between 1 and 8 jobs";
}

// A set count the file does not back: memory stays with the sets under
// way, however many the count claims, and the run ends at the first set
// that is not there, as the converter's does.
TEST(animate_sets, a_set_count_the_file_does_not_hold_costs_no_memory)
{
    cli::temp_dir dir;
    gfof::container c = twelve_sets();
    c.sets.resize(2);
    c.set_count = 0x7FFFFFFFu;
    ASSERT_FALSE(cli::write_file(dir.path, "claims.gfo3", gfof::build(c)).empty());
    const kit::converter_run converter = kit::run_converter(dir.path, "claims.gfo3");
    const cli::run_result r = animate_with_jobs("8", {"claims.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kit::prefixed("claims.gfo3", converter.err));
    EXPECT_EQ(r.out, "claims.gfo3_00.webp: 3 images, 16x16\nclaims.gfo3_01.webp: 3 images, 32x32\n");
#ifndef MIRABON_SANITIZED
    EXPECT_LE(r.peak_kib, 64 * 1024) << "peak " << r.peak_kib / 1024 << " MiB";
#endif
}

// One set of two 4096 x 4096 images (64 MiB each as ARGB): animate holds
// one image at a time and the lossless encoder's work on it, so its peak
// stays within four images and a fixed part, where holding a canvas for
// each stage of the encoding took seven.
TEST(animate_sets, peak_memory_follows_one_image_on_a_large_canvas)
{
#ifdef MIRABON_SANITIZED
    GTEST_SKIP() << "resident memory under a sanitizer is not the kit's";
#endif
    cli::temp_dir dir;
    {
        gfof::container c;
        for (uint32_t t = 0; t < 2; ++t)
            c.textures.push_back(gfof::make_texture(
                gfof::format_intensity4,
                gfof::fill_grid(4096, 4096, [t](uint32_t x, uint32_t y) { return ((x >> 9) + (y >> 8) + t) & 15; })));
        c.sets.push_back(gfof::make_set({}, {{0, 0}, {1, 1}}));
        ASSERT_FALSE(cli::write_file(dir.path, "large.gfo3", gfof::build(c)).empty());
    }
    const cli::run_result r = animate_with_jobs("4", {"large.gfo3"}, dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "large.gfo3_00.webp: 2 images, 4096x4096\n");
    constexpr long image_kib = 4096L * 4096 * 4 / 1024;
    constexpr long fixed_kib = 32 * 1024;
    EXPECT_LE(r.peak_kib, 4 * image_kib + fixed_kib) << "peak " << r.peak_kib / 1024 << " MiB";
}

}  // namespace
