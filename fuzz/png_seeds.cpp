/*
 * Builds small PNG files in memory with libpng, both as a set of named fuzzing seeds and from a
 * caller's RGBA pixels. Both public functions describe the image as a shape and hand it to
 * encode(), which packs the rows, sets the header and optional chunks, and collects libpng's
 * output through append(). make_png_seeds() encodes its table first, then derives broken files by
 * cutting finished ones, so the later steps depend on names and byte layouts from the earlier
 * ones.
 */
#include "png_seeds.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace seeds {
namespace {

// The table in make_png_seeds() and encode_rgba8() fill this by position, so a new field or
// another order must be matched in both.
struct shape {
    const char* name;
    int colour;
    int depth;
    bool interlaced;
    bool transparency;  // a tRNS chunk
    bool extras;        // the ancillary chunks editors add on a re-save
    bool inexact;       // 16-bit samples that are no 8-bit value
};

void append(png_structp png, png_bytep data, png_size_t size)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// Passing null instead would select libpng's stdio flush, which takes the io pointer for a FILE,
// while here it is a vector.
void flush(png_structp) {}

int channels(int colour)
{
    switch (colour) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette indices
    }
}

// A sample at (x, y, c), `depth` bits wide, packed as PNG packs them.
unsigned sample(uint32_t x, uint32_t y, int c, int depth, bool inexact)
{
    const unsigned most = (1u << depth) - 1;
    unsigned v = (x * 53 + y * 29 + unsigned(c) * 71) & 0xFF;
    if (depth < 8)
        return v % (most + 1);
    if (depth == 8)
        return v;
    // Times 257 puts the same byte in both halves, the exact 16-bit form of an 8-bit value: 53
    // becomes 13621 (0x3535). Adding 1 breaks that in column 1 only. In the 7 by 5 seeds v there
    // is at most 253, so the sum stays within 16 bits.
    return inexact && x == 1 ? v * 257 + 1 : v * 257;
}

// The image's rows as PNG packs them: `given`'s samples (8-bit, rows top
// to bottom) when set, else sample()'s.
std::vector<uint8_t> packed_rows(const shape& s, uint32_t width, uint32_t height, size_t row_bytes,
                                 const std::vector<uint8_t>* given)
{
    const int n = channels(s.colour);
    std::vector<uint8_t> pixels(row_bytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels.data() + y * row_bytes;
        size_t bit = 0;
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < n; ++c) {
                const unsigned v = given != nullptr ? (*given)[(size_t(y) * width + x) * size_t(n) + size_t(c)]
                                                    : sample(x, y, c, s.depth, s.inexact);
                if (s.depth == 16) {
                    row[bit / 8] = uint8_t(v >> 8);
                    row[bit / 8 + 1] = uint8_t(v);
                } else {
                    // Samples fill a byte from its high bits down: at depth 2 the shifts run 6, 4,
                    // 2, 0. The OR needs the buffer to start zeroed, and no sample straddles two
                    // bytes because depths 1, 2, 4 and 8 all divide 8.
                    row[bit / 8] |= uint8_t(v << (8 - s.depth - bit % 8));
                }
                bit += unsigned(s.depth);
            }
    }
    return pixels;
}

bool encode(const shape& s, uint32_t width, uint32_t height, std::vector<uint8_t>& out,
            const std::vector<uint8_t>* given = nullptr)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Rounded up to whole bytes, since each PNG row starts on a new one: 7 pixels at 2 bits are 14
    // bits, so 2 bytes.
    const size_t row_bytes = (size_t(width) * channels(s.colour) * s.depth + 7) / 8;
    std::vector<uint8_t> pixels = packed_rows(s, width, height, row_bytes, given);
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = pixels.data() + y * row_bytes;
    bool ok = info != nullptr;
    // A libpng error during the calls below jumps back here with a nonzero value. The vectors are
    // built above this point so that the jump skips no destructor; one declared in the branch
    // below could leak. After a failure `out` may already hold the start of a PNG.
    if (ok && setjmp(png_jmpbuf(png))) {
        ok = false;
    } else if (ok) {
        png_set_write_fn(png, &out, append, flush);
        png_set_IHDR(png, info, width, height, s.depth, s.colour,
                     s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_color palette[256];
        png_byte alphas[256];
        for (int i = 0; i < 256; ++i) {
            palette[i] = png_color{png_byte(i), png_byte(255 - i), png_byte(i * 7)};
            alphas[i] = png_byte(i % 3 == 0 ? 0 : i % 3 == 1 ? 128 : 255);
        }
        if (s.colour == PNG_COLOR_TYPE_PALETTE)
            png_set_PLTE(png, info, palette, 1 << s.depth);
        if (s.transparency) {
            png_color_16 key{};
            key.gray = key.red = key.green = key.blue = png_uint_16(s.depth == 16 ? 257 : 1);
            // An indexed image takes one alpha per palette entry and ignores the key; gray and RGB
            // take the key colour and a count of 0.
            png_set_tRNS(png, info, alphas, s.colour == PNG_COLOR_TYPE_PALETTE ? 1 << s.depth : 0, &key);
        }
        if (s.extras) {
            png_set_gAMA(png, info, 1 / 2.2);
            png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
            png_color_16 background{};
            png_set_bKGD(png, info, &background);
            png_text text{};
            text.compression = PNG_TEXT_COMPRESSION_NONE;
            text.key = const_cast<char*>("Software");
            text.text = const_cast<char*>("an editor");
            png_set_text(png, info, &text, 1);
            png_time when{2027, 1, 1, 0, 0, 0};
            png_set_tIME(png, info, &when);
        }
        png_write_info(png, info);
        // Takes whole rows even for Adam7, as libpng runs the interlace passes itself.
        png_write_image(png, rows.data());
        png_write_end(png, info);
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return ok;
}

}  // namespace

