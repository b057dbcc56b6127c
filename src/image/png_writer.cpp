/*
 * Builds a PNG chunk by chunk and pushes the bytes into a png_target. Opening checks the header
 * and sends everything before the image data; each row is then filtered against the row above and
 * given to deflate, whose output comes back through take_deflated and collects in a buffer that is
 * sent as one IDAT whenever it fills. Ending flushes deflate, sends the remainder and closes with
 * IEND. The calls must come in the order open, one row call per image row, end, close. The first
 * write that fails marks the writer, and from then on nothing more reaches the target.
 */
#include "image/png_writer.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "deflate/deflate.h"
#include "image/row_filter.h"

namespace {

// Filter types as a row's first byte gives them, and as bits of a set.
enum filter_type { filter_none, filter_sub, filter_up, filter_average, filter_paeth, filter_types };
// Type n is bit n, so Up, which is 2, becomes 4; choose_filter goes back from bit to type by
// counting trailing zeros.
constexpr unsigned filter_bit(int type)
{
    return 1u << type;
}
constexpr unsigned all_filters = 0x1f;

// libpng's image data chunks are its output buffer, this size.
constexpr size_t idat_size = 8192;
// libpng's limits on a header, and its deflate level and memory level.
constexpr uint32_t user_dimension_max = 1000000;
constexpr uint32_t dimension_max = 0x7fffffff;
constexpr int png_level = 6;
constexpr int png_mem_level = 8;

// Runs one byte value through eight steps of the reflected CRC-32, low bit first. For 128 the
// first seven steps only shift it down to 1, and the eighth gives 0xedb88320.
uint32_t crc_table_entry(uint32_t n)
{
    for (int k = 0; k < 8; ++k)
        n = n & 1 ? 0xedb88320u ^ (n >> 1) : n >> 1;
    return n;
}

struct crc_tables {
    uint32_t t[256];
};

const crc_tables& crcs()
{
    // Filled on the first call; the language makes the initialisation of a local static happen
    // once even when threads meet here.
    static const crc_tables tables = [] {
        crc_tables c{};
        for (uint32_t n = 0; n < 256; ++n)
            c.t[n] = crc_table_entry(n);
        return c;
    }();
    return tables;
}

// Works on the raw register: the caller starts it at 0xffffffff and inverts it at the end. This
// lets one CRC run over several pieces, and a size of 0 returns it unchanged without reading data.
uint32_t crc_update(uint32_t crc, const unsigned char* data, size_t size)
{
    const uint32_t* t = crcs().t;
    for (size_t i = 0; i < size; ++i)
        crc = t[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

// Most significant byte first, as PNG stores its integers: 0x01020304 becomes 1, 2, 3, 4.
void put32(unsigned char* to, uint32_t v)
{
    to[0] = (unsigned char)(v >> 24);
    to[1] = (unsigned char)(v >> 16);
    to[2] = (unsigned char)(v >> 8);
    to[3] = (unsigned char)v;
}

}  // namespace

// Lives from png_writer_open to png_writer_close in memory from calloc, so its members must be
// types for which zero bytes are a good start and which need no constructor or destructor. The
// deflate sink keeps the struct's address, so it must not be moved or copied.
struct png_writer {
    png_target target;
    // Set by send and never cleared; every later send is refused.
    bool failed;
    uint32_t width, height;
    // Bytes of one row without its filter byte; the three row buffers have one byte more.
    size_t row_bytes;
    unsigned pixel_bytes;  // what Sub and the others reach back, at least 1
    unsigned filters;      // the set libpng tries on each row
    uint64_t image_size;   // libpng's measure of the image data, for the window
    bool first_idat_written;
    unsigned char* prior;     // the row above, unfiltered (zeros above the first)
    unsigned char* filtered;  // the filter byte and the filtered row
    unsigned char* trial;     // a filter's bytes while they are weighed
    deflate_state* deflate;
    unsigned char idat[idat_size];
    size_t idat_fill;
};

namespace {

// Every byte for the target passes through here. Because `failed` sticks, the error line is sent
// at most once, and the callers may ignore a result and look at the flag later.
bool send(png_writer& w, const unsigned char* data, size_t size)
{
    if (w.failed)
        return false;
    switch (w.target.write(w.target.context, data, size)) {
    case write_result::written:
        return true;
    case write_result::failed: {
        static constexpr char line[] = "PNG Error: Write Error\n";
        // The size leaves out the string's closing zero.
        w.target.message(w.target.context, line, sizeof line - 1);
        break;
    }
    case write_result::no_memory:
    case write_result::stopped:
        break;
    }
    w.failed = true;
    return false;
}

// A chunk as libpng writes it: length and type, data, CRC of type and data.
bool send_chunk(png_writer& w, const char* type, const unsigned char* data, size_t size)
{
    unsigned char head[8];
    // The length counts the data alone, neither the type nor the CRC.
    put32(head, uint32_t(size));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = crc_update(0xffffffffu, head + 4, 4);
    crc = crc_update(crc, data, size);
    unsigned char tail[4];
    put32(tail, crc ^ 0xffffffffu);
    // Stops at the first part that fails. Empty data is skipped, which is what lets IEND pass a
    // null pointer.
    return send(w, head, 8) && (size == 0 || send(w, data, size)) && send(w, tail, 4);
}

// libpng's rewrite of the stream's first two bytes: the window its header
// claims is the least power of two that holds the whole image data.
void claim_least_window(unsigned char* data, uint64_t data_size)
{
    // Above 16384 bytes no window smaller than the largest, 32768, would hold the data.
    if (data_size > 16384)
        return;
    unsigned cmf = data[0];
    // Left alone unless the low nibble names deflate and the window is one that zlib allows.
    if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70)
        return;
    unsigned cinfo = cmf >> 4;
    unsigned half_window = 1u << (cinfo + 7);
    if (data_size > half_window)
        return;
    // half_window is half of what cinfo claims. For 1000 bytes and cinfo 3 (a window of 2048) it
    // is 1024; one turn makes it 512 and cinfo 2, and the loop ends with a window of 1024, which
    // still holds the data.
    do {
        half_window >>= 1;
        --cinfo;
    } while (cinfo > 0 && data_size <= half_window);
    cmf = (cmf & 0x0f) | cinfo << 4;
    data[0] = (unsigned char)cmf;
    // The upper three bits are kept and the lower five chosen anew, since the two bytes read as
    // one number must divide by 31. With 0x28 and 0x80 the remainder is 14, so 17 is added, giving
    // 0x91. A remainder of 0 adds 31, which also divides.
    unsigned flags = data[1] & 0xe0;
    flags += 0x1f - ((cmf << 8) + flags) % 0x1f;
    data[1] = (unsigned char)flags;
}

bool send_idat(png_writer& w, size_t size)
{
    // The stream's header lies in the first IDAT only; in a later chunk the same two positions
    // hold compressed data and must not be changed.
    if (!w.first_idat_written)
        claim_least_window(w.idat, w.image_size);
    w.first_idat_written = true;
    return send_chunk(w, "IDAT", w.idat, size);
}

// The sink that deflate calls with pieces of any size. With 8000 bytes waiting and 500 arriving,
// 192 complete the chunk, it is sent, and 308 begin the next.
bool take_deflated(void* context, const unsigned char* data, size_t size)
{
    png_writer& w = *static_cast<png_writer*>(context);
    while (size != 0) {
        size_t part = idat_size - w.idat_fill;
        if (part > size)
            part = size;
        std::memcpy(w.idat + w.idat_fill, data, part);
        w.idat_fill += part;
        data += part;
        size -= part;
        if (w.idat_fill == idat_size) {
            // After a failure idat_fill stays at its full size. A further call then copies
            // nothing, is refused by send and returns false again, so the loop cannot run on or
            // write past the buffer.
            if (!send_idat(w, idat_size))
                return false;
            w.idat_fill = 0;
        }
    }
    return true;
}

// libpng's window for the image data: 15 bits, less while half the window
// still holds the data and a longest match after it.
int window_bits_for(uint64_t image_size)
{
    int bits = 15;
    if (image_size <= 16384) {
        uint64_t half_window = uint64_t(1) << (bits - 1);
        // For 1000 bytes, 1262 fits a half window of 2048 but not one of 1024, which leaves 11
        // bits. The added 262 also keeps the result from falling below 9.
        while (image_size + 262 <= half_window) {
            half_window >>= 1;
            --bits;
        }
    }
    return bits;
}

// The byte's distance from zero when read as signed: 255 counts as 1, and 128 as 128, the most
// there is.
inline unsigned magnitude(unsigned char v)
{
    return v < 128 ? v : 256u - v;
}

// The row filtered by `type` into `out` (the row's bytes, no type byte).
void apply_filter(int type, const unsigned char* row, const unsigned char* prior, size_t bytes, unsigned bpp,
                  unsigned char* out)
{
    // The first bytes of a row have no pixel to their left, which then counts as 0; the minimum
    // keeps a row shorter than one pixel in bounds. `out` must not overlap `row`, because the
    // filters read bytes of `row` that lie behind the one being written.
    const size_t lead = bpp < bytes ? bpp : bytes;
    switch (type) {
    case filter_none:
        std::memcpy(out, row, bytes);
        return;
    case filter_sub:
        std::memcpy(out, row, lead);
        for (size_t i = bpp; i < bytes; ++i)
            out[i] = (unsigned char)(row[i] - row[i - bpp]);
        return;
    case filter_up:
        for (size_t i = 0; i < bytes; ++i)
            out[i] = (unsigned char)(row[i] - prior[i]);
        return;
    case filter_average:
        for (size_t i = 0; i < lead; ++i)
            out[i] = (unsigned char)(row[i] - (prior[i] >> 1));
        // The sum is made in int, so its ninth bit is not lost before halving: 255 and 255 give
        // 255.
        for (size_t i = bpp; i < bytes; ++i)
            out[i] = (unsigned char)(row[i] - ((row[i - bpp] + prior[i]) >> 1));
        return;
    case filter_paeth:
        // With nothing to the left or upper left, the Paeth prediction is simply the byte above.
        for (size_t i = 0; i < lead; ++i)
            out[i] = (unsigned char)(row[i] - prior[i]);
        for (size_t i = bpp; i < bytes; ++i)
            out[i] = (unsigned char)(row[i] - paeth_predictor(row[i - bpp], prior[i], prior[i - bpp]));
        return;
    }
}

uint64_t magnitude_sum(const unsigned char* bytes, size_t size)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += magnitude(bytes[i]);
    return sum;
}

// libpng's choice among the set: the least sum of magnitudes, the earlier
// type on a tie; None is weighed only beside others.
int choose_filter(png_writer& w, const unsigned char* row)
{
    const unsigned set = w.filters;
    // A set of one bit needs no weighing: 1 gives None, 4 gives Up. The set must not be empty, as
    // counting the trailing zeros of 0 is undefined; png_writer_open sees to that.
    if ((set & (set - 1)) == 0)
        return __builtin_ctz(set);
    if (set == all_filters && w.pixel_bytes == 4 && w.width >= 4 && row_filters_chosen_here()) {
        switch (adaptive_row_filter(row, w.prior, w.row_bytes)) {
        case 0x10: return filter_sub;
        case 0x20: return filter_up;
        case 0x40: return filter_average;
        case 0x80: return filter_paeth;
        default: return filter_none;
        }
    }
    int best = -1;
    uint64_t least = 0;
    for (int type = filter_none; type < filter_types; ++type) {
        if ((set & filter_bit(type)) == 0)
            continue;
        apply_filter(type, row, w.prior, w.row_bytes, w.pixel_bytes, w.trial);
        const uint64_t sum = magnitude_sum(w.trial, w.row_bytes);
        // The first type weighed is taken whatever its sum, and the strict comparison then keeps
        // the earlier type on a tie. At least two types are in the set here, so best is never -1
        // at the end.
        if (best < 0 || sum < least) {
            best = type;
            least = sum;
        }
    }
    return best;
}

// libpng's checks of a header, in its order and words.
bool check_header(const png_image_header& h, const png_target& target)
{
    // Does not stop at the first finding: a width of 0x80000000 brings two warnings, invalid and
    // over the user limit. The single error line follows after all warnings.
    bool error = false;
    auto warn = [&](const char* message) {
        const std::string line = std::string("PNG Warning: ") + message + "\n";
        target.message(target.context, line.data(), line.size());
        error = true;
    };
    if (h.width == 0)
        warn("Image width is zero in IHDR");
    if (h.width > dimension_max)
        warn("Invalid image width in IHDR");
    if (h.width > user_dimension_max)
        warn("Image width exceeds user limit in IHDR");
    if (h.height == 0)
        warn("Image height is zero in IHDR");
    if (h.height > dimension_max)
        warn("Invalid image height in IHDR");
    if (h.height > user_dimension_max)
        warn("Image height exceeds user limit in IHDR");
    if (error) {
        static constexpr char line[] = "PNG Error: Invalid IHDR data\n";
        target.message(target.context, line, sizeof line - 1);
    }
    return !error;
}

}  // namespace

