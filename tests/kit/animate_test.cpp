// `mirabon-kit animate`: every set's animation read back through libwebp's
// demuxer and decoder, frame by frame and millisecond by millisecond,
// against the converter's PNGs and the set's keyframes.
#include <gtest/gtest.h>

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

// One step of the playback as the animation decoder gives it: the whole composed canvas, not just
// the rectangle stored in the file. A frame begins where the one before it ends, the first at 0,
// so only the end is kept.
struct decoded_frame {
    int end_ms = 0;  // the decoder's timestamp: when the frame stops showing
    std::vector<uint8_t> rgba;
};

// The defaults make a failed read visible. ok stays false until the decoder reports its canvas,
// and loop_count starts at 99 because 0 is a real value, meaning endless. lossless starts true and
// can only be cleared, so it says nothing for a file without frames; expect_animation checks for
// that separately.
struct decoded_animation {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t loop_count = 99;
    bool lossless = true;  // every frame's bitstream
    std::vector<decoded_frame> frames;
};

// Reads the file twice over: the demuxer exposes each frame's raw bitstream, which tells lossless
// from lossy, and the animation decoder gives composed canvases with their times. A failure at any
// stage returns with ok false, which the caller asserts on.
decoded_animation decode(const fs::path& path)
{
    decoded_animation a;
    const std::optional<cli::bytes> file = cli::read_file(path);
    if (!file)
        return a;
    // WebPData only points at the bytes, so the file buffer has to outlive both the demuxer and
    // the decoder.
    const WebPData data{file->data(), file->size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (demux == nullptr)
        return a;
    WebPIterator it;
    // The demuxer counts frames from 1; asking for 0 would give the last one.
    if (WebPDemuxGetFrame(demux, 1, &it)) {
        do {
            WebPBitstreamFeatures features;
            // Format 2 is libwebp's value for lossless, 1 being lossy and 0 mixed or undefined.
            // One frame that is lossy or cannot be parsed settles the result, and the later ones
            // are then not parsed.
            a.lossless = a.lossless && WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features) == VP8_STATUS_OK &&
                         features.format == 2;
        } while (WebPDemuxNextFrame(&it));
        // The iterator has to be released before its demuxer is deleted.
        WebPDemuxReleaseIterator(&it);
    }
    WebPDemuxDelete(demux);

    WebPAnimDecoderOptions options;
    // The initialiser fills in defaults, so it has to run before the fields below are set.
    // MODE_RGBA keeps colours unmultiplied by alpha, which lets RGB under a low or zero alpha be
    // compared exactly.
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (decoder == nullptr)
        return a;
    WebPAnimInfo info;
    if (WebPAnimDecoderGetInfo(decoder, &info)) {
        a.width = info.canvas_width;
        a.height = info.canvas_height;
        a.loop_count = info.loop_count;
        a.ok = true;
        while (WebPAnimDecoderHasMoreFrames(decoder)) {
            uint8_t* pixels = nullptr;
            int timestamp = 0;
            // A frame that fails to decode takes back the success noted above; the frames read
            // before it stay in the list.
            if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp)) {
                a.ok = false;
                break;
            }
            // The decoder owns the pixel buffer and reuses it for the next frame, hence the copy.
            // The size is worked out in size_t from the first factor on.
            a.frames.push_back({timestamp, std::vector<uint8_t>(pixels, pixels + size_t(a.width) * a.height * 4)});
        }
    }
    WebPAnimDecoderDelete(decoder);
    return a;
}

// Rounds frame * 1000 / fps to the nearest millisecond in whole numbers, halves going up. At 60
// fps, frame 1 is 2060 / 120 = 17, frame 2 is 4060 / 120 = 33 and frame 3 is 6060 / 120 = 50. Each
// time is rounded from the start of the animation, so errors do not add up from frame to frame.
// fps must not be 0.
int frame_time(int frame, int fps)
{
    return (frame * 2000 + fps) / (2 * fps);
}

