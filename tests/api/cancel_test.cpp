// Stopping long calls through the progress callback: a conversion stopped
// after its n-th image has written a prefix of the images, each whole, and
// every line before the first image it left out, at one and at several
// threads; renders and encodings of a large texture stop at the band the
// callback said stop, handing nothing over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api_inputs.h"
#include "api_support.h"
#include "mirabon.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

using api_support::handle;
using gfof::bytes;
namespace fs = std::filesystem;

// Many images, some large enough to take many bands, over four sets.
gfof::container many_images()
{
    gfof::container c;
    c.version = 3;
    c.palettes = {gfof::make_palette(api_inputs::colours(256, 0)), gfof::make_palette(api_inputs::colours(16, 3))};
    c.textures = {api_inputs::texture(gfof::format_indexed8, 300, 120, 1),
                  api_inputs::texture(gfof::format_indexed4, 33, 17, 2),
                  api_inputs::texture(gfof::format_intensity4, 20, 3, 3),
                  api_inputs::texture(gfof::format_indexed8, 64, 64, 4)};
    for (int s = 0; s < 4; ++s) {
        std::vector<gfof::key> textures;
        for (uint16_t f = 0; f < 6; ++f)
            textures.push_back({uint16_t(f * 2), uint16_t(f % 2 == 0 ? 0 : 3)});
        c.sets.push_back(gfof::make_set({{0, 0}}, textures));
    }
    c.sets.push_back(gfof::make_set({{0, 1}}, {{0, 1}, {1, 2}}));
    return c;
}

// What a conversion gave its caller, in the order it came.
struct seen {
    std::mutex lock;
    std::string out;
    std::string err;
    std::vector<std::string> names;   // opened, in order
    std::map<std::string, bytes> images;
    std::vector<std::string> closed;  // in order
    // The progress: stop once `done` reaches stop_at.
    uint64_t stop_at = UINT64_MAX;
    std::atomic<int> calls_at_once{0};
    bool overlapped = false;
    uint64_t last_done = 0;
    bool done_went_back = false;
};

struct open_image {
    seen* s;
    std::string name;
};

void on_text(void* context, mirabon_stream stream, const char* bytes, size_t size)
{
    auto& s = *static_cast<seen*>(context);
    std::lock_guard<std::mutex> hold(s.lock);
    (stream == MIRABON_STREAM_OUT ? s.out : s.err).append(bytes, size);
}

void* on_open(void* context, const char* name)
{
    auto& s = *static_cast<seen*>(context);
    std::lock_guard<std::mutex> hold(s.lock);
    s.names.push_back(name);
    s.images[name];
    return new open_image{&s, name};
}

int on_write(void* image, const unsigned char* bytes, size_t size)
{
    auto& i = *static_cast<open_image*>(image);
    std::lock_guard<std::mutex> hold(i.s->lock);
    i.s->images[i.name].insert(i.s->images[i.name].end(), bytes, bytes + size);
    return 0;
}

int on_close(void* image)
{
    auto* i = static_cast<open_image*>(image);
    {
        std::lock_guard<std::mutex> hold(i->s->lock);
        i->s->closed.push_back(i->name);
    }
    delete i;
    return 0;
}

int on_progress(void* context, uint64_t done, uint64_t total)
{
    auto& s = *static_cast<seen*>(context);
    if (s.calls_at_once.fetch_add(1) != 0)
        s.overlapped = true;
    if (done < s.last_done || total != 0)
        s.done_went_back = true;
    s.last_done = done;
    const int stop = done >= s.stop_at ? 1 : 0;
    s.calls_at_once.fetch_sub(1);
    return stop;
}

mirabon_status convert(const bytes& data, unsigned jobs, seen& s, bool with_progress, std::string& message)
{
    mirabon_convert_options o;
    mirabon_convert_options_init(&o);
    o.input_path = "many.gfo3";
    o.data = data.data();
    o.data_size = data.size();
    o.jobs = jobs;
    o.text = on_text;
    o.text_context = &s;
    o.image_open = on_open;
    o.image_write = on_write;
    o.image_close = on_close;
    o.image_context = &s;
    if (with_progress) {
        o.progress = on_progress;
        o.progress_context = &s;
    }
    char text[256];
    const mirabon_status status = mirabon_convert(&o, text, sizeof text);
    message = text;
    return status;
}

class cancelled_conversion : public testing::TestWithParam<unsigned> {};

