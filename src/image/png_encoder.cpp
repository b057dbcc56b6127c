#include "image/png_encoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "image/png_writer.h"
#include "image/row_filter.h"
#include "image/untile.h"

namespace {

const png_target& target_of(png_structp png, bool error_side)
{
    return *static_cast<const png_target*>(error_side ? png_get_error_ptr(png) : png_get_io_ptr(png));
}

}  // namespace

void write_data(png_structp png, png_bytep data, png_size_t size)
{
    const png_target& target = target_of(png, false);
    switch (target.write(target.context, data, size)) {
    case write_result::written:
        return;
    case write_result::failed:
        png_error(png, "Write Error");
    case write_result::no_memory:
    case write_result::stopped:
        // Silently: the commit side knows what to say.
        png_longjmp(png, 1);
    }
}

void flush_data(png_structp png)
{
    const png_target& target = target_of(png, false);
    target.flush(target.context);
}

namespace {

// libpng's messages are short and take the stack; a longer one takes the
// heap, and is cut only when there is none.
void send_line(png_structp png, const char* prefix, const char* message)
{
    const png_target& target = target_of(png, true);
    char small[256];
    const size_t size = std::strlen(prefix) + std::strlen(message) + 1;
    char* line = size < sizeof small ? small : static_cast<char*>(std::malloc(size + 1));
    const size_t room = line != nullptr ? size + 1 : sizeof small;
    line = line != nullptr ? line : small;
    const int n = std::snprintf(line, room - 1, "%s%s", prefix, message);
    const size_t length = n < 0 ? 0 : size_t(n) < room - 1 ? size_t(n) : room - 2;
    line[length] = '\n';
    target.message(target.context, line, length + 1);
    if (line != small)
        std::free(line);
}

}  // namespace

void on_png_warning(png_structp png, png_const_charp message)
{
    send_line(png, "PNG Warning: ", message);
}

void on_png_error(png_structp png, png_const_charp message)
{
    send_line(png, "PNG Error: ", message);
    // Straight back to the error return point: a handler that returns would
    // have libpng print the same error a second time in its own words.
    png_longjmp(png, 1);
}

// libpng lets a row of one pixel take only None or Up; and below 4 pixels a
// row is no vector wide, so libpng's own choice is as quick.
constexpr unsigned least_chosen_width = 4;

bool allocate_bands(const image_request& request, band_buffers& bands)
{
    bands = band_buffers{};
    bands.texels = static_cast<unsigned char*>(allocate_or_null(band_texel_bytes(request.width)));
    bands.pixels = static_cast<unsigned char*>(
        allocate_or_null(band_pixel_bytes(request.width, request.format.bits_per_texel)));
    bool have_prior = true;
    // The own writer keeps the row above itself.
#if MIRABON_OWN_DEFLATE
    constexpr bool own_writer = true;
#else
    constexpr bool own_writer = false;
#endif
    if (!own_writer && request.width >= least_chosen_width && row_filters_chosen_here()) {
        bands.prior = static_cast<unsigned char*>(allocate_or_null(uint64_t(request.width) * 4));
        have_prior = bands.prior != nullptr;
    }
    if (bands.texels != nullptr && bands.pixels != nullptr && have_prior)
        return true;
    release_bands(bands);
    return false;
}

void release_bands(band_buffers& bands)
{
    std::free(bands.texels);
    std::free(bands.pixels);
    std::free(bands.prior);
    bands = band_buffers{};
}

uint64_t encoding_bytes(const image_request& request)
{
    const uint64_t bands = band_texel_bytes(request.width) + band_pixel_bytes(request.width, request.format.bits_per_texel);
#if MIRABON_OWN_DEFLATE
    // The writer's rows (the row above among them) and its deflate's window
    // and tables.
    return bands + png_writer_bytes(request.width, request.height, 32);
#else
    // libpng keeps about four rows of width * 4 + 1 bytes (the row, the one
    // before it, two for choosing a filter); deflate's window and tables at
    // the default level take about 300 KiB. One more row is the band
    // before's last.
    const uint64_t png_rows = 4 * (uint64_t(request.width) * 4 + 1);
    return bands + png_rows + uint64_t(request.width) * 4 + (300u << 10);
#endif
}