uint64_t png_writer_bytes(uint32_t width, uint32_t height, int bits_per_pixel)
{
    // Rounds up to whole bytes: 5 pixels of 4 bits are 20 bits, so 3 bytes.
    const uint64_t row_bytes = (uint64_t(width) * unsigned(bits_per_pixel) + 7) / 8;
    // The same measure as in png_writer_open, filter bytes included, and the two must stay alike
    // for the estimate to use the real window. The large constant stands for any big image and
    // leads to the full 15 bits.
    const uint64_t image_size = row_bytes < 32768 && height < 32768 ? (row_bytes + 1) * height : 0xffffffffu;
    deflate_settings settings;
    settings.window_bits = window_bits_for(image_size);
    return sizeof(png_writer) + 3 * (row_bytes + 1) + deflate_state_bytes(settings);
}

png_open_result png_writer_open(const png_image_header& header, const png_palette* palette, const png_target& target,
                                png_writer*& writer)
{
    // Stays null unless `opened` is returned, so after the other results there is nothing to
    // close.
    writer = nullptr;
    if (!check_header(header, target))
        return png_open_result::refused;
    auto* w = static_cast<png_writer*>(std::calloc(1, sizeof(png_writer)));
    if (w == nullptr)
        return png_open_result::no_memory;
    // The struct is copied, so the caller's may go away, but what its context points to must last
    // until the writer is closed.
    w->target = target;
    w->width = header.width;
    w->height = header.height;
    const unsigned bits = header.colour_type == 6 ? 32u : unsigned(header.bit_depth);
    w->row_bytes = size_t((uint64_t(header.width) * bits + 7) / 8);
    // How far back a filter looks for the pixel to the left: 4 bytes for RGBA, 1 for a palette at
    // either depth.
    w->pixel_bytes = (bits + 7) / 8;
    // Palette images are written unfiltered; a row of one pixel can only
    // be Up, and an image of one row has nothing above it.
    unsigned filters = header.colour_type == 3 ? filter_bit(filter_none) : all_filters;
    if (header.height == 1)
        filters &= ~(filter_bit(filter_up) | filter_bit(filter_average) | filter_bit(filter_paeth));
    if (header.width == 1)
        filters &= ~(filter_bit(filter_sub) | filter_bit(filter_average) | filter_bit(filter_paeth));
    if (filters == 0)
        filters = filter_bit(filter_none);
    // An image one pixel wide keeps None and Up, one of a single row keeps None and Sub, and one
    // of 1 by 1 keeps None alone, which also selects the normal deflate strategy below.
    w->filters = filters;
    w->image_size = w->row_bytes < 32768 && header.height < 32768 ? uint64_t(w->row_bytes + 1) * header.height
                                                                   : 0xffffffffu;
    // Zeroed because the first row is filtered against it, and PNG takes the row above the first
    // as all zeros.
    w->prior = static_cast<unsigned char*>(std::calloc(w->row_bytes + 1, 1));
    w->filtered = static_cast<unsigned char*>(allocate_or_null(w->row_bytes + 1));
    w->trial = static_cast<unsigned char*>(allocate_or_null(w->row_bytes + 1));
    deflate_settings settings;
    settings.level = png_level;
    settings.mem_level = png_mem_level;
    settings.window_bits = window_bits_for(w->image_size);
    settings.strategy = filters != filter_bit(filter_none) ? deflate_strategy::filtered : deflate_strategy::normal;
    w->deflate = deflate_open(settings, deflate_sink{w, take_deflated});
    if (w->prior == nullptr || w->filtered == nullptr || w->trial == nullptr || w->deflate == nullptr) {
        png_writer_close(w);
        return png_open_result::no_memory;
    }
    // Handed out before the first byte is written, so the caller owns it even if the writes below
    // fail.
    writer = w;

    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char ihdr[13];
    put32(ihdr, header.width);
    put32(ihdr + 4, header.height);
    ihdr[8] = (unsigned char)header.bit_depth;
    ihdr[9] = (unsigned char)header.colour_type;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    // A failed write still returns `opened`: the writer exists and must be closed, and the next
    // row or end call reports the failure.
    if (!send(*w, signature, sizeof signature) || !send_chunk(*w, "IHDR", ihdr, sizeof ihdr))
        return png_open_result::opened;
    if (palette != nullptr) {
        // The order matters to PNG readers: PLTE first, then tRNS, both before any IDAT. The
        // second result can be dropped, as send remembers the failure.
        if (send_chunk(*w, "PLTE", palette->rgb, size_t(palette->entries) * 3) && palette->alpha_entries > 0)
            send_chunk(*w, "tRNS", palette->alpha, size_t(palette->alpha_entries));
    }
    return png_open_result::opened;
}