bool encode_rgba8(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out)
{
    // packed_rows() indexes the samples unchecked, so the size must match exactly. A zero width or
    // height with no samples gets past this, and libpng then refuses the header.
    if (rgba.size() != size_t(width) * height * 4)
        return false;
    const shape s{"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, false, false};
    return encode(s, width, height, out, &rgba);
}

std::vector<named_bytes> make_png_seeds()
{
    const int gray = PNG_COLOR_TYPE_GRAY, ga = PNG_COLOR_TYPE_GRAY_ALPHA, rgb = PNG_COLOR_TYPE_RGB,
              rgba = PNG_COLOR_TYPE_RGB_ALPHA, palette = PNG_COLOR_TYPE_PALETTE;
    static const shape shapes[] = {
        {"gray1", gray, 1, false, false, false, false},
        {"gray2", gray, 2, false, false, false, false},
        {"gray4", gray, 4, false, false, false, false},
        {"gray8", gray, 8, false, false, false, false},
        {"gray8_trns", gray, 8, false, true, false, false},
        {"gray16", gray, 16, false, false, false, false},
        {"gray16_inexact", gray, 16, false, false, false, true},
        {"gray_alpha8", ga, 8, false, false, false, false},
        {"gray_alpha16", ga, 16, true, false, false, false},
        {"rgb8", rgb, 8, false, false, true, false},
        {"rgb8_trns", rgb, 8, false, true, false, false},
        {"rgb16", rgb, 16, false, false, false, false},
        {"rgba8", rgba, 8, false, false, false, false},
        {"rgba8_interlaced", rgba, 8, true, false, true, false},
        {"rgba16", rgba, 16, false, false, false, false},
        {"rgba16_inexact", rgba, 16, false, false, false, true},
        {"palette1", palette, 1, false, false, false, false},
        {"palette2", palette, 2, false, true, false, false},
        {"palette4", palette, 4, false, true, true, false},
        {"palette8", palette, 8, false, true, false, false},
        {"palette8_interlaced", palette, 8, true, false, false, false},
    };
    std::vector<named_bytes> out;
    for (const shape& s : shapes) {
        std::vector<uint8_t> bytes;
        // At 7 by 5 all seven Adam7 passes hold pixels, and rows below 8 bits end in padding. A
        // shape that fails to encode is left out silently, along with any seed derived from it
        // below.
        if (encode(s, 7, 5, bytes))
            out.push_back(named_bytes{std::string(s.name) + ".png", bytes});
    }
    // After IHDR, a text chunk whose length claims 1.3 GB, in a file that
    // ends a few bytes on: the reader must fail without asking for it.
    // An indexed PNG cut inside its image data: libpng gives up while the
    // rows are being read, and every allocation must still be given back.
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i].name == "palette8.png") {
            // The 20 bytes are the 12 of IEND, the 4 of the IDAT chunk's CRC and the last 4 of its
            // compressed data.
            std::vector<uint8_t> bytes(out[i].data.begin(), out[i].data.end() - 20);
            out.push_back(named_bytes{"palette8_cut_in_image_data.png", bytes});
            break;
        }
    // The same after an indexed PNG's PLTE, which the edit reads itself.
    const size_t count = out.size();
    // The count is taken beforehand, so seeds appended here are not visited. Entry 0 gives the
    // variant cut after IHDR, palette8.png the one cut after PLTE.
    for (size_t i = 0; i < count; ++i) {
        const bool indexed = out[i].name == "palette8.png";
        if (i != 0 && !indexed)
            continue;
        // This reference dies once push_back below reallocates `out`, so the bytes are copied
        // before that.
        const std::vector<uint8_t>& whole = out[i].data;
        // The signature's 8 bytes and IHDR's 25 make 33; PLTE adds 12 of framing and 768 of
        // colours, 813 in all. This holds only while palette8 has no extras, because gAMA would
        // come before PLTE.
        const size_t plte = indexed ? 33 + 12 + 3 * 256 : 33;
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + long(plte));
        // The big-endian length, 1308632817, is still below PNG's limit of 2^31 - 1, so it is not
        // invalid by its size alone. Only four bytes of chunk data follow the type, and no CRC.
        const uint8_t claim[] = {0x4E, 0x00, 0x26, 0xF1, 'z', 'T', 'X', 't', 'k', 0, 0, 'x'};
        bytes.insert(bytes.end(), claim, claim + sizeof claim);
        out.push_back(named_bytes{std::string(indexed ? "indexed_" : "") + "text_chunk_claims_1300_mb.png", bytes});
    }
    return out;
}

}  // namespace seeds
