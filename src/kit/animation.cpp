#include "kit/animation.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdlib>
#include <cstring>

#include "common/temporary_files.h"
#include "image/raster.h"
#include "kit/animate.h"
#include "texture/render.h"
#include "texture/rle.h"

namespace {

// One encoded image and when it begins; it lasts until the next begins.
struct frame {
    uint8_t* bytes;  // a WebP file of one lossless image
    size_t size;
    unsigned long long start;
};

struct frame_list {
    frame* items;
    size_t count;
    size_t room;
};

void release_frames(frame_list& list)
{
    for (size_t i = 0; i < list.count; ++i)
        WebPFree(list.items[i].bytes);
    std::free(list.items);
    list = frame_list{};
}

// Takes the writer's bytes. An image encoded to the same bytes as the one
// before is the same image, which simply lasts on.
bool add_frame(frame_list& list, WebPMemoryWriter& writer, unsigned long long start)
{
    const frame* last = list.count > 0 ? &list.items[list.count - 1] : nullptr;
    if (last != nullptr && last->size == writer.size && std::memcmp(last->bytes, writer.mem, writer.size) == 0) {
        WebPMemoryWriterClear(&writer);
        return true;
    }
    if (list.count == list.room) {
        const size_t room = list.room == 0 ? 16 : list.room * 2;
        auto* grown = static_cast<frame*>(std::realloc(list.items, room * sizeof(frame)));
        if (grown == nullptr)
            return false;
        list.items = grown;
        list.room = room;
    }
    list.items[list.count++] = frame{writer.mem, writer.size, start};
    WebPMemoryWriterInit(&writer);
    return true;
}

// The converter's pixels of the image, the same bands untiled the same
// way, as the picture's ARGB words: rendered as RGBA bytes into the
// picture's own memory and turned into words in place.
bool draw_image(const image_request& request, WebPPicture& picture)
{
    if (picture.width != int(request.width) || picture.height != int(request.height)) {
        WebPPictureFree(&picture);
        picture.width = int(request.width);
        picture.height = int(request.height);
        if (!WebPPictureAlloc(&picture))
            return false;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(picture.argb);
    rle_cursor stored = rle_start(request.stored, request.stored_size);
    if (!render_rgba(request, rle_texel_source(stored), bytes))
        return false;
    const size_t pixels = size_t(request.width) * request.height;
    for (size_t i = 0; i < pixels; ++i) {
        const unsigned char* p = bytes + i * 4;
        picture.argb[i] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    return true;
}

// Each frame at the top left, drawn over the canvas as it is (no blending)
// and cleared to transparent before the next: outside the image the canvas
// is transparent, as the converter's image on a larger canvas must show.
// A frame lasts at most 2^24 - 1 ms, and the muxer makes a still of a lone
// frame: a longer time, or the one image of an animation, is cut in pieces.
bool push_frame(WebPMux* mux, const frame& f, unsigned long long duration, bool alone)
{
    constexpr unsigned long long longest = (1u << 24) - 1;
    unsigned long long pieces = duration / longest + 1;
    pieces = alone && pieces < 2 ? 2 : pieces;
    bool ok = true;
    for (unsigned long long i = 0; ok && i < pieces; ++i) {
        WebPMuxFrameInfo info{};
        info.bitstream = WebPData{f.bytes, f.size};
        info.id = WEBP_CHUNK_ANMF;
        info.duration = int(duration * (i + 1) / pieces - duration * i / pieces);
        info.dispose_method = WEBP_MUX_DISPOSE_BACKGROUND;
        info.blend_method = WEBP_MUX_NO_BLEND;
        ok = WebPMuxPushFrame(mux, &info, 0) == WEBP_MUX_OK;
    }
    return ok;
}

bool assemble(const frame_list& frames, unsigned long long end, const set_extent& extent, WebPData& data)
{
    WebPMux* mux = WebPMuxNew();
    bool ok = mux != nullptr;
    for (size_t i = 0; ok && i < frames.count; ++i) {
        const unsigned long long until = i + 1 < frames.count ? frames.items[i + 1].start : end;
        ok = push_frame(mux, frames.items[i], until - frames.items[i].start, frames.count == 1);
    }
    const WebPMuxAnimParams looping{0, 0};  // transparent, for ever
    ok = ok && WebPMuxSetAnimationParams(mux, &looping) == WEBP_MUX_OK &&
         WebPMuxSetCanvasSize(mux, int(extent.width), int(extent.height)) == WEBP_MUX_OK &&
         WebPMuxAssemble(mux, &data) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    return ok;
}

const char* encoder_words(const WebPPicture& picture)
{
    return picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ? "not enough memory to encode an image"
                                                               : "the encoder refused an image";
}

// The set whose images are encoded.
struct set_walk {
    const kit_container& c;
    int32_t index;
    const texture_set& set;
    unsigned fps;
};

// Every image of the set in frame order, into `frames`.
set_outcome encode_images(const set_walk& w, frame_list& frames, set_animation& out)
{
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        return set_outcome::failed;
    config.lossless = 1;
    // The RGB of transparent pixels is the converter's too.
    config.exact = 1;
    picture.use_argb = 1;
    set_outcome outcome = set_outcome::made;
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (outcome == set_outcome::made && next_image_change(w.set, w.index, at, change)) {
        // No image is begun once the run is interrupted.
        if (interruption() != 0) {
            out.failure = "interrupted";
            outcome = set_outcome::failed;
            break;
        }
        image_request request{};
        out.fault = check_image(w.c, change, request);
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &writer;
        if (out.fault.f) {
            outcome = set_outcome::fault;
        } else if (!draw_image(request, picture) || !WebPEncode(&config, &picture)) {
            out.failure = encoder_words(picture);
            outcome = set_outcome::failed;
        } else if (!add_frame(frames, writer, frame_time(unsigned(change.frame), w.fps))) {
            outcome = set_outcome::failed;
        }
        WebPMemoryWriterClear(&writer);
        release_image_request(request);
    }
    WebPPictureFree(&picture);
    return outcome;
}

}  // namespace

kit_fault measure_set(const kit_container& c, int32_t index, const texture_set& set, set_extent& extent)
{
    extent = set_extent{0, 0, 0, 0};
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (next_image_change(set, index, at, change)) {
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
        const uint64_t pixels = uint64_t(request.width) * request.height;
        extent.largest_image = pixels > extent.largest_image ? pixels : extent.largest_image;
    }
    return {};
}

uint64_t set_working_bytes(const set_extent& extent)
{
    // The picture, the encoder's copy of it for its transforms, its hash
    // chain and its backward references: about a word a pixel each.
    return extent.largest_image * 4 * 4;
}

set_animation encode_set(const kit_container& c, int32_t index, const texture_set& set, const set_extent& extent,
                         unsigned fps)
{
    set_animation out{set_outcome::failed, {}, {}, "not enough memory"};
    WebPDataInit(&out.data);
    frame_list frames{};
    out.outcome = encode_images(set_walk{c, index, set, fps}, frames, out);
    if (out.outcome == set_outcome::made && frames.count == 0)
        out.outcome = set_outcome::failed;
    if (out.outcome == set_outcome::made &&
        !assemble(frames, frame_time(unsigned(set.last_frame) + 1, fps), extent, out.data)) {
        out.outcome = set_outcome::failed;
        out.failure = "the frames could not be put together";
        WebPDataClear(&out.data);
    }
    release_frames(frames);
    return out;
}