// One image of a set as it must show: from its change's time to the next.
struct shown {
    // The start is included and the end is not, so neighbouring images meet without sharing a
    // millisecond.
    int start_ms;
    int end_ms;
    std::vector<uint8_t> canvas;
};

// The converter's PNG at the top left of a transparent canvas.
std::vector<uint8_t> on_canvas(const cli::decoded_png& png, uint32_t width, uint32_t height)
{
    // Zero bytes are transparent black, the expected content wherever the image does not reach.
    // The rows are copied one by one because the image and the canvas differ in stride; the image
    // must not be larger than the canvas in either direction.
    std::vector<uint8_t> canvas(size_t(width) * height * 4, 0);
    for (uint32_t y = 0; y < png.height; ++y)
        std::copy_n(png.rgba.begin() + ptrdiff_t(size_t(y) * png.width * 4), size_t(png.width) * 4,
                    canvas.begin() + ptrdiff_t(size_t(y) * width * 4));
    return canvas;
}

// What each set's animation must be, from the converter's own run: its
// images and the frames of their changes, and the set's last frame.
std::vector<shown> expected_showing(const fs::path& reference, const kit::converter_run& run, int set, int last_frame,
                                    int fps, uint32_t& width, uint32_t& height)
{
    std::vector<std::pair<int, cli::decoded_png>> images;
    width = height = 0;
    for (const kit::converter_change& c : run.changes) {
        // A change without an image adds no entry, so the image before it goes on showing until
        // the next one that has a file.
        if (c.set != set || c.image.empty())
            continue;
        cli::decoded_png png = cli::read_png(reference / c.image);
        EXPECT_TRUE(png.ok) << c.image;
        // Width and height grow independently, so the canvas can match none of the images: 30x12
        // and 21x21 together need 30x21.
        width = std::max(width, png.width);
        height = std::max(height, png.height);
        images.emplace_back(c.frame, std::move(png));
    }
    std::vector<shown> expected;
    for (size_t i = 0; i < images.size(); ++i) {
        // An image lasts until the next one starts. The last one also shows during the set's last
        // frame, hence the + 1: with last frame 30 at 60 fps it ends at frame 31, which is 517 ms.
        const int end_frame = i + 1 < images.size() ? images[i + 1].first : last_frame + 1;
        expected.push_back({frame_time(images[i].first, fps), frame_time(end_frame, fps),
                            on_canvas(images[i].second, width, height)});
    }
    return expected;
}

// The decoded animation and the expected showing are the same function of
// time: compared at the start of every piece of either.
void expect_animation(const fs::path& webp, const std::vector<shown>& expected, uint32_t width, uint32_t height)
{
    // Names the file in every failure below, since callers check several sets in a loop. A failed
    // ASSERT leaves only this function, so the caller goes on to its next set.
    SCOPED_TRACE(webp.string());
    const decoded_animation a = decode(webp);
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.lossless);
    EXPECT_EQ(a.loop_count, 0u);  // for ever
    EXPECT_EQ(a.width, width);
    EXPECT_EQ(a.height, height);
    ASSERT_FALSE(a.frames.empty());
    ASSERT_FALSE(expected.empty());
    // The comparisons below sample only where pieces start, so a wrong length of the final piece
    // would go unnoticed without this.
    EXPECT_EQ(a.frames.back().end_ms, expected.back().end_ms);
    // Frames are in time order, so the first one that ends after ms is the one on screen. A time
    // at or past the last end gives null.
    auto decoded_at = [&](int ms) -> const std::vector<uint8_t>* {
        for (const decoded_frame& f : a.frames)
            if (ms < f.end_ms)
                return &f.rgba;
        return nullptr;
    };
    auto expected_at = [&](int ms) -> const std::vector<uint8_t>* {
        for (const shown& s : expected)
            if (ms >= s.start_ms && ms < s.end_ms)
                return &s.canvas;
        return nullptr;
    };
    // Both sides are constant between their starts, so comparing at every start of either covers
    // all times. The number of frames is deliberately left out: an encoder may join equal
    // neighbours into one longer frame and still be right.
    std::vector<int> starts;
    for (const shown& s : expected)
        starts.push_back(s.start_ms);
    int previous_end = 0;
    for (const decoded_frame& f : a.frames) {
        starts.push_back(previous_end);
        previous_end = f.end_ms;
    }
    for (const int ms : starts) {
        const std::vector<uint8_t>* d = decoded_at(ms);
        const std::vector<uint8_t>* e = expected_at(ms);
        // Null means that one side has nothing to show at a time when the other starts a piece. It
        // has to stop the check here, before the pointers are followed.
        ASSERT_NE(d, nullptr) << ms;
        ASSERT_NE(e, nullptr) << ms;
        EXPECT_TRUE(*d == *e) << "at " << ms << " ms";
    }
}

