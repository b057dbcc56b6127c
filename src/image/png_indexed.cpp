/*
 * Turns a tiled texture into a palette PNG one band at a time, so that memory grows with the width
 * and not with the height. For each band the stored texels are taken from the source, untiled to
 * one index byte per pixel, and packed row by row to the PNG's depth. The packed rows go to the
 * project's own writer or to libpng, as MIRABON_OWN_DEFLATE decides at build time. Both ways share
 * the buffers, the palette and the band loop, and both release the buffers on every way out.
 */
#include "image/png_indexed.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "image/png_writer.h"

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
    // Back to nulls, so that a second release frees nothing twice.
    b = indexed_buffers{};
}

bool allocate(const image_request& request, indexed_buffers& b)
{
    b.texels = static_cast<unsigned char*>(allocate_or_null(band_texel_bytes(request.width)));
    b.indices = static_cast<unsigned char*>(allocate_or_null(band_index_bytes(request.width, request.format.bits_per_texel)));
    // One byte per pixel is what depth 8 needs; at depth 4 a row fills only half of it, rounded
    // up.
    b.row = static_cast<unsigned char*>(allocate_or_null(request.width));
    if (b.texels != nullptr && b.indices != nullptr && b.row != nullptr)
        return true;
    // Some of the three may have been had: free ignores the nulls and gives back the rest.
    release(b);
    return false;
}

// An intensity texture has 4-bit texels whatever else it says; its PNG is
// as deep as its values.
int png_depth(const texel_format& format)
{
    return format.indexed && format.bits_per_texel == 8 ? 8 : 4;
}

// Every entry of the depth in order; the alphas up to the last below 255.
struct indexed_palette {
    unsigned char rgb[256 * 3];
    unsigned char alpha[256];
    int entries;
    // A count, not an index: with alphas below 255 at entries 0 and 5 only it is 6, and entries 1
    // to 4 are kept as 255.
    int alpha_entries;
};

void make_palette(const image_request& request, indexed_palette& p)
{
    palette_table colours;
    texel_colours(request.format, request.palette_entries, colours);
    // 16 entries at depth 4, 256 at depth 8, which is the most the arrays hold.
    p.entries = 1 << png_depth(request.format);
    p.alpha_entries = 0;
    for (int i = 0; i < p.entries; ++i) {
        for (int c = 0; c < 3; ++c)
            p.rgb[i * 3 + c] = colours.rgba[i][c];
        p.alpha[i] = colours.rgba[i][3];
        if (p.alpha[i] != 255)
            p.alpha_entries = i + 1;
    }
}

// Index bytes to the PNG's packing: at depth 4 the left pixel is the high
// nibble, and an odd width leaves the last low nibble 0.
void pack_row(const unsigned char* indices, unsigned width, int depth, unsigned char* row)
{
    // Width 5 at depth 4 fills three bytes: two pairs, then the fifth index alone. Indices 3 and
    // 10 make 0x3a. Each index must be below 16 there, or its high bits are lost or run into its
    // neighbour's nibble.
    if (depth == 8) {
        std::memcpy(row, indices, width);
        return;
    }
    // Written as x + 1 < width because width - 1 would wrap round for a width of 0.
    for (unsigned x = 0; x + 1 < width; x += 2)
        row[x / 2] = (unsigned char)(indices[x] << 4 | indices[x + 1]);
    if (width % 2 != 0)
        row[width / 2] = (unsigned char)(indices[width - 1] << 4);
}

}  // namespace

uint64_t indexed_encoding_bytes(const image_request& request)
{
    const uint64_t bands = band_texel_bytes(request.width) + band_index_bytes(request.width, request.format.bits_per_texel);
#if MIRABON_OWN_DEFLATE
    return bands + uint64_t(request.width) + png_writer_bytes(request.width, request.height, png_depth(request.format));
#else
    // Bands, the packed row, libpng's rows (no filter is chosen: palette
    // images are written unfiltered) and the deflate state.
    return bands + 3 * (uint64_t(request.width) + 1) + (300u << 10);
#endif
}

