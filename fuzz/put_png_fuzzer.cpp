// mirabon_edit_put_png on arbitrary PNGs, with libpng as the oracle: a
// PNG that libpng decodes, strictly (every CRC counted), to the texture's
// size and to colours of the texture's palette must be taken, and the
// written container must then show exactly its pixels (a fully transparent
// pixel as any fully transparent one); any other must be refused, with one
// line of words, and the container written unchanged. An indexed PNG is
// held to the reader's own rules too (png_input.h): it is refused when
// interlaced, when its last PLTE is not a multiple of 3 bytes or holds
// over 256 entries, when its last tRNS is longer than its PLTE, or when a
// pixel's index has no PLTE entry.
//
// With MIRABON_EDIT_NEAREST any PNG libpng decodes to the texture's size
// (within the reader's rules) must be taken, and a pixel that is no entry
// must show one of the entries nearest to it. With
// MIRABON_EDIT_KEEP_INDICES a pixel that shows what its frame showed keeps
// its texel, whichever entry of that colour an indexed PNG gives it.
//
// Input: byte 0 bit 0 the set (0: the 8-bit texture, 1: the 4-bit one),
// bit 1 MIRABON_EDIT_NEAREST, bit 2 MIRABON_EDIT_KEEP_INDICES; the rest is
// the PNG.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_bytes.h"
#include "mirabon.h"
#include "put_png_container.h"