// Takes the latest key of either track, since a palette can change after the last texture change
// and the other way round. A set without keys gives 0.
int last_frame_of(const gfof::gtpd_record& set)
{
    int last = 0;
    for (const gfof::key& k : set.palette_keys)
        last = std::max<int>(last, k.frame);
    for (const gfof::key& k : set.texture_keys)
        last = std::max<int>(last, k.frame);
    return last;
}

// Sizes that differ (the canvas is the largest), colours with 3-bit alpha
// and transparent ones whose RGB is not zero, an intensity texture, a
// still, a set with nothing to show and an empty one.
gfof::container varied()
{
    gfof::container c;
    std::vector<uint16_t> glass;
    // The first 16 entries have colour but zero alpha, and texture 0 uses them. An encoder that
    // drops the RGB of invisible pixels would therefore fail the byte for byte comparison.
    for (int i = 0; i < 256; ++i)
        glass.push_back(i < 16 ? gfof::colour_4443(uint8_t(i * 16), 0x80, 0x40, 0) : gfof::colour_4443(uint8_t(i), uint8_t(255 - i), 0x30, uint8_t(i)));
    std::vector<uint16_t> solid;
    for (int i = 0; i < 256; ++i)
        solid.push_back(gfof::colour_555(uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)));
    std::vector<uint16_t> small;
    // Sixteen entries are enough for the 4-bit texture; every even one is transparent with its red
    // kept.
    for (int i = 0; i < 16; ++i)
        small.push_back(i % 2 ? gfof::colour_555(uint8_t(i * 16), 0, 0xFF) : gfof::colour_4443(0xF0, uint8_t(i * 16), 0, 0));
    c.palettes = {gfof::make_palette(glass), gfof::make_palette(solid), gfof::make_palette(small)};
    c.textures = {
        gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(30, 12, [](uint32_t x, uint32_t y) { return (x * 9 + y * 17) & 0xFF; })),
        gfof::make_texture(gfof::format_indexed4, gfof::fill_grid(13, 40, [](uint32_t x, uint32_t y) { return (x + 2 * y) & 0xF; })),
        gfof::make_texture(gfof::format_intensity4, gfof::fill_grid(21, 21, [](uint32_t x, uint32_t y) { return (x ^ y) & 0xF; })),
    };
    // Each key is a frame and an index into the lists above, palette keys first. Set 0 changes at
    // frames 0, 7, 20 and 30, giving four images. In the last set the key at frame 40 names the
    // texture already showing: it adds no fourth image but stretches the third to the end of frame
    // 40.
    c.sets = {
        gfof::make_set({{0, 0}, {7, 1}, {20, 0}}, {{0, 0}, {30, 2}}),
        gfof::make_set({{0, 2}}, {{0, 1}, {5, 2}, {9, 1}, {11, 2}}),
        gfof::make_set({{0, 1}}, {{0, 0}}),
        gfof::make_set({{3, 1}}, {}),
        gfof::make_set({}, {}),
        // Palette changes under an intensity texture: the same image again.
        gfof::make_set({{0, 0}, {4, 1}, {8, 0}}, {{0, 2}, {40, 2}}),
    };
    return c;
}

