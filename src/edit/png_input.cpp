/*
 * Turns a PNG held in memory into palette indices or RGBA pixels, or into a status saying why not.
 * The chunk lengths are walked first without inflating anything, so a file of the wrong size, or a
 * palette image with bad chunk lengths, is turned away early. Palette images then go through
 * libpng here, with callbacks that read from the buffer and jump out on an error; other images go
 * through the shared RGBA decoder over a memory stream. All paths fill the same png_input, whose
 * pixel buffer passes to the caller on success and is given back with release_png_input.
 */
#include "edit/png_input.h"

#include <png.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/memory.h"
#include "common/memory_stream.h"
#include "common/messages.h"
#include "image/png_decoder.h"

namespace {

constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The attribute has the compiler check the arguments against the format. A text too long for the
// message field is cut to fit, and a later call replaces an earlier one's words.
void say(png_input& image, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(png_input& image, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(image.message, sizeof image.message, format, args);
    va_end(args);
}

// What the chunk walk found before libpng reads the image.
struct chunk_facts {
    // Set only by an IHDR of exactly 13 bytes; until then the colour type, interlace and size hold
    // nothing from the file.
    bool header;
    uint8_t colour_type;
    uint8_t interlace;
    uint64_t plte_length;
    uint64_t trns_length;
};

// The chunks' lengths and order, as far as the bytes go; libpng checks the
// rest (CRCs included) as it reads.
bool walk_chunks(const unsigned char* data, size_t size, png_input& image, chunk_facts& facts)
{
    // Zeroed lengths let a file without PLTE and tRNS pass check_indexed; the missing PLTE is
    // refused later, while libpng reads.
    facts = chunk_facts{};
    uint64_t at = 8;
    while (at + 8 <= size) {
        const uint64_t length = read_u32_be(data + at);
        const unsigned char* tag = data + at + 4;
        // A chunk takes 12 bytes besides its data: length, tag and CRC. With 30 bytes left, a
        // length of 18 fits and 19 does not. The sum is 64-bit, so it cannot wrap, and passing
        // this test keeps `at` from running beyond `size`.
        if (length > 0x7FFFFFFFu || length + 12 > size - at) {
            char shown[4 * 4 + 1];
            printable_bytes(tag, 4, shown);
            say(image, "not a PNG image that can be read: it ends inside its %s chunk", shown);
            return false;
        }
        const unsigned char* body = data + at + 8;
        if (std::memcmp(tag, "IHDR", 4) == 0 && length == 13) {
            facts.header = true;
            image.width = read_u32_be(body);
            image.height = read_u32_be(body + 4);
            facts.colour_type = body[9];
            facts.interlace = body[12];
        } else if (std::memcmp(tag, "PLTE", 4) == 0) {
            facts.plte_length = length;
        } else if (std::memcmp(tag, "tRNS", 4) == 0) {
            facts.trns_length = length;
        } else if (std::memcmp(tag, "IEND", 4) == 0) {
            // Bytes after IEND are not looked at. Without an IHDR this is false with no message
            // set, and read_png_input leaves the file to the RGBA reader.
            return facts.header;
        }
        at += 12 + length;
    }
    say(image, "not a PNG image that can be read: it ends before its IEND chunk");
    return false;
}

// The indexed PNG's own faults, before a row is read.
bool check_indexed(const chunk_facts& facts, png_input& image)
{
    // Testing for whole entries first makes the divisions by 3 below exact. 770 bytes fail here;
    // 771 pass, but are 257 entries and fail the next test.
    if (facts.plte_length % 3 != 0) {
        say(image, "its PLTE chunk is %llu bytes, not a multiple of 3", static_cast<unsigned long long>(facts.plte_length));
        return false;
    }
    if (facts.plte_length > 3 * 256) {
        say(image, "its PLTE chunk holds %llu entries, more than 256",
            static_cast<unsigned long long>(facts.plte_length / 3));
        return false;
    }
    if (facts.trns_length > facts.plte_length / 3) {
        say(image, "its tRNS chunk holds %llu entries, more than its PLTE's %llu",
            static_cast<unsigned long long>(facts.trns_length), static_cast<unsigned long long>(facts.plte_length / 3));
        return false;
    }
    if (facts.interlace != 0) {
        say(image, "is interlaced; save it without interlacing");
        return false;
    }
    return true;
}

// Given to libpng both as its error pointer and as its read pointer, so the callbacks reach the
// bytes and the message through one object. It must outlive the png struct.
struct memory_reader {
    const unsigned char* data;
    size_t size;
    size_t at;
    png_input* image;
    // Here, where libpng's error jump cannot leave a stale copy of it in a
    // register (a local changed after setjmp is not to be read after the
    // jump), so the rows are freed whatever libpng refused.
    png_bytep* rows;
};

// libpng does not allow its error handler to return. The jump lands at the setjmp in read_indexed,
// so the reason has to be stored before it.
void on_error(png_structp png, png_const_charp message)
{
    auto* r = static_cast<memory_reader*>(png_get_error_ptr(png));
    say(*r->image, "not a PNG image that can be read: %s", message);
    png_longjmp(png, 1);
}

// Empty on purpose: libpng's default would print the warning to stderr, and a warning does not
// stop the read.
void on_warning(png_structp, png_const_charp)
{
}

// Compares with what is left instead of adding to `at`, which could overflow. png_error does not
// return, so the copy runs only when all the bytes are there.
void read_memory(png_structp png, png_bytep out, png_size_t count)
{
    auto* r = static_cast<memory_reader*>(png_get_io_ptr(png));
    if (count > r->size - r->at)
        png_error(png, "the file ends early");
    std::memcpy(out, r->data + r->at, count);
    r->at += count;
}

// The first pixel whose index the PLTE has no entry for, or false.
bool find_unlisted(const png_input& image, uint64_t& first)
{
    const uint64_t pixels = uint64_t(image.width) * image.height;
    for (uint64_t i = 0; i < pixels; ++i)
        if (image.pixels[i] >= image.entries) {
            first = i;
            return true;
        }
    return false;
}

// Runs under read_indexed's setjmp, and a libpng error leaves it at any call. Whatever it
// allocates must therefore sit in `image.pixels` or `rows`, where the callers can free it after
// the jump.
png_input_status read_indexed_rows(png_structp png, png_infop info, uint32_t width, uint32_t height,
                                   png_input& image, png_bytep*& rows)
{
    png_colorp colours = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &colours, &count) == 0 || count < 1 || count > 256) {
        say(image, "not a PNG image that can be read: it has no PLTE chunk");
        return png_input_status::damaged;
    }
    image.entries = unsigned(count);
    for (int e = 0; e < 256; ++e) {
        const bool listed = e < count;
        image.palette[e][0] = listed ? colours[e].red : 0;
        image.palette[e][1] = listed ? colours[e].green : 0;
        image.palette[e][2] = listed ? colours[e].blue : 0;
        image.palette[e][3] = 255;
    }
    png_bytep alpha = nullptr;
    int alphas = 0;
    // tRNS may be shorter than the palette: with 4 entries and 2 alphas, entries 2 and 3 keep the
    // 255 set above.
    if (png_get_tRNS(png, info, &alpha, &alphas, nullptr) != 0 && alpha != nullptr)
        for (int e = 0; e < alphas && e < count; ++e)
            image.palette[e][3] = alpha[e];
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    if (image.width != width || image.height != height)
        return png_input_status::other_size;
    const uint64_t pixels = uint64_t(image.width) * image.height;
    // Spreads 1, 2 and 4-bit indices to a byte each without scaling them, so a row fills exactly
    // `width` bytes. It must come before png_read_update_info, which puts it into effect.
    png_set_packing(png);
    png_read_update_info(png, info);
    image.pixels = static_cast<unsigned char*>(allocate_or_null(pixels));
    rows = static_cast<png_bytep*>(allocate_or_null(uint64_t(image.height) * sizeof(png_bytep)));
    if (image.pixels == nullptr || rows == nullptr)
        return png_input_status::no_memory;
    for (uint32_t y = 0; y < image.height; ++y)
        rows[y] = image.pixels + uint64_t(y) * image.width;
    png_read_image(png, rows);
    // Reads on through IEND, so the chunks after the image data have their CRCs checked too.
    png_read_end(png, nullptr);
    uint64_t first = 0;
    // An index can fit its bit depth and still lie past the palette: 4-bit pixels go up to 15 even
    // when the PLTE has 5 entries. For a width of 16, pixel 37 is reported as x 5, y 2.
    if (find_unlisted(image, first)) {
        say(image, "the pixel at x %u, y %u has index %u, but its PLTE has %u entr%s", unsigned(first % image.width),
            unsigned(first / image.width), image.pixels[first], image.entries, image.entries == 1 ? "y" : "ies");
        return png_input_status::damaged;
    }
    return png_input_status::read;
}