TEST_P(cancelled_conversion, keeps_a_prefix_of_whole_images_and_every_line_before_the_first_left_out)
{
    const bytes data = gfof::build(many_images());
    seen whole;
    std::string message;
    ASSERT_EQ(convert(data, GetParam(), whole, false, message), MIRABON_OK) << message;
    ASSERT_EQ(whole.names.size(), 26u);
    seen never;
    ASSERT_EQ(convert(data, GetParam(), never, true, message), MIRABON_OK) << message;
    EXPECT_EQ(never.out, whole.out);
    EXPECT_EQ(never.names, whole.names);
    EXPECT_FALSE(never.overlapped);
    EXPECT_FALSE(never.done_went_back);

    for (const uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(24)}) {
        SCOPED_TRACE("stopped at " + std::to_string(n) + " images");
        seen s;
        s.stop_at = n;
        ASSERT_EQ(convert(data, GetParam(), s, true, message), MIRABON_ERROR_CANCELLED);
        EXPECT_EQ(message, "stopped by the caller\n");
        EXPECT_EQ(s.err, "");
        // The stop takes effect before the next image opens; one whose
        // file was already open when it came is finished.
        const size_t written = s.names.size();
        EXPECT_TRUE(written == n || written == n + 1) << written;
        ASSERT_LT(written, whole.names.size());
        EXPECT_EQ(s.closed, s.names);
        for (size_t i = 0; i < written; ++i) {
            ASSERT_EQ(s.names[i], whole.names[i]);
            EXPECT_EQ(s.images[s.names[i]], whole.images[whole.names[i]]) << s.names[i] << " is not whole";
        }
        // The lines: everything before the first image left out, nothing after.
        const std::string next_line = whole.names[written] + ":";
        const size_t cut = whole.out.find("\n" + next_line);
        ASSERT_NE(cut, std::string::npos);
        EXPECT_EQ(s.out, whole.out.substr(0, cut + 1));
        EXPECT_FALSE(s.overlapped);
    }
}

// The converter's own files: the images of the prefix under their names,
// nothing else in the folder.
TEST_P(cancelled_conversion, leaves_only_whole_files_on_disk)
{
    const bytes data = gfof::build(many_images());
    cli::temp_dir dir;
    const std::string input = (dir.path / "many.gfo3").string();
    ASSERT_TRUE(gfof::write_file(input, data));
    seen s;
    s.stop_at = 3;
    mirabon_convert_options o;
    mirabon_convert_options_init(&o);
    o.input_path = input.c_str();
    o.jobs = GetParam();
    o.text = on_text;
    o.text_context = &s;
    o.progress = on_progress;
    o.progress_context = &s;
    ASSERT_EQ(mirabon_convert(&o, nullptr, 0), MIRABON_ERROR_CANCELLED);
    seen whole;
    std::string message;
    ASSERT_EQ(convert(data, 1, whole, false, message), MIRABON_OK);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path))
        if (entry.path().filename() != "many.gfo3")
            left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    ASSERT_TRUE(left.size() == 3 || left.size() == 4) << left.size();
    for (size_t i = 0; i < left.size(); ++i) {
        EXPECT_EQ(left[i], whole.names[i]);
        EXPECT_EQ(cli::read_file(dir.path / left[i]).value_or(cli::bytes{}), whole.images[whole.names[i]]);
    }
}

// The library's own callback over a flag set from elsewhere (here the
// image callback, on whichever thread writes): a conversion runs whole
// while it stays 0, and stops before the next image once it is set, as any
// callback's stop does.
struct flagged {
    seen s;
    int flag = 0;
    bool raise = false;
};

void* raise_at_third_image(void* context, const char* name)
{
    auto& f = *static_cast<flagged*>(context);
    void* image = on_open(&f.s, name);
    std::lock_guard<std::mutex> hold(f.s.lock);
    if (f.raise && f.s.names.size() == 3)
        std::atomic_ref<int>(f.flag).store(1);
    return image;
}