namespace {

// The rows in order, packed at the PNG's depth; false when the progress
// stopped it, true also when `row` said no.
template <typename Row>
bool for_each_packed_row(const image_request& request, indexed_buffers& b, texel_source texels,
                         const work_progress* progress, Row row)
{
    const int depth = png_depth(request.format);
    const unsigned bits = request.format.bits_per_texel;
    const uint32_t bh = tile_height(bits);
    const uint32_t row_width = padded_width(request.width);
    for (uint32_t y0 = 0; y0 < request.height; y0 += bh) {
        // Asked before the band is taken, so a stop leaves the source's next texels untouched; y0
        // is the number of rows already handed on.
        if (!keep_going(progress, y0, request.height))
            return false;
        // A whole band is taken even when the image ends inside it. With tiles 16 high and a
        // height of 20, the second band is read in full but only its first 4 rows are packed.
        texels.take(texels.context, b.texels, size_t(band_texel_bytes(request.width)));
        untile_band_indices(b.texels, row_width, bits, b.indices);
        for (uint32_t r = 0; r < bh && y0 + r < request.height; ++r) {
            // Rows lie row_width apart, the padded width; packing only request.width indices drops
            // the padding columns.
            pack_row(b.indices + size_t(r) * row_width, request.width, depth, b.row);
            // True here means only that no stop was asked for. The caller must keep the row's own
            // failure itself, as `ok` does below.
            if (!row(b.row))
                return true;
        }
    }
    return true;
}

}  // namespace

image_outcome encode_indexed_png(const image_request& request, texel_source texels, const png_target& target,
                                 const work_progress* progress)
{
    indexed_buffers b{};
    if (!allocate(request, b))
        return image_outcome::no_memory;
    indexed_palette palette;
    make_palette(request, palette);
    const int depth = png_depth(request.format);
#if MIRABON_OWN_DEFLATE
    png_writer* writer = nullptr;
    const png_palette plte{palette.rgb, palette.entries, palette.alpha, palette.alpha_entries};
    const png_open_result opened =
        png_writer_open(png_image_header{request.width, request.height, depth, 3}, &plte, target, writer);
    // `opened` does not promise that the first bytes went out. If a write failed while opening,
    // the first png_writer_row answers false and the outcome is `failed`.
    if (opened != png_open_result::opened) {
        release(b);
        return opened == png_open_result::no_memory ? image_outcome::no_memory : image_outcome::failed;
    }
    bool ok = true;
    const bool whole = for_each_packed_row(request, b, texels, progress,
                                           [&](const unsigned char* row) { return ok = png_writer_row(writer, row); });
    // After a stop or a failed row png_writer_end is not called, so no IEND is written. Only the
    // progress leads to `stopped`: a target whose write answers `stopped` makes `ok` false and
    // ends as `failed`.
    image_outcome outcome = !whole ? image_outcome::stopped : ok && png_writer_end(writer) ? image_outcome::done
                                                                                          : image_outcome::failed;
    png_writer_close(writer);
#else
    auto* io = const_cast<png_target*>(&target);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, io, on_png_error, on_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Covers both failures at once, as info stays null when png is null; libpng's destroy accepts
    // a null struct behind its pointer.
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        release(b);
        return image_outcome::no_memory;
    }
    // A libpng error jumps back to this point. b, png and info are not assigned after setjmp, so
    // their values still hold here; a local that is changed later and read in this branch would
    // have to be volatile.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        release(b);
        return image_outcome::failed;
    }

    png_set_write_fn(png, io, write_data, flush_data);
    png_set_IHDR(png, info, request.width, request.height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color plte[256];
    for (int i = 0; i < palette.entries; ++i)
        plte[i] = png_color{palette.rgb[i * 3], palette.rgb[i * 3 + 1], palette.rgb[i * 3 + 2]};
    png_set_PLTE(png, info, plte, palette.entries);
    if (palette.alpha_entries != 0)
        png_set_tRNS(png, info, palette.alpha, palette.alpha_entries, nullptr);
    png_write_info(png, info);

    const bool whole = for_each_packed_row(request, b, texels, progress, [&](const unsigned char* row) {
        // The row always says yes, since libpng reports a failure by the jump above and not by a
        // return value.
        png_write_row(png, row);
        return true;
    });
    const image_outcome outcome = whole ? image_outcome::done : image_outcome::stopped;
    if (whole)
        png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
#endif
    release(b);
    return outcome;
}