png_input_status read_indexed(const unsigned char* data, size_t size, uint32_t width, uint32_t height,
                              png_input& image)
{
    // Starts at 8 because the signature has already been compared; png_set_sig_bytes below tells
    // libpng the same, and the two must agree.
    memory_reader r{data, size, 8, &image, nullptr};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    png_input_status status = png_input_status::no_memory;
    if (info != nullptr) {
        // Returns 0 when first called and non-zero after on_error's jump. That branch sets
        // `status` anew, since a local changed after setjmp cannot be relied on there.
        if (setjmp(png_jmpbuf(png))) {
            status = png_input_status::damaged;
        } else {
            png_set_read_fn(png, &r, read_memory);
            png_set_sig_bytes(png, 8);
            // Every chunk's CRC counts, an unknown ancillary one's too.
            png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
            png_read_info(png, info);
            status = read_indexed_rows(png, info, width, height, image, r.rows);
        }
    }
    // Both the normal path and the jump arrive here. The rows are only pointers into
    // `image.pixels`, so they go while the pixels stay.
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    std::free(r.rows);
    return status;
}

png_input_status read_rgba(const unsigned char* data, size_t size, uint32_t width, uint32_t height, png_input& image)
{
    FILE* stream = open_memory_stream(data, size);
    if (stream == nullptr)
        return png_input_status::no_memory;
    decoded_rgba png{};
    // The decoder is told only a pixel count. Asked for 64 x 32, a 32 x 64 image has the same 2048
    // pixels, so both sides are compared below.
    const png_read_status status = read_png_rgba(stream, uint64_t(width) * height, png);
    std::fclose(stream);
    image.width = png.width;
    image.height = png.height;
    image.pixels = png.pixels;
    const bool other = png.width != width || png.height != height;
    // Other statuses keep their own reason even when the size differs, as a damaged file may have
    // left it at 0 x 0.
    if (other && (status == png_read_status::read || status == png_read_status::too_large)) {
        std::free(image.pixels);
        image.pixels = nullptr;
        return png_input_status::other_size;
    }
    switch (status) {
    case png_read_status::read: return png_input_status::read;
    case png_read_status::cannot_open:
    case png_read_status::damaged: say(image, "not a PNG image that can be read: %s", png.message); return png_input_status::damaged;
    case png_read_status::inexact: return png_input_status::inexact;
    case png_read_status::too_large: return png_input_status::other_size;
    case png_read_status::no_memory: return png_input_status::no_memory;
    }
    return png_input_status::damaged;
}

}  // namespace

