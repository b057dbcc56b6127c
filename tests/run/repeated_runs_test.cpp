// A thousand runs in one process, passing and failing in every way a run
// can: whatever a run opens, starts or allocates it releases before it
// returns. Descriptors are counted here; memory by the leak checker of the
// sanitizer build, at the end of this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "container/converter_fixture.h"
#include "run/run.h"
#include "run/run_fixture.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

// Each entry pairs a descriptor's number with what it points at, so a number closed and reused for
// another file still shows as a change. The descriptor that reads the listing is in the set too;
// it takes the lowest free number, so it comes out the same in two calls when nothing was left
// open between them.
std::set<std::string> open_descriptors()
{
    std::set<std::string> fds;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code link_ec;
        fds.insert(it->path().filename().string() + " -> " + fs::read_symlink(it->path(), link_ec).string());
    }
    return fds;
}

// One kind of run and the status it must return. `from_stream` stands last with a default, so rows
// for inputs opened by name leave it out.
struct input_case {
    const char* name;
    std::string file;  // in the run's directory; empty: no file at all
    gfof::bytes data;
    int status;
    bool from_stream = false;  // handed over open, not by name
};

std::vector<input_case> input_cases()
{
    gfof::container whole = fixture::make_container(2, 3, {gfof::make_set({{0, 0}, {2, 1}}, {{0, 0}, {1, 1}, {3, 2}})});
    gfof::container no_gtex = fixture::single_frame_container();
    no_gtex.with_gtex = false;
    gfof::container damaged = fixture::single_frame_container();
    damaged.textures[0].gfcp_tag = "GFCX";
    gfof::container width_0 = fixture::single_frame_container();
    width_0.textures[0] = gfof::make_texture_from_texels(0, 12, gfof::format_indexed8, {});
    gfof::container short_stream = fixture::make_container(1, 2, {gfof::make_set({{0, 0}}, {{0, 0}, {1, 1}})});
    // The record now declares two bytes more than its stream expands to. It is the second texture,
    // shown from frame 1, so frame 0 still has a sound input.
    short_stream.textures[1].expanded_size += 2;
    gfof::container carried = fixture::single_frame_container();
    carried.textures[0] = run_fixture::carrying(70000, 1);
    return {
        {"whole", "whole.gfo3", gfof::build(whole), 0},
        {"whole_from_a_stream", "stream.gfo3", gfof::build(whole), 0, true},
        {"large_stream_behind_a_small_image", "carried.gfo3", gfof::build(carried), 0},
        {"cannot_be_opened", "", {}, 1},
        {"no_gtex_chunk", "no_gtex.gfo3", gfof::build(no_gtex), 1},
        {"damaged_texture_record", "damaged.gfo3", gfof::build(damaged), 1},
        {"libpng_refuses_width_0", "width_0.gfo3", gfof::build(width_0), 1},
        {"stream_2_bytes_short", "short.gfo3", gfof::build(short_stream), 1},
        // Its first image's name is taken by a directory.
        {"image_cannot_be_created", "taken.gfo3", gfof::build(whole), 1},
    };
}

TEST(repeated_runs, a_thousand_runs_leave_no_descriptor_open)
{
    cli::temp_dir dir;
    const std::vector<input_case> cases = input_cases();
    for (const input_case& c : cases) {
        if (!c.file.empty()) {
            ASSERT_FALSE(cli::write_file(dir.path, c.file, c.data).empty()) << c.name;
        }
    }
    // The runs get the full path of their input, so the directory's name is built from the full
    // path too; otherwise it would not stand where the first image goes.
    fs::create_directory(dir.path / fixture::png_name((dir.path / "taken.gfo3").string(), 0, 0));
    FILE* out = std::fopen((dir.path / "out.txt").c_str(), "w");
    FILE* err = std::fopen((dir.path / "err.txt").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);

    // Taken once `out` and `err` are open, as both stay open until the second listing.
    const std::set<std::string> before = open_descriptors();
    for (int i = 0; i < 1000; ++i) {
        const input_case& c = cases[size_t(i) % cases.size()];
        // The job count changes after each round of nine cases: runs 0 to 8 use one job, runs 9 to
        // 17 use four, so every case meets both.
        const unsigned jobs = i / int(cases.size()) % 2 == 0 ? 1 : 4;
        const std::string path = (dir.path / (c.file.empty() ? "missing.gfo3" : c.file)).string();
        FILE* stream = c.from_stream ? std::fopen(path.c_str(), "rb") : nullptr;
        const int status = run_conversion(run_request{path.c_str(), stream, out, err, stdio_image_files(), jobs,
                                                      i % 3 == 0 ? uint64_t(4) << 10 : default_budget});
        // Opened by this loop, so closed by it, and before the assertion, which leaves the test
        // when it fails.
        if (stream != nullptr)
            std::fclose(stream);
        ASSERT_EQ(status, c.status) << c.name << ", run " << i << ", jobs " << jobs;
    }
    EXPECT_EQ(open_descriptors(), before);
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
