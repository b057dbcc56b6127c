// Pack with each of its own allocations failed in turn: every run either
// gives the edited container or fails with status 1 and writes nothing.
// None may write a copy of its input with status 0, the edit lost.
#include "pack/pack.h"

#include <gtest/gtest.h>
#include <mirabon.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "pack/pack_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/injected_faults.h"

namespace {

namespace fs = std::filesystem;
using pack_support::bytes;

// Two textures under one palette, so the batch holds two images.
gfof::container two_textures()
{
    // The palette channels wrap at 256 through the uint8_t casts: for i = 100 the third one is 300
    // - 256 = 44.
    gfof::container c;
    c.version = 3;
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)));
    c.palettes.push_back(gfof::make_palette(entries));
    // Adding t makes the two textures differ by one index at each pixel: at (7, 3) they hold 58
    // and 59. The largest value is 59, so the mask cuts nothing off.
    for (int t = 0; t < 2; ++t)
        c.textures.push_back(gfof::make_texture(
            gfof::format_indexed8, gfof::fill_grid(8, 4, [t](uint32_t x, uint32_t y) { return (x * 7 + y * 3 + t) & 0xFF; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}, {1, 1}}));
    return c;
}

// A run with no failure armed supplies the reference bytes and the allocation count; the loop then
// fails allocation 0, 1, 2 and so on, and holds each result against that reference.
TEST(put_failure, every_failed_allocation_fails_the_pack_or_leaves_the_edit_whole)
{
    const bytes data = gfof::build(two_textures());
    const pack_support::rendering shown = pack_support::render(data, 3);
    ASSERT_TRUE(shown.ok) << shown.message;
    cli::temp_dir dir;
    const fs::path input = cli::write_file(dir.path, "t.gfo3", data);
    for (const auto& [key, image] : shown.images)
        ASSERT_TRUE(cli::write_png(dir.path / pack_support::image_name("t.gfo3", key), image.width, image.height,
                                   pack_support::flat(image)));
    const std::string in_path = input.string();
    // The request is built before the failure is armed, and the tuple copies the outcome after it
    // is disarmed, so the failure can only land inside pack_support::run. Both counters are read
    // before the disarming call, while they still describe this run.
    auto run = [&](int64_t failing, const std::string& out_path) {
        pack_request r = pack_support::request_for(in_path, out_path);
        injected::fail_allocation(failing);
        const pack_support::outcome o = pack_support::run(r);
        const bool reached = injected::failed();
        const int64_t counted = injected::allocations();
        injected::fail_allocation(-1);
        return std::tuple{o, reached, counted};
    };
    const auto [whole, none_failed, count] = run(-1, (dir.path / "whole.gfo3").string());
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_FALSE(none_failed);
    const auto packed = cli::read_file(dir.path / "whole.gfo3");
    ASSERT_TRUE(packed.has_value());
    // If the reference equalled the input, a pack that lost the edit would pass the comparison in
    // the loop.
    ASSERT_NE(*packed, data) << "the edit is no edit";
    ASSERT_GT(count, 10);
    int failures = 0;
    // The 20 extra passes leave room for a run that allocates more than the reference did; with a
    // count of 50, n stops at 69 at the latest.
    for (int64_t n = 0; n < count + 20; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Each pass has its own output name, so a file left by an earlier success can't be
        // mistaken for output of a failed run.
        const fs::path out = dir.path / ("out" + std::to_string(n) + ".gfo3");
        const auto [o, reached, counted] = run(n, out.string());
        if (!reached)
            break;
        // Status 0 here means the pack got past a failed allocation, which is allowed only if the
        // file matches the reference byte for byte.
        if (o.status == 0) {
            EXPECT_EQ(cli::read_file(out), packed) << o.out << o.err;
        } else {
            ++failures;
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err, "");
            EXPECT_FALSE(fs::exists(out));
        }
    }
    // Without this the test would pass even if no run had reported a failure.
    EXPECT_GT(failures, 0);
}

}  // namespace

namespace {

// The library alone: whatever allocation fails, a call that says OK took
// every image, and one that does not leaves no image claiming it was taken
// without a change being made.
TEST(put_failure, a_batch_that_fails_says_so_in_every_image_it_did_not_take)
{
    const bytes data = gfof::build(two_textures());
    const pack_support::rendering shown = pack_support::render(data, 3);
    ASSERT_TRUE(shown.ok) << shown.message;
    cli::temp_dir dir;
    std::vector<bytes> pngs;
    for (const auto& [key, image] : shown.images) {
        const fs::path path = dir.path / pack_support::image_name("t.gfo3", key);
        ASSERT_TRUE(cli::write_png(path, image.width, image.height, pack_support::flat(image)));
        pngs.push_back(*cli::read_file(path));
    }
    // The images array below has two fixed slots and indexes pngs by the same i.
    ASSERT_EQ(pngs.size(), 2u);
    bool failed_once = false;
    // There is no upper bound: the loop ends at the first n the call doesn't reach. Each pass
    // opens a new container and edit, so nothing from a failed batch carries over.
    for (int64_t n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        mirabon_container* handle = mirabon_create();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(mirabon_open_memory(handle, data.data(), data.size(), 3), MIRABON_OK);
        mirabon_edit* edit = nullptr;
        ASSERT_EQ(mirabon_edit_begin(handle, &edit), MIRABON_OK);
        // Zeroed slots mean that a changed value of 1 must have come from the call.
        mirabon_edit_image images[2]{};
        for (size_t i = 0; i < 2; ++i) {
            images[i].size = sizeof images[i];
            images[i].change = i;
            images[i].png = pngs[i].data();
            images[i].png_size = pngs[i].size();
        }
        // Armed only around the batch call, so opening the container and beginning the edit run
        // without injected failures.
        injected::fail_allocation(n);
        const mirabon_status s = mirabon_edit_put_pngs(edit, images, 2, 2);
        const bool reached = injected::failed();
        injected::fail_allocation(-1);
        for (const mirabon_edit_image& image : images) {
            // A failed batch may still have taken some images, so an image with status OK is
            // accepted then, provided its changed flag is 1.
            if (s == MIRABON_OK) {
                EXPECT_EQ(image.status, MIRABON_OK);
                EXPECT_EQ(image.changed, 1);
            } else if (image.status == MIRABON_OK) {
                EXPECT_EQ(image.changed, 1) << "an image said taken that was not";
            }
            mirabon_free(image.message);
        }
        if (s != MIRABON_OK) {
            failed_once = true;
            // The message is read while the edit still exists, since it is freed just below.
            EXPECT_STRNE(mirabon_edit_message(edit), "");
        }
        mirabon_edit_free(edit);
        mirabon_destroy(handle);
        // Tested after the cleanup, so the last pass is checked and freed like the others.
        if (!reached)
            break;
    }
    EXPECT_TRUE(failed_once);
}

}  // namespace