png_input_status read_png_input(const void* data, size_t size, uint32_t width, uint32_t height, png_input& image)
{
    // Overwrites the pixel pointer without freeing it, so an image that still holds pixels must be
    // released before it is passed in again.
    image = png_input{};
    const auto* bytes = static_cast<const unsigned char*>(data);
    chunk_facts facts{};
    const bool png = bytes != nullptr && size >= 8 && std::memcmp(bytes, signature, 8) == 0;
    const bool walked = png && walk_chunks(bytes, size, image, facts);
    // The size first, whatever else the file holds: nothing of another
    // size is inflated. Each reader asks again of the header libpng reads.
    if (walked && facts.header && (image.width != width || image.height != height)) {
        image.indexed = facts.colour_type == PNG_COLOR_TYPE_PALETTE;
        return png_input_status::other_size;
    }
    // Only an indexed PNG is held to its chunks: any other is read as it
    // always was.
    if (!facts.header || facts.colour_type != PNG_COLOR_TYPE_PALETTE) {
        // Drops the size and message the walk may have left, so the result is the RGBA reader's
        // alone.
        image = png_input{};
        return read_rgba(bytes, bytes != nullptr ? size : 0, width, height, image);
    }
    image.indexed = true;
    // A walk that failed has already written its message; check_indexed is then not run and cannot
    // replace it.
    if (!walked || !check_indexed(facts, image))
        return png_input_status::damaged;
    png_input_status status = read_indexed(bytes, size, width, height, image);
    // Covers libpng's jump as well, which can come after the pixels were allocated.
    if (status != png_input_status::read) {
        std::free(image.pixels);
        image.pixels = nullptr;
    }
    return status;
}

// The null pointer left behind makes a second call harmless, as it is for an image that was
// refused.
void release_png_input(png_input& image)
{
    std::free(image.pixels);
    image.pixels = nullptr;
}