TEST_P(cancelled_conversion, stops_once_the_flag_of_mirabon_stop_when_set_is_set)
{
    const bytes data = gfof::build(many_images());
    seen whole;
    std::string message;
    ASSERT_EQ(convert(data, GetParam(), whole, false, message), MIRABON_OK) << message;
    EXPECT_EQ(mirabon_stop_when_set(nullptr, 0, 0), 0);
    for (const bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "raised" : "never raised");
        flagged f;
        f.raise = raise;
        mirabon_convert_options o;
        mirabon_convert_options_init(&o);
        o.input_path = "many.gfo3";
        o.data = data.data();
        o.data_size = data.size();
        o.jobs = GetParam();
        o.text = on_text;
        o.text_context = &f.s;
        o.image_open = raise_at_third_image;
        o.image_write = on_write;
        o.image_close = on_close;
        o.image_context = &f;
        o.progress = mirabon_stop_when_set;
        o.progress_context = &f.flag;
        const mirabon_status status = mirabon_convert(&o, nullptr, 0);
        if (!raise) {
            EXPECT_EQ(status, MIRABON_OK);
            EXPECT_EQ(f.s.out, whole.out);
            EXPECT_EQ(f.s.names, whole.names);
            continue;
        }
        ASSERT_EQ(status, MIRABON_ERROR_CANCELLED);
        // The third and the one open beside it at most: a stop before the next.
        ASSERT_GE(f.s.names.size(), 3u);
        ASSERT_LT(f.s.names.size(), whole.names.size());
        EXPECT_EQ(f.s.closed, f.s.names);
        EXPECT_EQ(whole.out.substr(0, f.s.out.size()), f.s.out);
        EXPECT_EQ(mirabon_stop_when_set(&f.flag, 3, 0), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(jobs, cancelled_conversion, testing::Values(1u, 4u));

// ---- Calls made with a handle.

struct band_calls {
    int calls = 0;
    int stop_at_call = 1 << 30;
    uint64_t last_done = 0;
    uint64_t total = 0;
    bool ordered = true;
};

int count_band(void* context, uint64_t done, uint64_t total)
{
    auto& b = *static_cast<band_calls*>(context);
    if (b.calls != 0 && done <= b.last_done)
        b.ordered = false;
    b.last_done = done;
    b.total = total;
    return ++b.calls >= b.stop_at_call ? 1 : 0;
}

TEST(cancelled_handle_calls, stop_at_the_band_the_callback_said_stop_and_hand_nothing_over)
{
    gfof::container c;
    c.palettes = {gfof::make_palette(api_inputs::colours(256, 0))};
    c.textures = {api_inputs::texture(gfof::format_indexed8, 512, 400, 9)};
    c.sets = {gfof::make_set({{0, 0}}, {{0, 0}})};
    const bytes data = gfof::build(c);
    handle h;
    ASSERT_EQ(mirabon_open_memory(h.c, data.data(), data.size(), 3), MIRABON_OK);
    bytes rgba(512 * 400 * 4);
    bytes indices(512 * 400);
    unsigned char* png = nullptr;
    size_t size = 0;
    struct call {
        const char* what;
        std::function<mirabon_status()> run;
    };
    const std::vector<call> calls{
        {"render_rgba", [&] { return mirabon_render_rgba(h.c, 0, 0, rgba.data(), rgba.size()); }},
        {"render_indices", [&] { return mirabon_render_indices(h.c, 0, 0, indices.data(), indices.size()); }},
        {"encode_png", [&] { return mirabon_encode_png(h.c, 0, 0, &png, &size); }},
        {"encode_indexed_png", [&] { return mirabon_encode_indexed_png(h.c, 0, 0, &png, &size); }},
    };
    for (const call& k : calls) {
        SCOPED_TRACE(k.what);
        band_calls going;
        mirabon_set_progress(h.c, count_band, &going);
        ASSERT_EQ(k.run(), MIRABON_OK) << mirabon_last_message(h.c);
        // One call per band of 4 rows, in order, with the rows as the total.
        EXPECT_EQ(going.calls, 100);
        EXPECT_TRUE(going.ordered);
        EXPECT_EQ(going.total, 400u);
        mirabon_free(png);
        png = nullptr;

        band_calls stopping;
        stopping.stop_at_call = 37;
        mirabon_set_progress(h.c, count_band, &stopping);
        size = 99;
        EXPECT_EQ(k.run(), MIRABON_ERROR_CANCELLED);
        EXPECT_EQ(stopping.calls, 37);
        EXPECT_STREQ(mirabon_last_message(h.c), "stopped by the caller\n");
        EXPECT_EQ(png, nullptr);
        if (std::string(k.what).find("encode") == 0) {
            EXPECT_EQ(size, 0u);
        }

        // Removed, it is asked no more.
        mirabon_set_progress(h.c, nullptr, &stopping);
        EXPECT_EQ(k.run(), MIRABON_OK);
        EXPECT_EQ(stopping.calls, 37);
        mirabon_free(png);
        png = nullptr;
    }
}

}  // namespace
