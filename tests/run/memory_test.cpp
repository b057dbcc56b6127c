// What the built converter holds at its peak, read from wait4 (ru_maxrss)
// with the default budget.
//
// The bound: the budget (32 MiB) holds what is queued and being encoded
// beside the next image to commit, which holds its stored texels, one
// encoding and an eighth of the budget of its bytes not yet written. Twice
// the budget covers that eighth, the encodings' own estimate and what
// malloc keeps of freed blocks in each thread's arena; beside it come the
// largest stored size and what the process holds before its first image
// (its baseline, measured here on a one-image run). So:
//   peak <= baseline + 64 MiB + largest stored size.
//
// The peak of a child counts what this process had resident at the fork,
// so every input is built, written and freed before its run. Under the
// sanitizers resident memory says nothing of the converter's own (shadow
// memory, quarantined blocks), and these tests are skipped there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "container/converter_fixture.h"
#include "run/run_fixture.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr long mib = 1024;  // in KiB, as ru_maxrss counts
constexpr const char* jobs = "MIRABON_JOBS=4";

cli::run_result convert(const fs::path& dir, const std::string& input)
{
    return cli::run_program("/usr/bin/env", {"env", jobs, MIRABON_BINARY, input}, dir);
}

// The peak of a run on one 8x4 image.
long baseline_kib()
{
    cli::temp_dir dir;
    if (cli::write_file(dir.path, "one.gfo3", gfof::build(fixture::single_frame_container())).empty())
        return -1;
    const cli::run_result r = convert(dir.path, "one.gfo3");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.peak_kib;
}

void skip_under_the_sanitizers()
{
#ifdef MIRABON_SANITIZED
    GTEST_SKIP() << "resident memory under a sanitizer is not the converter's";
#endif
}

// Twelve 1024 x 1024 noise images, two textures shown in turn, each
// storing about 1 MiB and encoding to about 4 MiB; after every second one an
// 8 x 4 image whose stream holds 24 MiB. Many times the budget goes through
// the run, in encoded bytes and in stored ones.
TEST(memory, many_images_stay_within_the_bound)
{
    skip_under_the_sanitizers();
    if (testing::Test::IsSkipped())
        return;
    const long baseline = baseline_kib();
    constexpr uint64_t carried = 24u << 20;
    cli::temp_dir dir;
    uint64_t largest_stored = carried;
    {
        gfof::container c;
        c.palettes.push_back(gfof::make_palette(fixture::palette_entries(0)));
        for (uint32_t seed : {1u, 2u}) {
            c.textures.push_back(gfof::make_texture(gfof::format_indexed8, run_fixture::noise(1024, 1024, seed)));
            largest_stored = std::max<uint64_t>(largest_stored, c.textures.back().compressed.size());
        }
        c.textures.push_back(run_fixture::carrying(carried, 3));
        std::vector<gfof::key> keys;
        for (uint16_t f = 0; f < 18; ++f)
            keys.push_back({f, uint16_t(f % 3)});
        c.sets = {gfof::make_set({{0, 0}}, keys)};
        ASSERT_FALSE(cli::write_file(dir.path, "big.gfo3", gfof::build(c)).empty());
    }
    const cli::run_result r = convert(dir.path, "big.gfo3");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(cli::list_files(dir.path).size(), 19u);
    const long bound = baseline + 64 * mib + long(largest_stored / 1024);
    EXPECT_LE(r.peak_kib, bound) << "baseline " << baseline << " KiB";
    std::printf("peak %ld KiB, baseline %ld KiB, bound %ld KiB\n", r.peak_kib, baseline, bound);
}

