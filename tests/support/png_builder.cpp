/*
 * Assembles an indexed PNG in memory from a signature and chunks, each framed by the same helper,
 * in the order the format needs: header, palette, transparency, extra chunks, image data, end. The
 * other two functions go the opposite way, one walking the chunk lengths to locate a tag, the
 * other letting libpng turn a whole file into pixels.
 */
#include "png_builder.h"

#include <png.h>
#include <zlib.h>

#include <cstring>

namespace png_builder {

namespace {

void put_u32(bytes& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

}  // namespace

bytes chunk(const std::string& tag, const bytes& body)
{
    bytes out;
    put_u32(out, uint32_t(body.size()));
    // The CRC covers the tag and the body but not the length, so these two are joined first.
    bytes crc_part(tag.begin(), tag.end());
    crc_part.insert(crc_part.end(), body.begin(), body.end());
    out.insert(out.end(), crc_part.begin(), crc_part.end());
    put_u32(out, uint32_t(crc32(0, crc_part.data(), uInt(crc_part.size()))));
    return out;
}

bytes encode(const indexed_png& png)
{
    bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes header;
    put_u32(header, png.width);
    put_u32(header, png.height);
    header.insert(header.end(), {uint8_t(png.depth), 3, 0, 0, uint8_t(png.interlaced_flag ? 1 : 0)});
    bytes c = chunk("IHDR", header);
    out.insert(out.end(), c.begin(), c.end());
    bytes plte;
    bytes trns;
    // One past the last entry that is not opaque. Alphas 255, 0, 255 give 2, so tRNS holds two
    // bytes and the third entry is opaque by default; with all entries at 255 the chunk is left
    // out.
    size_t last_alpha = 0;
    for (size_t i = 0; i < png.palette.size(); ++i) {
        plte.insert(plte.end(), {png.palette[i].r, png.palette[i].g, png.palette[i].b});
        trns.push_back(png.palette[i].a);
        if (png.palette[i].a != 255)
            last_alpha = i + 1;
    }
    trns.resize(last_alpha);
    c = chunk("PLTE", plte);
    out.insert(out.end(), c.begin(), c.end());
    if (!trns.empty()) {
        c = chunk("tRNS", trns);
        out.insert(out.end(), c.begin(), c.end());
    }
    for (const std::string& tag : png.ancillary) {
        c = chunk(tag, bytes{1, 2, 3, 4, 5});
        out.insert(out.end(), c.begin(), c.end());
    }
    // Rows with filter 0, samples packed from the high bits.
    const size_t row_bytes = (size_t(png.width) * png.depth + 7) / 8;
    bytes raw;
    for (uint32_t y = 0; y < png.height; ++y) {
        raw.push_back(0);
        bytes row(row_bytes, 0);
        for (uint32_t x = 0; x < png.width; ++x) {
            const unsigned v = png.indices[size_t(y) * png.width + x];
            const size_t bit = size_t(x) * png.depth;
            // With depth 4 and x = 3, bit is 12, so the sample goes into byte 1 with shift 0, the
            // low half. An index must fit in the depth, or its high bits spill into the
            // neighbouring sample.
            row[bit / 8] = uint8_t(row[bit / 8] | (v << (8 - png.depth - bit % 8)));
        }
        raw.insert(raw.end(), row.begin(), row.end());
    }
    // Room for the worst case; compress then sets packed_size to the bytes really written, and the
    // buffer is cut to that.
    uLongf packed_size = compressBound(uLong(raw.size()));
    bytes packed(packed_size);
    compress(packed.data(), &packed_size, raw.data(), uLong(raw.size()));
    packed.resize(packed_size);
    c = chunk("IDAT", packed);
    out.insert(out.end(), c.begin(), c.end());
    c = chunk("IEND", {});
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

size_t find_chunk(const bytes& png, const std::string& tag)
{
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], tag.data(), 4) == 0)
            return at;
        // Length, tag and CRC take 12 bytes beside the body. A length that runs past the end of
        // the data ends the search.
        at += 12 + size_t(length);
    }
    return std::string::npos;
}

bytes decode_rgba(const bytes& data)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0)
        return {};
    // Set before the buffer is made, as PNG_IMAGE_SIZE depends on the format.
    image.format = PNG_FORMAT_RGBA;
    bytes rgba(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0)
        return {};
    return rgba;
}

}  // namespace png_builder