bool png_writer_row(png_writer* writer, const unsigned char* row)
{
    png_writer& w = *writer;
    if (w.failed)
        return false;
    // Choosing and filtering both read the row above, so `prior` may be replaced only after both
    // are done.
    const int type = choose_filter(w, row);
    w.filtered[0] = (unsigned char)type;
    apply_filter(type, row, w.prior, w.row_bytes, w.pixel_bytes, w.filtered + 1);
    // With None alone in the set `prior` is never read, and the copy is saved.
    if (w.filters != filter_bit(filter_none))
        std::memcpy(w.prior, row, w.row_bytes);
    deflate_write(w.deflate, w.filtered, w.row_bytes + 1, deflate_flush::none);
    // Deflate passes its output to take_deflated during the write, so a failed target shows in the
    // flag.
    return !w.failed;
}

// Rows are not counted, so the caller must have given exactly `height` of them before this; too
// few would still end in an IEND.
bool png_writer_end(png_writer* writer)
{
    png_writer& w = *writer;
    if (w.failed)
        return false;
    deflate_write(w.deflate, nullptr, 0, deflate_flush::finish);
    if (w.failed)
        return false;
    // Only this last IDAT may be shorter than 8192 bytes. When the data ended exactly at a full
    // chunk nothing is left, and no empty IDAT is sent.
    if (w.idat_fill != 0 && !send_idat(w, w.idat_fill))
        return false;
    w.idat_fill = 0;
    return send_chunk(w, "IEND", nullptr, 0);
}

// Needed after every successful open, whether or not the rows and the end went well; null is
// accepted. The struct is freed last because the lines before it read its pointers.
void png_writer_close(png_writer* writer)
{
    if (writer == nullptr)
        return;
    deflate_close(writer->deflate);
    std::free(writer->prior);
    std::free(writer->filtered);
    std::free(writer->trial);
    std::free(writer);
}