// fps has to agree with what the options ask for, 60 where they leave it out, because the expected
// times are computed from it. The name becomes part of the test's name, so it is limited to
// letters, digits and underscores.
struct animate_case {
    const char* name;
    std::vector<std::string> options;
    int fps;
    std::string folder;  // "": beside the input
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of animate_case;
// otherwise failures would print the parameter as raw bytes.
void PrintTo(const animate_case& c, std::ostream* os)
{
    *os << c.name;
}

class animate_cases : public testing::TestWithParam<animate_case> {};

TEST_P(animate_cases, every_set_with_an_image_shows_the_converters_pixels_for_its_frames)
{
    const animate_case& param = GetParam();
    cli::temp_dir dir;
    const gfof::container c = varied();
    ASSERT_FALSE(cli::write_file(dir.path, "varied set.gfo3", gfof::build(c)).empty());
    // The converter works on a copy in a folder of its own, which keeps its PNGs apart from the
    // files that animate writes.
    fs::create_directory(dir.path / "reference");
    fs::copy_file(dir.path / "varied set.gfo3", dir.path / "reference/varied set.gfo3");
    const kit::converter_run run = kit::run_converter(dir.path / "reference", "varied set.gfo3");
    ASSERT_EQ(run.status, 0);

    std::vector<std::string> args{"animate"};
    args.insert(args.end(), param.options.begin(), param.options.end());
    args.push_back("varied set.gfo3");
    const cli::run_result r = kit::run_kit(args, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const fs::path folder = param.folder.empty() ? dir.path : dir.path / param.folder;
    // Only the animations count here, because without -o the folder also holds the input.
    std::vector<std::string> written;
    for (const std::string& file : cli::list_files(folder))
        if (file.ends_with(".webp"))
            written.push_back(file);
    // Sets 3 and 4 show nothing.
    EXPECT_EQ(written, (std::vector<std::string>{"varied set.gfo3_00.webp", "varied set.gfo3_01.webp",
                                                 "varied set.gfo3_02.webp", "varied set.gfo3_05.webp"}));
    // The printed lines carry the folder as it was given on the command line, not a full path.
    const std::string prefix = param.folder.empty() ? "" : param.folder + "/";
    EXPECT_EQ(r.out, prefix + "varied set.gfo3_00.webp: 4 images, 30x21\n" + prefix +
                         "varied set.gfo3_01.webp: 4 images, 21x40\n" + prefix +
                         "varied set.gfo3_02.webp: 1 image, 30x12\n" + prefix +
                         "varied set.gfo3_05.webp: 3 images, 21x21\n");
    for (const int set : {0, 1, 2, 5}) {
        uint32_t width = 0;
        uint32_t height = 0;
        const std::vector<shown> expected =
            expected_showing(dir.path / "reference", run, set, last_frame_of(c.sets[size_t(set)]), param.fps, width, height);
        char name[64];
        std::snprintf(name, sizeof name, "varied set.gfo3_%02d.webp", set);
        expect_animation(folder / name, expected, width, height);
    }
}

// 24 does not divide 1000, so frame lengths vary: frames 1 and 2 start at 42 and 83 ms. At 1000
// fps a frame is a single millisecond, the shortest that whole milliseconds can hold. The folder
// case needs two nested folders made, and the last case passes the value joined with an equals
// sign.
INSTANTIATE_TEST_SUITE_P(animate, animate_cases,
                         testing::Values(animate_case{"beside_the_input_at_60_fps", {}, 60, ""},
                                         animate_case{"into_a_new_folder_at_24_fps", {"-o", "out/anim", "--fps", "24"}, 24, "out/anim"},
                                         animate_case{"one_millisecond_frames", {"--fps", "1000"}, 1000, ""},
                                         animate_case{"one_second_frames", {"--fps=1"}, 1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(animate, the_example_container)
{
    cli::temp_dir dir;
    fs::copy_file(fs::path(MIRABON_SOURCE_DIR) / "examples/demo.gfo3", dir.path / "demo.gfo3");
    fs::create_directory(dir.path / "reference");
    fs::copy_file(dir.path / "demo.gfo3", dir.path / "reference/demo.gfo3");
    const kit::converter_run run = kit::run_converter(dir.path / "reference", "demo.gfo3");
    ASSERT_EQ(run.status, 0);
    const cli::run_result r = kit::run_kit({"animate", "demo.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    // The README's sets: 16, 18 and 18 frames, each one more to show the last.
    const int last_frames[] = {16, 18, 18};
    // The last frames are fixed numbers because this container is a ready file with no set records
    // to ask. Set 0 ends at the start of frame 17, which is 283 ms at 60 fps.
    for (int set = 0; set < 3; ++set) {
        uint32_t width = 0;
        uint32_t height = 0;
        const std::vector<shown> expected =
            expected_showing(dir.path / "reference", run, set, last_frames[set], 60, width, height);
        char name[40];
        std::snprintf(name, sizeof name, "demo.gfo3_%02d.webp", set);
        expect_animation(dir.path / name, expected, width, height);
    }
}

// The sets before the converter's fault are written; the fault is its own.
TEST(animate, a_damaged_third_set_keeps_the_first_two_and_fails_in_the_converters_words)
{
    cli::temp_dir dir;
    gfof::container c = varied();
    // Cutting the list to three makes the damaged set the last, with two sound ones before it.
    c.sets.resize(3);
    c.sets[2].tag = "GTPX";
    ASSERT_FALSE(cli::write_file(dir.path, "broken.gfo3", gfof::build(c)).empty());
    fs::create_directory(dir.path / "reference");
    fs::copy_file(dir.path / "broken.gfo3", dir.path / "reference/broken.gfo3");
    const kit::converter_run run = kit::run_converter(dir.path / "reference", "broken.gfo3");
    ASSERT_EQ(run.status, 1);
    const cli::run_result r = kit::run_kit({"animate", "broken.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    // The first check ties the message to the converter's own, the second to fixed words, so a
    // change made to both programs alike still shows up.
    EXPECT_EQ(r.err, kit::prefixed("broken.gfo3", run.err));
    EXPECT_EQ(r.err, "mirabon-kit: broken.gfo3: failed.\n");
    std::vector<std::string> written;
    for (const std::string& file : cli::list_files(dir.path))
        if (file.ends_with(".webp"))
            written.push_back(file);
    EXPECT_EQ(written, (std::vector<std::string>{"broken.gfo3_00.webp", "broken.gfo3_01.webp"}));
}

using usage_case = kit::refused_usage;

class animate_usage : public testing::TestWithParam<usage_case> {};

// The container handed over is one that animate accepts in the tests above, so a refusal can only
// come from the command line.
TEST_P(animate_usage, bad_usage_prints_the_usage_and_writes_nothing)
{
    kit::expect_refused_usage(GetParam(), gfof::build(varied()));
}

// 0 and 1001 lie just outside the range at either end. '6O' ends in a letter, so a parser that
// stops at the first bad character would take it for 6. The -1 after --set has to be read as that
// option's value, not as an option of its own.
INSTANTIATE_TEST_SUITE_P(command_line, animate_usage,
                         testing::Values(usage_case{"no_input", {"animate"}, "animate: no input given"},
                                         usage_case{"two_inputs", {"animate", "a.gfo3", "a.gfo3"},
                                                    "animate: one input only, not 2"},
                                         usage_case{"fps_0", {"animate", "--fps", "0", "a.gfo3"},
                                                    "--fps: 0 is not between 1 and 1000"},
                                         usage_case{"fps_beyond_1000", {"animate", "a.gfo3", "--fps", "1001"},
                                                    "--fps: 1001 is not between 1 and 1000"},
                                         usage_case{"fps_not_a_number", {"animate", "--fps", "6O", "a.gfo3"},
                                                    "--fps: '6O' is not a whole number"},
                                         usage_case{"fps_without_a_number", {"animate", "a.gfo3", "--fps"},
                                                    "animate: option '--fps' needs an argument"},
                                         usage_case{"set_not_a_number", {"animate", "--set", "-1", "a.gfo3"},
                                                    "--set: '-1' is not a whole number"},
                                         usage_case{"unknown_option", {"animate", "-q", "a.gfo3"},
                                                    "animate: unknown option '-q'"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
