// animate and pack on a signal or a size limit: nothing half-written is
// left under any name, the run says it was interrupted, and the status
// is 128 + the signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temporary_files.h"
#include "kit/kit_support.h"
#include "pack/pack.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

// Set 0 one small image; set 1 `large` images of side x side, from frame 0.
gfof::container small_then_large(int large, uint32_t side)
{
    gfof::container c;
    for (int p = 0; p < large; ++p) {
        std::vector<uint16_t> entries;
        for (int i = 0; i < 256; ++i)
            entries.push_back(gfof::colour_4443(uint8_t(i), uint8_t(p * 16), uint8_t(255 - i), uint8_t(i * 3)));
        c.palettes.push_back(gfof::make_palette(entries));
    }
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(16, 16, [](uint32_t x, uint32_t y) {
                                                return x * 16 + y;
                                            })));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(side, side, [](uint32_t x, uint32_t y) {
                                                return (x * x + 3 * y + (x ^ y)) & 0xFF;
                                            })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    std::vector<gfof::key> keys;
    for (int p = 0; p < large; ++p)
        keys.push_back(gfof::key{uint16_t(p * 2), uint16_t(p)});
    c.sets.push_back(gfof::make_set(keys, {{0, 1}}));
    return c;
}

TEST(animate_signal, an_interrupt_keeps_the_sets_written_and_leaves_no_temporary)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(small_then_large(16, 1024))).empty());
    const fs::path out = dir.path / "webp";
    const kit::signalled_run r = kit::run_kit_until({"animate", "-o", "webp", "x.gfo3"}, dir.path, SIGINT,
                                                    [&] { return kit::holds_file_ending(out, "_00.webp"); });
    ASSERT_TRUE(r.sent);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(cli::list_files(out), std::vector<std::string>{"x.gfo3_00.webp"});
    EXPECT_EQ(r.out, "webp/x.gfo3_00.webp: 1 image, 16x16\nx.gfo3: 1 file, interrupted\n");
    EXPECT_EQ(r.err, "");
}

// A tree of `count` containers, a folder each, every one as slow to
// convert as animate's test needs.
void write_slow_game(const fs::path& game, int count)
{
    const gfof::bytes bytes = gfof::build(small_then_large(16, 1024));
    for (int i = 0; i < count; ++i) {
        const std::string folder = "l" + std::to_string(i);
        fs::create_directories(game / folder);
        ASSERT_FALSE(cli::write_file(game / folder, "x.gfo3", bytes).empty());
    }
}

// Every file below `folder` ends with one of `endings`: no temporary is left.
void expect_endings(const fs::path& folder, const std::vector<std::string>& endings)
{
    for (const std::string& name : cli::list_files(folder)) {
        bool known = false;
        for (const std::string& end : endings)
            known = known || name.ends_with(end);
        EXPECT_TRUE(known) << name;
    }
}

constexpr int slow_containers = 8;

size_t images_in(const fs::path& folder)
{
    size_t count = 0;
    for (const std::string& name : cli::list_files(folder))
        count += name.ends_with(".png") ? 1 : 0;
    return count;
}

// Ctrl-C during extract -o WORK GAME: 130, the summary says so, every
// image whole, and the manifest records only the containers extracted whole.
TEST(tree_signal, an_interrupted_extract_leaves_whole_images_and_records_only_whole_containers)
{
    cli::temp_dir dir;
    write_slow_game(dir.path / "game", slow_containers);
    const kit::signalled_run r = kit::run_kit_until({"extract", "-j", "2", "-o", "work", "game"}, dir.path, SIGINT,
                                                    [&] { return images_in(dir.path / "work" / "l0") == 17; });
    ASSERT_TRUE(r.sent);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_TRUE(r.out.ends_with(", interrupted\n")) << r.out;
    expect_endings(dir.path / "work", {".png", "/mirabon-manifest.json", "mirabon-manifest.json"});
    const std::string manifest = kit::read_text(dir.path / "work" / "mirabon-manifest.json");
    int recorded = 0;
    for (int i = 0; i < slow_containers; ++i) {
        const std::string folder = "l" + std::to_string(i);
        if (manifest.find("\"" + folder + "/x.gfo3\"") == std::string::npos)
            continue;
        ++recorded;
        EXPECT_EQ(images_in(dir.path / "work" / folder), 17u) << folder;
    }
    // The first was whole before the signal: its images are all there.
    EXPECT_NE(manifest.find("\"l0/x.gfo3\""), std::string::npos) << manifest;
    EXPECT_LT(recorded, slow_containers) << r.out;
}

