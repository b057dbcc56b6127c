#include "kit/animate.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/output_file.h"
#include "common/temporary_files.h"
#include "image/raster.h"
#include "kit/output.h"
#include "kit/reading.h"
#include "texture/render.h"
#include "texture/rle.h"

namespace {

// What a set's images need of the animation: how many, and the canvas.
struct set_extent {
    unsigned images;
    unsigned width;
    unsigned height;
};

// The converter's pixels of the image, at the top left of a canvas that
// is `stride` pixels wide: the same bands, untiled the same way.
bool draw_image(const image_request& request, unsigned char* canvas, unsigned stride)
{
    const size_t row = size_t(request.width) * 4;
    auto* pixels = static_cast<unsigned char*>(allocate_or_null(uint64_t(request.height) * row));
    rle_cursor stored = rle_start(request.stored, request.stored_size);
    const bool ok = pixels != nullptr && render_rgba(request, rle_texel_source(stored), pixels);
    for (uint32_t y = 0; ok && y < request.height; ++y)
        std::memcpy(canvas + size_t(y) * stride * 4, pixels + y * row, row);
    std::free(pixels);
    return ok;
}

// The first pass over a set: the headers only, for the canvas.
kit_fault measure_set(const kit_container& c, int32_t index, const texture_set& set, set_extent& extent)
{
    extent = set_extent{0, 0, 0};
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (next_change(set, index, at, change)) {
        if (change.texture == -1)
            continue;
        image_request request{};
        texture_source source{};
        kit_fault k{};
        k.f = start_image_request(c.input, change, request, source);
        release_image_request(request);
        if (k.f)
            return k;
        ++extent.images;
        extent.width = request.width > extent.width ? request.width : extent.width;
        extent.height = request.height > extent.height ? request.height : extent.height;
    }
    return {};
}

struct animation {
    WebPAnimEncoder* encoder;
    WebPConfig config;
    unsigned char* canvas;
    set_extent extent;
    unsigned fps;
};

// Adds the image in force from `frame` on; false when the encoder fails.
bool add_image(animation& a, const image_request& request, unsigned long long time)
{
    const size_t bytes = size_t(a.extent.width) * a.extent.height * 4;
    std::memset(a.canvas, 0, bytes);
    if (!draw_image(request, a.canvas, a.extent.width))
        return false;
    WebPPicture picture;
    if (!WebPPictureInit(&picture))
        return false;
    picture.use_argb = 1;
    picture.width = int(a.extent.width);
    picture.height = int(a.extent.height);
    bool ok = WebPPictureImportRGBA(&picture, a.canvas, int(a.extent.width * 4)) != 0;
    ok = ok && WebPAnimEncoderAdd(a.encoder, &picture, int(time), &a.config) != 0;
    WebPPictureFree(&picture);
    return ok;
}

// The encoder makes a still of an animation with one frame (one image, or
// several the same): it is made an animation of that one frame again, so
// that every set loops and lasts as long as its frame walk.
bool keep_animated(WebPData& data, const set_extent& extent, unsigned long long duration)
{
    WebPMux* still = WebPMuxCreate(&data, 1);
    uint32_t flags = 0;
    if (still == nullptr || WebPMuxGetFeatures(still, &flags) != WEBP_MUX_OK || (flags & ANIMATION_FLAG) != 0) {
        const bool animated = still != nullptr && (flags & ANIMATION_FLAG) != 0;
        WebPMuxDelete(still);
        return animated;
    }
    WebPMuxFrameInfo image;
    const bool have_image = WebPMuxGetFrame(still, 1, &image) == WEBP_MUX_OK;
    WebPMuxDelete(still);
    WebPMux* animated = have_image ? WebPMuxNew() : nullptr;
    bool ok = animated != nullptr;
    // A frame lasts at most 2^24 - 1 ms, and the muxer makes a still of a
    // lone frame again: the time is cut into two pieces at least.
    constexpr unsigned long long longest = (1u << 24) - 1;
    unsigned long long pieces = duration / longest + 1;
    pieces = pieces < 2 ? 2 : pieces;
    for (unsigned long long i = 0; ok && i < pieces; ++i) {
        WebPMuxFrameInfo frame = image;
        frame.id = WEBP_CHUNK_ANMF;
        frame.x_offset = frame.y_offset = 0;
        frame.duration = int(duration * (i + 1) / pieces - duration * i / pieces);
        frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
        frame.blend_method = WEBP_MUX_NO_BLEND;
        ok = WebPMuxPushFrame(animated, &frame, 1) == WEBP_MUX_OK;
    }
    const WebPMuxAnimParams looping{0, 0};  // transparent, for ever
    ok = ok && WebPMuxSetAnimationParams(animated, &looping) == WEBP_MUX_OK &&
         WebPMuxSetCanvasSize(animated, int(extent.width), int(extent.height)) == WEBP_MUX_OK;
    WebPData assembled;
    WebPDataInit(&assembled);
    ok = ok && WebPMuxAssemble(animated, &assembled) == WEBP_MUX_OK;
    if (ok) {
        WebPDataClear(&data);
        data = assembled;
    }
    if (have_image)
        WebPDataClear(&image.bitstream);
    WebPMuxDelete(animated);
    return ok;
}

enum class set_outcome { written, fault, failed };

// The second pass: every image, drawn and added in frame order, each until
// the next, the last until the frame after the set's last.
set_outcome encode_set(const kit_container& c, int32_t index, const texture_set& set, animation& a, kit_fault& k)
{
    const unsigned fps = a.fps;
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (next_change(set, index, at, change)) {
        if (change.texture == -1)
            continue;
        if (interruption() != 0)
            return set_outcome::failed;
        image_request request{};
        k = check_image(c, change, request);
        const bool added = !k.f && add_image(a, request, frame_time(unsigned(change.frame), fps));
        release_image_request(request);
        if (k.f)
            return set_outcome::fault;
        if (!added)
            return set_outcome::failed;
    }
    return WebPAnimEncoderAdd(a.encoder, nullptr, int(frame_time(unsigned(set.last_frame) + 1, fps)), nullptr) != 0
               ? set_outcome::written
               : set_outcome::failed;
}

char* animation_name(const char* input, const char* folder, int32_t index)
{
    char* stem = output_stem(input, folder);
    // "_" + ten-digit set + ".webp" + NUL.
    const size_t size = stem != nullptr ? std::strlen(stem) + 17 : 0;
    auto* path = stem != nullptr ? static_cast<char*>(allocate_or_null(size)) : nullptr;
    if (path != nullptr)
        std::snprintf(path, size, "%s_%02d.webp", stem, int(index));
    std::free(stem);
    return path;
}

struct animate_run {
    const char* input;
    const animate_options* options;
    FILE* out;
    FILE* err;
    unsigned written;
    bool failed;
};

void complain(animate_run& run, const char* text)
{
    std::fflush(run.out);
    print_prefixed(run.err, run.input, text);
    run.failed = true;
}

// False once the converter would stop: at its fault.
bool animate_set(animate_run& run, const kit_container& c, int32_t index, const texture_set& set)
{
    set_extent extent{};
    kit_fault k = measure_set(c, index, set, extent);
    char text[512];
    if (!k.f && extent.images == 0)
        return true;
    if (!k.f && (extent.width > max_webp_side || extent.height > max_webp_side)) {
        std::snprintf(text, sizeof text, "set %d: a canvas of %ux%u is beyond WebP's %ux%u", int(index),
                      extent.width, extent.height, max_webp_side, max_webp_side);
        complain(run, text);
        return true;
    }
    animation a{nullptr, {}, nullptr, extent, run.options->fps};
    WebPAnimEncoderOptions options;
    set_outcome outcome = set_outcome::failed;
    char* name = animation_name(run.input, run.options->folder, index);
    if (!k.f && name != nullptr && WebPAnimEncoderOptionsInit(&options) && WebPConfigInit(&a.config)) {
        options.anim_params.loop_count = 0;  // for ever
        options.anim_params.bgcolor = 0;     // transparent
        a.config.lossless = 1;
        // The RGB of transparent pixels is the converter's too.
        a.config.exact = 1;
        a.canvas = static_cast<unsigned char*>(allocate_or_null(uint64_t(extent.width) * extent.height * 4));
        a.encoder = a.canvas != nullptr ? WebPAnimEncoderNew(int(extent.width), int(extent.height), &options)
                                        : nullptr;
        if (a.encoder != nullptr)
            outcome = encode_set(c, index, set, a, k);
    }
    if (k.f) {
        describe_kit_fault(k, run.input, text, sizeof text);
        complain(run, text);
    } else if (outcome == set_outcome::written) {
        WebPData data;
        WebPDataInit(&data);
        if (WebPAnimEncoderAssemble(a.encoder, &data) &&
            keep_animated(data, extent, frame_time(unsigned(set.last_frame) + 1, run.options->fps)) &&
            write_whole_file(name, data.bytes, data.size, output_mode::temporary) == output_outcome::written) {
            std::fprintf(run.out, "%s: %u image%s, %ux%u\n", name, extent.images, extent.images == 1 ? "" : "s",
                         extent.width, extent.height);
            ++run.written;
        } else {
            std::snprintf(text, sizeof text, "%s: cannot be written: %s", name != nullptr ? name : "set",
                          std::strerror(errno));
            complain(run, text);
        }
        WebPDataClear(&data);
    } else if (interruption() == 0) {
        std::snprintf(text, sizeof text, "set %d: the animation could not be made%s%s", int(index),
                      a.encoder != nullptr ? ": " : "",
                      a.encoder != nullptr ? WebPAnimEncoderGetError(a.encoder) : "");
        complain(run, text);
    }
    WebPAnimEncoderDelete(a.encoder);
    std::free(a.canvas);
    std::free(name);
    return !k.f;
}

}  // namespace

