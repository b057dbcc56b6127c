#include "image/png_indexed.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"

namespace {

struct indexed_buffers {
    unsigned char* texels;
    unsigned char* indices;
    unsigned char* row;  // one row packed at the PNG's depth
};

void release(indexed_buffers& b)
{
    std::free(b.texels);
    std::free(b.indices);
    std::free(b.row);
    b = indexed_buffers{};
}

bool allocate(const image_request& request, indexed_buffers& b)
{
    b.texels = static_cast<unsigned char*>(allocate_or_null(band_texel_bytes(request.width)));
    b.indices = static_cast<unsigned char*>(allocate_or_null(band_index_bytes(request.width, request.format.bits_per_texel)));
    b.row = static_cast<unsigned char*>(allocate_or_null(request.width));
    if (b.texels != nullptr && b.indices != nullptr && b.row != nullptr)
        return true;
    release(b);
    return false;
}

// An intensity texture has 4-bit texels whatever else it says; its PNG is
// as deep as its values.
int png_depth(const texel_format& format)
{
    return format.indexed && format.bits_per_texel == 8 ? 8 : 4;
}

void set_palette(png_structp png, png_infop info, const image_request& request)
{
    palette_table colours;
    texel_colours(request.format, request.palette_entries, colours);
    const int entries = 1 << png_depth(request.format);
    png_color plte[256];
    png_byte alpha[256];
    int alpha_entries = 0;
    for (int i = 0; i < entries; ++i) {
        plte[i] = png_color{colours.rgba[i][0], colours.rgba[i][1], colours.rgba[i][2]};
        alpha[i] = colours.rgba[i][3];
        if (alpha[i] != 255)
            alpha_entries = i + 1;
    }
    png_set_PLTE(png, info, plte, entries);
    if (alpha_entries != 0)
        png_set_tRNS(png, info, alpha, alpha_entries, nullptr);
}

// Index bytes to the PNG's packing: at depth 4 the left pixel is the high
// nibble, and an odd width leaves the last low nibble 0.
void pack_row(const unsigned char* indices, unsigned width, int depth, unsigned char* row)
{
    if (depth == 8) {
        std::memcpy(row, indices, width);
        return;
    }
    for (unsigned x = 0; x + 1 < width; x += 2)
        row[x / 2] = (unsigned char)(indices[x] << 4 | indices[x + 1]);
    if (width % 2 != 0)
        row[width / 2] = (unsigned char)(indices[width - 1] << 4);
}

}  // namespace

uint64_t indexed_encoding_bytes(const image_request& request)
{
    // Bands, the packed row, libpng's rows (no filter is chosen: palette
    // images are written unfiltered) and the deflate state.
    return band_texel_bytes(request.width) + band_index_bytes(request.width, request.format.bits_per_texel) + 3 * (uint64_t(request.width) + 1) +
           (300u << 10);
}

image_outcome encode_indexed_png(const image_request& request, texel_source texels, const png_target& target,
                                 const work_progress* progress)
{
    indexed_buffers b{};
    if (!allocate(request, b))
        return image_outcome::no_memory;
    auto* io = const_cast<png_target*>(&target);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, io, on_png_error, on_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        release(b);
        return image_outcome::no_memory;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        release(b);
        return image_outcome::failed;
    }

    png_set_write_fn(png, io, write_data, flush_data);
    const int depth = png_depth(request.format);
    png_set_IHDR(png, info, request.width, request.height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    set_palette(png, info, request);
    png_write_info(png, info);

    const unsigned bits = request.format.bits_per_texel;
    const uint32_t bh = tile_height(bits);
    const uint32_t row_width = padded_width(request.width);
    image_outcome outcome = image_outcome::done;
    for (uint32_t y0 = 0; y0 < request.height; y0 += bh) {
        if (!keep_going(progress, y0, request.height)) {
            outcome = image_outcome::stopped;
            break;
        }
        texels.take(texels.context, b.texels, size_t(band_texel_bytes(request.width)));
        untile_band_indices(b.texels, row_width, bits, b.indices);
        for (uint32_t r = 0; r < bh && y0 + r < request.height; ++r) {
            pack_row(b.indices + size_t(r) * row_width, request.width, depth, b.row);
            png_write_row(png, b.row);
        }
    }
    if (outcome == image_outcome::done)
        png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    release(b);
    return outcome;
}