// Ctrl-C during pack --images WORK GAME MOD: 130, and every container in
// MOD whole, none after the stop begun.
TEST(tree_signal, an_interrupted_pack_of_a_tree_leaves_only_whole_containers)
{
    cli::temp_dir dir;
    write_slow_game(dir.path / "game", slow_containers);
    ASSERT_EQ(kit::run_kit({"extract", "-q", "-o", "work", "game"}, dir.path).exit_code, 0);
    const kit::signalled_run r = kit::run_kit_until(
        {"pack", "-j", "1", "--ignore-manifest", "--all", "--images", "work", "game", "mod"}, dir.path, SIGINT,
        [&] { return kit::holds_file_ending(dir.path / "mod" / "l0", ".gfo3"); });
    ASSERT_TRUE(r.sent);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_TRUE(r.out.starts_with("interrupted, ") || r.out.find("\ninterrupted, ") != std::string::npos) << r.out;
    expect_endings(dir.path / "mod", {".gfo3"});
    const auto whole = cli::read_file(dir.path / "game" / "l0" / "x.gfo3");
    ASSERT_TRUE(whole.has_value());
    size_t packed = 0;
    for (const std::string& name : cli::list_files(dir.path / "mod")) {
        EXPECT_TRUE(cli::read_file(dir.path / "mod" / name) == whole) << name;
        ++packed;
    }
    EXPECT_LT(packed, size_t(slow_containers));
}

gfof::container one_texture(uint32_t side)
{
    gfof::container c = small_then_large(1, side);
    c.sets.pop_back();
    return c;
}

// A signal that arrives before the output is renamed into place: neither
// the output nor its temporary is left.
TEST(pack_signal, interrupted_before_the_rename_nothing_is_left)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "in.gfo3", gfof::build(one_texture(64))).empty());
    ASSERT_EQ(kit::run_kit({"extract", "-q", "in.gfo3"}, dir.path).exit_code, 0);
    const std::string in = (dir.path / "in.gfo3").string();
    const std::string output = (dir.path / "out.gfo3").string();
    const std::string err_path = (dir.path.parent_path() / (dir.path.filename().string() + ".err")).string();
    const child::outcome o = child::run(
        [&] {
            FILE* err = std::fopen(err_path.c_str(), "w");
            FILE* out = std::fopen("/dev/null", "w");
            if (err == nullptr || out == nullptr || !watch_signals() || raise(SIGINT) != 0 || interruption() != SIGINT)
                return 100;
            const pack_request request{in.c_str(), output.c_str(), nullptr, false, false, false, 1, out, err};
            const int status = run_pack(request);
            std::fclose(err);
            return status;
        },
        60);
    const std::string err = kit::read_text(err_path);
    fs::remove(err_path);
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(err, "mirabon-kit: " + output + ": interrupted, not written\n");
    EXPECT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"in.gfo3", "in.gfo3_00_000.png"}));
}

// Past the file size limit: the write fails as a write (no SIGXFSZ ends
// the run), the message says why, and the temporary is removed.
TEST(pack_signal, a_file_size_limit_fails_the_output_and_leaves_no_temporary)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "in.gfo3", gfof::build(one_texture(128))).empty());
    ASSERT_EQ(kit::run_kit({"extract", "-q", "in.gfo3"}, dir.path).exit_code, 0);
    ASSERT_GT(fs::file_size(dir.path / "in.gfo3"), 8192u);
    const std::string kit_binary = MIRABON_KIT_BINARY;
    const std::string where = dir.path.string();
    const std::string err_path = where + ".err";
    const child::outcome o = child::run(
        [&] {
            const rlimit limit{8192, 8192};
            if (chdir(where.c_str()) != 0 || freopen(err_path.c_str(), "w", stderr) == nullptr ||
                setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 100;
            execl(kit_binary.c_str(), kit_binary.c_str(), "pack", "in.gfo3", "out.gfo3", nullptr);
            return 101;
        },
        60);
    const std::string err = kit::read_text(err_path);
    fs::remove(err_path);
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(err, "mirabon-kit: out.gfo3: cannot be written: File too large\n");
    EXPECT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"in.gfo3", "in.gfo3_00_000.png"}));
}

}  // namespace
