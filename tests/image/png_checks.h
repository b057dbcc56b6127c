// What a written image must be: the expected pixels, and the very bytes that
// libpng with its defaults writes for them.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/gfof_writer.h"

namespace png_checks {

// Opaque 5-5-5 and semi-transparent 4-4-4 entries in turn; the last entry,
// the padding colour (0, 0, 0, 0), is the only one of its kind.
inline std::vector<uint16_t> mixed_palette(unsigned count, unsigned seed)
{
    std::vector<uint16_t> entries;
    for (unsigned i = 0; i + 1 < count; ++i) {
        const auto v = uint8_t(i * 255 / (count - 1));
        if (i % 2 == 0)
            entries.push_back(gfof::colour_555(v, uint8_t(255 - v), uint8_t(v * 7 + seed * 40)));
        else
            entries.push_back(
                gfof::colour_4443(v, uint8_t(v * 3 + seed * 40), uint8_t(255 - v), uint8_t(i * 37)));
    }
    entries.push_back(0x0000);
    return entries;
}

// The libpng calls alone, so that nothing with a destructor lives across the setjmp.
inline bool encode_rows(FILE* file, png_structp png, png_infop info, uint32_t width, uint32_t height,
                        png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

// Writes a tight width x height RGBA raster the plain way: 8-bit RGBA, no
// interlace, no other chunk, default compression and filtering.
inline bool write_reference_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                const gfof::bytes& rgba)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgba.data()) + size_t(y) * width * 4;
    const bool ok = png != nullptr && info != nullptr && encode_rows(file, png, info, width, height, rows.data());
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && ok;
}

// Interlace method, the last byte of the IHDR data (signature 8, chunk
// length and tag 8, then width, height, depth, colour type, compression, filter).
inline int stored_interlace(const gfof::bytes& file)
{
    return file.size() > 28 ? file[28] : -1;
}

// The filter type of each row of a non-interlaced 8-bit RGBA PNG: the first
// byte of each row of its inflated image data. Empty when it cannot be read.
inline std::vector<int> row_filters(const gfof::bytes& file)
{
    if (file.size() < 33)
        return {};
    const uint32_t width = gfof::get_u32be(file, 16), height = gfof::get_u32be(file, 20);
    gfof::bytes data;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = gfof::get_u32be(file, at);
        if (length > file.size() - at - 12)
            return {};
        if (std::equal(file.begin() + long(at) + 4, file.begin() + long(at) + 8, "IDAT"))
            data.insert(data.end(), file.begin() + long(at) + 8, file.begin() + long(at) + 8 + length);
        at += 12 + size_t(length);
    }
    const size_t stride = 1 + size_t(width) * 4;
    gfof::bytes raw(stride * height);
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, data.data(), data.size()) != Z_OK || raw_size != raw.size())
        return {};
    std::vector<int> filters;
    for (uint32_t y = 0; y < height; ++y)
        filters.push_back(raw[y * stride]);
    return filters;
}

// The image at `path` is `width` x `height` 8-bit RGBA, non-interlaced, with
// exactly the expected pixels, and byte for byte what libpng writes for them.
inline void expect_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                       const gfof::bytes& expected_rgba)
{
    SCOPED_TRACE(path.filename().string());
    const cli::decoded_png image = cli::read_png(path);
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    EXPECT_EQ(image.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(image.bit_depth, 8);
    ASSERT_EQ(image.rgba.size(), expected_rgba.size());
    for (size_t i = 0; i < expected_rgba.size(); i += 4) {
        const size_t pixel = i / 4;
        ASSERT_EQ(gfof::bytes(image.rgba.begin() + i, image.rgba.begin() + i + 4),
                  gfof::bytes(expected_rgba.begin() + i, expected_rgba.begin() + i + 4))
            << "pixel " << pixel % width << "," << pixel / width;
    }

    const auto written = cli::read_file(path);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(stored_interlace(*written), PNG_INTERLACE_NONE);
    const std::filesystem::path reference = path.string() + ".reference";
    ASSERT_TRUE(write_reference_png(reference, width, height, expected_rgba));
    const auto wanted = cli::read_file(reference);
    std::filesystem::remove(reference);
    ASSERT_TRUE(wanted.has_value());
    EXPECT_TRUE(*written == *wanted) << "the file differs from libpng's default encoding ("
                                     << written->size() << " bytes, " << wanted->size() << " expected)";
}

}  // namespace png_checks