namespace {

const char target[] = "put_png_fuzzer";

[[noreturn]] void finding(const char* what)
{
    fuzz_finding(target, what);
}

struct rgba {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<unsigned char> pixels;
};

// ---- The oracle's decoding.

struct source {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void read_source(png_structp png, png_bytep out, png_size_t count)
{
    auto* s = static_cast<source*>(png_get_io_ptr(png));
    if (count > s->size - s->at)
        png_error(png, "ends early");
    std::memcpy(out, s->data + s->at, count);
    s->at += count;
}

void quiet_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void quiet_warning(png_structp, png_const_charp)
{
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The indexed reader's rules on its chunks: the last PLTE and tRNS as the
// chunks stand up to IEND.
bool indexed_chunks_fit(const uint8_t* data, size_t size)
{
    uint64_t plte = 0;
    uint64_t trns = 0;
    for (uint64_t at = 8; at + 12 <= size;) {
        const uint64_t length = be32(data + at);
        if (length > 0x7FFFFFFFu || length + 12 > size - at)
            return false;
        const uint8_t* tag = data + at + 4;
        if (std::memcmp(tag, "PLTE", 4) == 0)
            plte = length;
        else if (std::memcmp(tag, "tRNS", 4) == 0)
            trns = length;
        else if (std::memcmp(tag, "IEND", 4) == 0)
            break;
        at += 12 + length;
    }
    return plte % 3 == 0 && plte <= 768 && trns <= plte / 3;
}

// The pixels libpng gives as 8-bit RGBA, or false: refused by libpng,
// another size than `width` x `height`, 16-bit samples that are no 8-bit
// value, or an indexed PNG outside the reader's rules. Chunks that change
// no pixel are not read, as pack's reader reads none of them.
bool decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height, rgba& out)
{
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0)
        return false;
    source s{data, size, 8};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Set before setjmp and never changed after it, so it is whole after
    // the jump and frees whatever the rows took.
    struct buffers {
        std::vector<unsigned char> rows;
        std::vector<png_bytep> pointers;
    };
    buffers* const held = new buffers;
    bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &s, read_source);
        png_set_sig_bytes(png, 8);
        png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
        static const png_byte unused[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                         "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unused, int(sizeof unused / 5));
        png_read_info(png, info);
        const int colour = png_get_color_type(png, info);
        const bool indexed = colour == PNG_COLOR_TYPE_PALETTE;
        const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
        if (png_get_image_width(png, info) == width && png_get_image_height(png, info) == height &&
            !(indexed && (interlaced || !indexed_chunks_fit(data, size)))) {
            png_colorp plte = nullptr;
            int entries = 0;
            png_bytep alpha = nullptr;
            int alphas = 0;
            if (indexed) {
                png_get_PLTE(png, info, &plte, &entries);
                png_get_tRNS(png, info, &alpha, &alphas, nullptr);
                png_set_packing(png);
            } else {
                png_set_expand(png);
                if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
                    png_set_gray_to_rgb(png);
                if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
                    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
                png_set_interlace_handling(png);
            }
            png_read_update_info(png, info);
            const size_t row_bytes = png_get_rowbytes(png, info);
            held->rows.resize(row_bytes * height);
            held->pointers.resize(height);
            std::vector<png_bytep>& pointers = held->pointers;
            for (uint32_t y = 0; y < height; ++y)
                pointers[y] = held->rows.data() + y * row_bytes;
            png_read_image(png, pointers.data());
            png_read_end(png, nullptr);
            const bool sixteen = png_get_bit_depth(png, info) == 16;
            out = rgba{width, height, std::vector<unsigned char>(size_t(width) * height * 4)};
            ok = true;
            for (uint32_t y = 0; ok && y < height; ++y)
                for (uint32_t x = 0; ok && x < width; ++x) {
                    unsigned char* pixel = &out.pixels[4 * (size_t(y) * width + x)];
                    const unsigned char* row = pointers[y];
                    if (indexed) {
                        const int index = row[x];
                        ok = plte != nullptr && index < entries;
                        if (ok) {
                            pixel[0] = plte[index].red;
                            pixel[1] = plte[index].green;
                            pixel[2] = plte[index].blue;
                            pixel[3] = alpha != nullptr && index < alphas ? alpha[index] : 255;
                        }
                    } else {
                        for (int c = 0; ok && c < 4; ++c) {
                            if (sixteen) {
                                const unsigned v = unsigned(row[8 * x + 2 * c]) << 8 | row[8 * x + 2 * c + 1];
                                ok = v % 257 == 0;
                                pixel[c] = (unsigned char)(v / 257);
                            } else {
                                pixel[c] = row[4 * x + c];
                            }
                        }
                    }
                }
        }
    } else {
        ok = false;
    }
    delete held;
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

// ---- The library's side.

struct opened {
    mirabon_container* c = nullptr;
    explicit opened(const gfof::bytes& data)
    {
        c = mirabon_create();
        if (c == nullptr || mirabon_open_memory(c, data.data(), data.size(), 3) != MIRABON_OK)
            finding("the container cannot be opened");
    }
    ~opened() { mirabon_destroy(c); }
};

bool same_pixel(const unsigned char* a, const unsigned char* b)
{
    return (a[3] == 0 && b[3] == 0) || std::memcmp(a, b, 4) == 0;
}

// The squared distance over R, G, B and A that NEAREST minimises, the
// oracle's own rather than the library's.
unsigned distance(const unsigned char* a, const unsigned char* b)
{
    unsigned sum = 0;
    for (int c = 0; c < 4; ++c) {
        const int d = int(a[c]) - int(b[c]);
        sum += unsigned(d * d);
    }
    return sum;
}

// The frame's texels (or its colours) as the container shows them.
std::vector<unsigned char> frame_of(const opened& o, int set, size_t bytes, bool indices)
{
    std::vector<unsigned char> out(bytes);
    const mirabon_status s = indices ? mirabon_render_indices(o.c, set, 0, out.data(), out.size())
                                     : mirabon_render_rgba(o.c, set, 0, out.data(), out.size());
    if (s != MIRABON_OK)
        finding("a frame cannot be rendered");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const gfof::bytes container = put_png_container::build();
    const int set = data[0] & 1;
    const bool nearest = (data[0] & 2) != 0;
    const bool keep = (data[0] & 4) != 0;
    const unsigned flags = (nearest ? MIRABON_EDIT_NEAREST : 0u) | (keep ? MIRABON_EDIT_KEEP_INDICES : 0u);
    opened o(container);
    mirabon_texture_info info{};
    info.size = sizeof info;
    if (mirabon_get_texture_info(o.c, set, &info) != MIRABON_OK)
        finding("the texture cannot be read");
    unsigned char palette[256][4];
    size_t entries = 0;
    if (mirabon_get_palette_rgba(o.c, set, 0, &palette[0][0], sizeof palette, &entries) != MIRABON_OK)
        finding("the palette cannot be read");
    bool any_clear = false;
    for (size_t e = 0; e < entries; ++e)
        any_clear = any_clear || palette[e][3] == 0;

    rgba png;
    bool expected = decode(data + 1, size - 1, info.width, info.height, png);
    // Per pixel: an entry's colour (or clear where the palette has a clear
    // entry), else only NEAREST takes it.
    std::vector<bool> listed(png.pixels.size() / 4);
    for (size_t i = 0; expected && i < png.pixels.size(); i += 4) {
        bool is = png.pixels[i + 3] == 0 && any_clear;
        for (size_t e = 0; !is && e < entries; ++e)
            is = std::memcmp(palette[e], &png.pixels[i], 4) == 0;
        listed[i / 4] = is;
        expected = is || nearest;
    }

    mirabon_edit* edit = nullptr;
    if (mirabon_edit_begin(o.c, &edit) != MIRABON_OK)
        finding("no edit can begin");
    const mirabon_status status = mirabon_edit_put_png(edit, set, 0, data + 1, size - 1, flags);
    const char* message = mirabon_edit_message(edit);
    if (status == MIRABON_OK && !expected)
        finding("a PNG libpng does not decode to the texture's colours was taken");
    if (status != MIRABON_OK && expected) {
        std::fprintf(stderr, "%s: %s", target, message);
        finding("a PNG libpng decodes to the texture's colours was refused");
    }
    if (status != MIRABON_OK && status != MIRABON_ERROR_EDIT && status != MIRABON_ERROR_NO_MEMORY)
        finding("a refusal with another status than an edit's");
    if (status != MIRABON_OK) {
        const char* end = std::strchr(message, '\n');
        if (end == nullptr || end[1] != '\0' || end == message)
            finding("a refusal that is not one line of words");
    }
    unsigned char* written = nullptr;
    size_t written_size = 0;
    if (mirabon_edit_write_memory(edit, &written, &written_size) != MIRABON_OK)
        finding("the edit cannot be written");
    mirabon_edit_free(edit);
    const gfof::bytes after(written, written + written_size);
    mirabon_free(written);
    if (status != MIRABON_OK) {
        if (after != container)
            finding("a refused PNG changed the container");
        return 0;
    }
    opened again(after);
    const size_t pixels = size_t(info.width) * info.height;
    const std::vector<unsigned char> shown = frame_of(again, set, pixels * 4, false);
    for (size_t i = 0; i < shown.size(); i += 4) {
        if (listed[i / 4]) {
            if (!same_pixel(&shown[i], &png.pixels[i]))
                finding("the edited texture does not show the PNG's pixels");
            continue;
        }
        unsigned best = ~0u;
        for (size_t e = 0; e < entries; ++e) {
            const unsigned d = distance(palette[e], &png.pixels[i]);
            best = d < best ? d : best;
        }
        if (distance(&shown[i], &png.pixels[i]) != best)
            finding("a pixel no entry holds shows no entry nearest to it");
    }
    if (keep) {
        const std::vector<unsigned char> was_shown = frame_of(o, set, pixels * 4, false);
        const std::vector<unsigned char> was = frame_of(o, set, pixels, true);
        const std::vector<unsigned char> now = frame_of(again, set, pixels, true);
        for (size_t i = 0; i < pixels; ++i)
            if (std::memcmp(&was_shown[4 * i], &png.pixels[4 * i], 4) == 0 && now[i] != was[i])
                finding("with KEEP_INDICES a pixel that shows what its frame showed lost its texel");
    }
    return 0;
}