// A run that fails at its first image does not read what follows: four
// textures of 64 MiB stored each come after it. Their stored bytes are holes
// in the file (zeros: one-byte literals, a valid stream), so the file takes
// no time to make and no room on disk.
TEST(memory, a_run_failing_at_its_first_image_holds_nothing_of_what_follows)
{
    skip_under_the_sanitizers();
    if (testing::Test::IsSkipped())
        return;
    const long baseline = baseline_kib();
    constexpr uint32_t stored = 64u << 20;
    constexpr int later = 4;
    cli::temp_dir dir;
    const fs::path path = dir.path / "huge.gfo3";
    {
        gfof::container c = fixture::single_frame_container();
        gfof::texture_record big;
        big.width = 4096;
        big.height = 4096;
        big.expanded_size = stored / 2;
        big.stored_size = stored;
        const gfof::bytes header = gfof::encode_texture(big, 3);
        // The later records are laid out empty, and their offsets point past
        // the laid-out part, to a chunk of its own that holds each header
        // followed by its stored bytes.
        std::vector<gfof::key> keys = {{0, 0}};
        for (int i = 0; i < later; ++i) {
            c.textures.push_back(gfof::texture_record{});
            c.texture_offset_override[size_t(1 + i)] = 0;
            keys.push_back({uint16_t(1 + i), uint16_t(1 + i)});
        }
        c.sets[0].texture_keys = keys;
        const size_t laid_out = gfof::build(c).size();
        const uint64_t record = header.size() + stored;
        std::vector<uint64_t> at;
        for (int i = 0; i < later; ++i) {
            at.push_back(laid_out + 8 + uint64_t(i) * record);
            c.texture_offset_override[size_t(1 + i)] = uint32_t(at.back());
        }
        gfof::bytes data = gfof::build(c);
        ASSERT_EQ(data.size(), laid_out);
        gfof::put_text(data, "JUNK");
        gfof::put_u32be(data, uint32_t(8 + later * record));
        ASSERT_FALSE(cli::write_file(dir.path, "huge.gfo3", data).empty());
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (const uint64_t offset : at)
            ASSERT_EQ(pwrite(fd, header.data(), header.size(), off_t(offset)), ssize_t(header.size()));
        ASSERT_EQ(ftruncate(fd, off_t(at.back() + header.size() + stored)), 0);
        close(fd);
    }
    // The first image's name is taken by a directory.
    fs::create_directory(dir.path / fixture::png_name("huge.gfo3", 0, 0));
    const cli::run_result r = convert(dir.path, "huge.gfo3");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, fixture::count_lines(1, 1 + later, 1) + "0: frame 0: palette 0, texture 0\n");
    EXPECT_EQ(r.err, "failed while trying to generate PNG.\n");
    const long file_kib = long(fs::file_size(path) / 1024);
    EXPECT_LE(r.peak_kib, baseline + 8 * mib) << "baseline " << baseline << " KiB, file " << file_kib << " KiB";
    std::printf("peak %ld KiB, baseline %ld KiB, file %ld KiB\n", r.peak_kib, baseline, file_kib);
}

// The next image to commit holds its encoded bytes only until they are
// written: an eighth of the budget of them at the most. With a budget of
// 16 KiB, a 2048 x 1024 image of noise (a PNG of some 4 MiB) adds to the
// run's peak its stored texels and one encoding, never its whole PNG.
TEST(memory, the_next_image_holds_its_bytes_only_until_they_are_written)
{
    skip_under_the_sanitizers();
    if (testing::Test::IsSkipped())
        return;
    cli::temp_dir dir;
    uint64_t stored = 0;
    {
        gfof::container big = fixture::make_container(0, 0, {gfof::make_set({{0, 0}}, {{0, 0}})});
        // Colours of every form and alpha, so that the PNG does not shrink.
        std::vector<uint16_t> entries;
        uint32_t state = 11;
        for (int i = 0; i < 256; ++i) {
            state = state * 1103515245u + 12345u;
            entries.push_back(uint16_t(state >> 12));
        }
        big.palettes.push_back(gfof::make_palette(entries));
        big.textures.push_back(gfof::make_texture(gfof::format_indexed8, run_fixture::noise(2048, 1024, 5)));
        stored = big.textures[0].compressed.size();
        fs::create_directory(dir.path / "big");
        fs::create_directory(dir.path / "small");
        ASSERT_FALSE(cli::write_file(dir.path / "big", run_fixture::input, gfof::build(big)).empty());
        ASSERT_FALSE(cli::write_file(dir.path / "small", run_fixture::input,
                                     gfof::build(fixture::single_frame_container())).empty());
    }
    const auto run_in = [](const fs::path& at) {
        return child::run([&at] { return chdir(at.c_str()) == 0 ? run_fixture::convert_here(2, 16u << 10) : 3; }, 60);
    };
    const child::outcome small = run_in(dir.path / "small");
    const child::outcome big = run_in(dir.path / "big");
    ASSERT_EQ(small.exit_code, 0);
    ASSERT_EQ(big.exit_code, 0);
    ASSERT_GT(fs::file_size(dir.path / "big" / "t.gfo3_00_000.png"), 3u << 20) << "the PNG must outweigh the margin";
    // Its stored texels, the encoding (libpng's rows and deflate's state,
    // some 400 KiB) and what malloc keeps: well under 2 MiB beside them.
    const long bound = small.peak_kib + long(stored / 1024) + 2 * mib;
    EXPECT_LE(big.peak_kib, bound) << "peak " << big.peak_kib << " KiB, baseline " << small.peak_kib << " KiB, stored " << stored / 1024 << " KiB";
}

}  // namespace
