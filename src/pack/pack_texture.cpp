/*
 * Works out the new stored texels of one texture from the images that show it. The texture is
 * expanded once, then each image is compared with what its frame shows now, and those that differ
 * are matched back to texel values. What the changed images agree on builds up in one shared
 * state, so they must be taken one after another, and coding happens only after the last of them.
 * Failures are recorded on the images, and coded bytes come back only when some image changed and
 * none failed.
 */
#include "pack/pack_texture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/input_file.h"
#include "common/memory.h"
#include "image/png_decoder.h"
#include "image/raster.h"
#include "image/untile.h"
#include "pack/match.h"
#include "texture/render.h"
#include "texture/rle.h"
#include "texture/rle_encode.h"

namespace {

// What one texture holds while its images are compared: the texels as
// stored, and as the changed images make them.
struct texture_state {
    const container_input* input;
    image_request request;
    uint32_t expanded_size;
    unsigned char* texels;      // expanded_size bytes, as stored now
    // Serves twice in code_again: first the new texels, then the target of the trial expansion.
    unsigned char* edited;      // the new texels, when coded again
    unsigned char* current;     // width * height texel values now
    // What the changed images agree on, and the image at hand's view of it.
    texel_classes classes;
    unsigned char* pixel_class;  // width * height
    // Filled for the image at hand and adopted by take_classes only if it agrees, so a failed
    // image leaves the agreed state as it was.
    texel_classes next_classes;
    unsigned char* next_class;  // width * height
    unsigned char* shown;       // width * height * 4: what the frame shows now
    // Null until an image is taken as changed; later it is named when another image disagrees, and
    // it carries the message if coding fails.
    pack_image* first_changed;
};

void fail_image(pack_image& image, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The message whole, however long the names in it.
void fail_image(pack_image& image, const char* format, ...)
{
    va_list args;
    va_list again;
    va_start(args, format);
    // The measuring pass uses up `args`, so the pass that writes the text needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    auto* text = length >= 0 ? static_cast<char*>(allocate_or_null(uint64_t(length) + 1)) : nullptr;
    if (text != nullptr)
        std::vsnprintf(text, size_t(length) + 1, format, again);
    va_end(again);
    va_end(args);
    std::free(image.message);
    // May be null when memory ran out; report_images then prints "out of memory", since `failed`
    // is what marks the image.
    image.message = text;
    image.failed = true;
}

unsigned texel_at(const unsigned char* texels, const texel_place& place, unsigned bits)
{
    // With 4 bits a byte holds two texels: 0xA7 gives 10 for the high nibble and 7 for the low
    // one.
    if (bits == 8)
        return texels[place.byte];
    return place.high_nibble ? texels[place.byte] >> 4 : texels[place.byte] & 0x0F;
}

void put_texel(unsigned char* texels, const texel_place& place, unsigned bits, unsigned value)
{
    // The neighbour in the same byte is kept: putting 3 in the high nibble of 0xA7 gives 0x37.
    // With 4 bits the value must be below 16, or a low texel would spill into the high nibble.
    if (bits == 8)
        texels[place.byte] = static_cast<unsigned char>(value);
    else if (place.high_nibble)
        texels[place.byte] = static_cast<unsigned char>((texels[place.byte] & 0x0F) | (value << 4));
    else
        texels[place.byte] = static_cast<unsigned char>((texels[place.byte] & 0xF0) | value);
}

// The texture's stored texels, expanded whole, and the values they hold
// where the image shows them. The converter has read them before, so a
// failure here is memory or a file changed underneath.
bool load_texture(const pack_texture_job& job, texture_state& s)
{
    texture_source source{};
    // Any image of the job would do for the size, format and texels, as they all show the same
    // texture; the palette is read again for each image. Both calls return a fault, so true means
    // failure.
    if (start_image_request(*job.input, job.images[0]->change, s.request, source) ||
        finish_image_request(*job.input, source, s.request))
        return false;
    s.expanded_size = source.expanded_size;
    const uint64_t pixels = uint64_t(s.request.width) * s.request.height;
    s.texels = static_cast<unsigned char*>(allocate_or_null(s.expanded_size));
    s.current = static_cast<unsigned char*>(allocate_or_null(pixels));
    s.pixel_class = static_cast<unsigned char*>(allocate_or_null(pixels));
    s.next_class = static_cast<unsigned char*>(allocate_or_null(pixels));
    s.shown = static_cast<unsigned char*>(allocate_or_null(pixels * 4));
    if (s.texels == nullptr || s.current == nullptr || s.pixel_class == nullptr || s.next_class == nullptr ||
        s.shown == nullptr ||
        rle_expand(s.request.stored, s.request.stored_size, s.texels, s.expanded_size))
        return false;
    std::memset(s.classes.of, 0, sizeof s.classes.of);
    std::memset(s.pixel_class, 0, pixels);
    const unsigned bits = s.request.format.bits_per_texel;
    // Stored rows are `row_width` texels wide, while `current` is packed at the image's own width,
    // so the two are indexed differently.
    const uint32_t row_width = padded_width(s.request.width);
    for (uint32_t y = 0; y < s.request.height; ++y)
        for (uint32_t x = 0; x < s.request.width; ++x)
            s.current[uint64_t(y) * s.request.width + x] =
                static_cast<unsigned char>(texel_at(s.texels, place_of_texel(x, y, row_width, bits), bits));
    return true;
}

void release_state(texture_state& s)
{
    // The state starts zeroed, so this also serves after load_texture stopped halfway: buffers not
    // yet allocated are null, which free accepts.
    release_image_request(s.request);
    std::free(s.texels);
    std::free(s.edited);
    std::free(s.current);
    std::free(s.pixel_class);
    std::free(s.next_class);
    std::free(s.shown);
}

// The image file as RGBA of the texture's size; null after a failure.
unsigned char* read_image(pack_image& image, const texture_state& s)
{
    FILE* file = open_input_file(image.path);
    if (file == nullptr) {
        fail_image(image, "cannot be read");
        return nullptr;
    }
    decoded_rgba png{};
    const png_read_status status = read_png_rgba(file, uint64_t(s.request.width) * s.request.height, png);
    std::fclose(file);
    // The pixel count alone cannot tell 16x16 from 32x8, so both sides are compared as well.
    const bool sized = png.width == s.request.width && png.height == s.request.height;
    if (status == png_read_status::damaged)
        fail_image(image, "not a PNG image that can be read: %s", png.message);
    else if (status == png_read_status::inexact)
        fail_image(image, "16-bit samples that are no 8-bit value; save it with 8 bits per sample");
    else if (status == png_read_status::no_memory)
        fail_image(image, "not enough memory to read it");
    else if (status == png_read_status::too_large || !sized)
        fail_image(image, "is %ux%u, but the texture is %ux%u", png.width, png.height, s.request.width,
                   s.request.height);
    if (image.failed) {
        std::free(png.pixels);
        return nullptr;
    }
    return png.pixels;
}

// The image agrees with the changed ones before it: what they agree on
// now holds it too.
void take_classes(pack_image& image, texture_state& s)
{
    s.classes = s.next_classes;
    // The old buffer becomes the scratch space for the next image, so nothing is copied.
    std::swap(s.pixel_class, s.next_class);
    if (s.first_changed == nullptr)
        s.first_changed = &image;
    image.changed = true;
}

void match_image(pack_image& image, texture_state& s, const unsigned char* rgba, bool nearest)
{
    const texel_format format = s.request.format;
    palette_table colours;
    texel_colours(format, s.request.palette_entries, colours);
    // The number of texel values follows from the depth: 16 for 4 bits, 256 for 8.
    const match_request r{rgba,      s.request.width, s.request.height, &colours,      1u << format.bits_per_texel,
                          s.current, nearest,         &s.classes,       s.pixel_class};
    const match_result m = match_texels(r, s.next_classes, s.next_class);
    // Pixels without a colour are reported before any disagreement, so an image gets one message,
    // and only one with neither problem is taken.
    if (m.misses != 0 && format.indexed) {
        fail_image(image, "%llu pixel%s no colour of palette %d, the first at x %u, y %u (--nearest takes the nearest)",
                   static_cast<unsigned long long>(m.misses), m.misses == 1 ? " is" : "s are", image.change.palette,
                   m.first_x, m.first_y);
    } else if (m.misses != 0) {
        fail_image(image, "%llu pixel%s none of the 16 grey levels, the first at x %u, y %u (--nearest takes the nearest)",
                   static_cast<unsigned long long>(m.misses), m.misses == 1 ? " is" : "s are", m.first_x, m.first_y);
    } else if (m.disagrees) {
        fail_image(image, "shows texture %d with other texels than %s (first at x %u, y %u)", image.change.texture,
                   s.first_changed->path, m.disagree_x, m.disagree_y);
    } else {
        take_classes(image, s);
    }
}

// Each frame may show the texture under a palette of its own.
bool read_frame_palette(pack_image& image, texture_state& s)
{
    if (!s.request.format.indexed)
        return true;
    uint32_t offset = no_palette;
    // A palette of -1 skips the directory and leaves `offset` at no_palette. The slot read returns
    // true on success but the entries read returns a fault, hence the negation.
    const bool read =
        (image.change.palette == -1 ||
         read_directory_slot(s.input->stream, s.input->directory, image.change.palette, offset)) &&
        !read_palette_entries(*s.input, offset, s.request.format.bits_per_texel, s.request.palette_entries);
    if (!read)
        fail_image(image, "its palette cannot be read");
    return read;
}

void compare_image(pack_image& image, texture_state& s, bool nearest)
{
    // Must come first: both the rendering and the matching below use the entries it loads.
    if (!read_frame_palette(image, s))
        return;
    unsigned char* rgba = read_image(image, s);
    if (rgba == nullptr)
        return;
    // These stay the texels of the input until all images are compared, so an earlier edit never
    // alters what a later image is measured against.
    const unsigned char* at = s.texels;
    if (!render_rgba(s.request, texel_source_over(at), s.shown)) {
        fail_image(image, "not enough memory to compare it");
    } else if (std::memcmp(rgba, s.shown, uint64_t(s.request.width) * s.request.height * 4) != 0) {
        match_image(image, s, rgba, nearest);
    }
    std::free(rgba);
}

// The texels every changed image asks for, coded again, and checked to
// expand back to themselves.
bool code_again(texture_state& s, pack_texture& result)
{
    const uint64_t pixels = uint64_t(s.request.width) * s.request.height;
    s.edited = static_cast<unsigned char*>(allocate_or_null(s.expanded_size));
    result.stored = static_cast<unsigned char*>(allocate_or_null(rle_encode_bound(s.expanded_size)));
    if (s.edited == nullptr || result.stored == nullptr)
        return false;
    // By now no image is left to match, so `next_class` is free to receive the final texel values.
    resolve_texels(s.classes, s.pixel_class, s.current, pixels, s.next_class);
    // Texels outside the shown width and height, such as row padding, are not visited by the loop
    // below and keep their stored values through this copy.
    std::memcpy(s.edited, s.texels, s.expanded_size);
    const unsigned bits = s.request.format.bits_per_texel;
    const uint32_t row_width = padded_width(s.request.width);
    for (uint32_t y = 0; y < s.request.height; ++y)
        for (uint32_t x = 0; x < s.request.width; ++x)
            put_texel(s.edited, place_of_texel(x, y, row_width, bits), bits,
                      s.next_class[uint64_t(y) * s.request.width + x]);
    if (!rle_encode(s.edited, s.expanded_size, result.stored, result.stored_size))
        return false;
    // The new texels move to `texels` as the reference, and `edited` is cleared so that leftover
    // bytes cannot make a short expansion look right.
    std::memcpy(s.texels, s.edited, s.expanded_size);
    std::memset(s.edited, 0, s.expanded_size);
    return !rle_expand(result.stored, result.stored_size, s.edited, s.expanded_size) &&
           std::memcmp(s.edited, s.texels, s.expanded_size) == 0;
}

}  // namespace

// Needs at least one image, all of the same texture. It writes only to those images and its own
// state, which lets several threads run it on different textures, each with its own input stream.
// The caller frees `stored`.
pack_texture pack_one_texture(const pack_texture_job& job)
{
    pack_texture result{};
    texture_state s{};
    s.input = job.input;
    if (!load_texture(job, s)) {
        fail_image(*job.images[0], "not enough memory to read its texture");
        result.failed = true;
        release_state(s);
        return result;
    }
    result.expanded_size = s.expanded_size;
    // Goes on after a failure, so that every bad image of the texture gets its own message in one
    // run.
    for (size_t i = 0; i < job.image_count; ++i) {
        compare_image(*job.images[i], s, job.nearest);
        result.failed = result.failed || job.images[i]->failed;
        result.changed_images += job.images[i]->changed ? 1 : 0;
    }
    if (!result.failed && s.first_changed != nullptr && !code_again(s, result)) {
        fail_image(*s.first_changed, "not enough memory to code its texture again");
        result.failed = true;
    }
    // A null `stored` is how the container writer knows to leave a record alone, so bytes from a
    // failed coding must not remain.
    if (result.failed) {
        std::free(result.stored);
        result.stored = nullptr;
    }
    release_state(s);
    return result;
}