unsigned long long frame_time(unsigned frame, unsigned fps)
{
    return (static_cast<unsigned long long>(frame) * 2000 + fps) / (2ull * fps);
}

int animate_input(const char* input, const animate_options& options, FILE* out, FILE* err)
{
    if (options.folder != nullptr && !make_folder(options.folder)) {
        std::fprintf(err, "mirabon-kit: %s: cannot make the folder: %s\n", options.folder, std::strerror(errno));
        return 1;
    }
    animate_run run{input, &options, out, err, 0, false};
    kit_container c{};
    kit_fault k{};
    k.f = open_container(input, nullptr, c);
    int32_t count = 0;
    if (!k.f)
        k.f = read_set_total(c, count);
    for (int32_t i = 0; !k.f && i < count && interruption() == 0; ++i) {
        if (!set_chosen(options.sets, i))
            continue;
        texture_set set{};
        k.f = read_set(c, i, set);
        const bool go_on = !k.f && animate_set(run, c, i, set);
        release_texture_set(set);
        if (!go_on)
            break;
    }
    close_container(c);
    if (k.f) {
        char text[512];
        describe_kit_fault(k, input, text, sizeof text);
        complain(run, text);
    }
    if (interruption() != 0)
        std::fprintf(out, "%s: %u file%s, interrupted\n", input, run.written, run.written == 1 ? "" : "s");
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "mirabon-kit: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return run.failed ? 1 : 0;
}