namespace {

// The image's rows in order, untiled band by band; `row(pixels, y)` for
// each, `band_end(last_row)` after each band. False when the progress
// stopped it; true also when `row` said no (its caller knows).
template <typename Row, typename Band_end>
bool for_each_row(const image_request& request, band_buffers& bands, texel_source texels,
                  const work_progress* progress, Row row, Band_end band_end)
{
    palette_table colours;
    texel_colours(request.format, request.palette_entries, colours);
    const unsigned bits = request.format.bits_per_texel;
    const uint32_t bh = tile_height(bits);
    const uint32_t row_width = padded_width(request.width);
    const size_t row_bytes = size_t(row_width) * 4;
    for (uint32_t y0 = 0; y0 < request.height; y0 += bh) {
        if (!keep_going(progress, y0, request.height))
            return false;
        texels.take(texels.context, bands.texels, size_t(band_texel_bytes(request.width)));
        untile_band(bands.texels, row_width, bits, colours, bands.pixels);
        const uint32_t rows = request.height - y0 < bh ? request.height - y0 : bh;
        for (uint32_t r = 0; r < rows; ++r)
            if (!row(bands.pixels + r * row_bytes, y0 + r))
                return true;
        band_end(bands.pixels + (rows - 1) * row_bytes);
    }
    return true;
}

#if MIRABON_OWN_DEFLATE

bool encode_png_here(const image_request& request, band_buffers& bands, texel_source texels, const png_target& target,
                     const work_progress* progress)
{
    png_writer* writer = nullptr;
    if (png_writer_open(png_image_header{request.width, request.height, 8, 6}, nullptr, target, writer) !=
        png_open_result::opened)
        return false;
    bool ok = true;
    const bool whole = for_each_row(
        request, bands, texels, progress,
        [&](const unsigned char* row, uint32_t) { return ok = png_writer_row(writer, row); },
        [](const unsigned char*) {});
    ok = ok && whole && png_writer_end(writer);
    png_writer_close(writer);
    return ok;
}

#endif

}  // namespace

bool encode_png(const image_request& request, band_buffers& bands, texel_source texels, const png_target& target,
                const work_progress* progress)
{
#if MIRABON_OWN_DEFLATE
    return encode_png_here(request, bands, texels, target, progress);
#else
    auto* io = const_cast<png_target*>(&target);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, io, on_png_error, on_png_warning);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }

    png_set_write_fn(png, io, write_data, flush_data);
    png_set_IHDR(png, info, request.width, request.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

    // The row-wise form of png_write_png with no transforms: the same bytes.
    png_write_info(png, info);
    const size_t row_bytes = size_t(padded_width(request.width)) * 4;
    const size_t image_row_bytes = size_t(request.width) * 4;
    const bool stopped = !for_each_row(
        request, bands, texels, progress,
        [&](unsigned char* row, uint32_t y) {
            // libpng chooses the first row itself, so that it starts out
            // with every filter and keeps the row above for them; from then
            // on it is given the filter it would have chosen.
            if (bands.prior != nullptr && y > 0) {
                const unsigned char* above = y % tile_height(request.format.bits_per_texel) != 0 ? row - row_bytes
                                                                                              : bands.prior;
                png_set_filter(png, PNG_FILTER_TYPE_BASE, adaptive_row_filter(row, above, image_row_bytes));
            }
            png_write_row(png, row);
            return true;
        },
        [&](const unsigned char* last) {
            if (bands.prior != nullptr)
                std::memcpy(bands.prior, last, image_row_bytes);
        });
    if (!stopped)
        png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return !stopped;
#endif
}
