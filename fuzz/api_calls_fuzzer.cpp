// The public C API as a caller drives it: one container opened from memory,
// then calls in an order, on sets and changes, and with structure, element
// and buffer sizes the input chooses (too small, exact, larger than this
// version knows).
//
// Input: byte 0 bit 0 the version (0: 2, 1: 3); byte 1 the program's
// length P; P bytes of program; the rest is the container. Each program
// step is an operation byte and the bytes it takes (fuzz_bytes.h: zeros once
// the program runs out).
//
// A finding is a status outside the ones docs/api.md gives the call, a
// success that breaks what the call promises, or a write past the caller's
// size: every buffer is allocated exactly as large as the caller says, so
// ASan sees the first byte beyond it, and the bytes of a structure beyond
// the library's own sizeof carry a pattern that must stay.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_bytes.h"
#include "mirabon.h"

namespace {

// Both reporting paths, finding() and expect(), print this name, so a crash log tells which fuzz
// target stopped.
const char target[] = "api_calls_fuzzer";

// The checks below rely on this never returning: code after a failed check may dereference a
// pointer or free a result that the check has just ruled on.
[[noreturn]] void finding(const char* what)
{
    fuzz_finding(target, what);
}

using status_set = uint32_t;

// One bit per status, so a set of permitted results is an OR of bits and membership is one AND.
// Status 3 gives 1 << 3 = 8. The status must lie in 0 to 31, because a shift outside the width of
// the type is undefined; expect() tests that range first.
constexpr status_set bit(mirabon_status s)
{
    return status_set(1) << s;
}

constexpr status_set ok = bit(MIRABON_OK);
constexpr status_set argument = bit(MIRABON_ERROR_ARGUMENT);
constexpr status_set no_memory = bit(MIRABON_ERROR_NO_MEMORY);
// The failures that reading and drawing a container's contents may give. ARGUMENT is left out, so
// that each set below states for itself whether a call may also refuse its arguments.
constexpr status_set reading = bit(MIRABON_ERROR_CONTAINER) | bit(MIRABON_ERROR_RENDER) |
                               bit(MIRABON_ERROR_TEXTURE) | bit(MIRABON_ERROR_EXPANSION) |
                               bit(MIRABON_ERROR_IMAGE) | no_memory;
constexpr status_set opening = ok | argument | bit(MIRABON_ERROR_CONTAINER) | bit(MIRABON_ERROR_NO_CHUNKS) | no_memory;
// Narrower than opening: once a container has been offered, listing its changes may no longer
// answer NO_CHUNKS.
constexpr status_set listing = ok | argument | bit(MIRABON_ERROR_CONTAINER) | no_memory;
constexpr status_set rendering = ok | argument | reading;
// A conversion may end with any status but the caller's own argument.
constexpr status_set converting = ok | argument | reading | bit(MIRABON_ERROR_OPEN) | bit(MIRABON_ERROR_NO_CHUNKS) |
                                  bit(MIRABON_ERROR_OUTPUT);

// Aborts unless the status is in the allowed set. Passing only means that the status is a
// permitted one; whether it fits this particular call's arguments is for the caller to check
// afterwards.
void expect(mirabon_status s, status_set allowed, const char* call)
{
    // The range tests come first and short-circuit, so bit() never shifts by a negative or
    // oversized amount even if the library returns a value outside its enumeration.
    if (int(s) < 0 || int(s) > 31 || (allowed & bit(s)) == 0) {
        std::fprintf(stderr, "%s: %s returned %d (%s)\n", target, call, int(s), mirabon_status_string(s));
        std::abort();
    }
}

// Not zero, so a library that clears bytes beyond its own structure is noticed as well as one that
// copies into them.
constexpr unsigned char pattern = 0xA5;

// A caller's structure of `size` bytes, exactly that large on the heap,
// with `size` in its first field when it has room for one.
unsigned char* sized_struct(size_t size)
{
    // The size field itself must be readable even when the size it states is smaller, or the
    // library's first look at it would already be out of bounds. With an 8-byte size_t, a stated
    // size of 3 gets 8 bytes holding the value 3.
    const size_t bytes = size < sizeof(size_t) ? sizeof(size_t) : size;
    auto* p = static_cast<unsigned char*>(std::malloc(bytes));
    if (p == nullptr)
        finding("no memory for a caller's structure");
    // The pattern goes in before the size, which overwrites the leading bytes. Checks of the whole
    // structure therefore start at sizeof(size_t). The caller frees the block.
    std::memset(p, pattern, bytes);
    std::memcpy(p, &size, sizeof size);
    return p;
}

// The bytes from `from` to `to` must still hold the pattern.
void untouched(const unsigned char* p, size_t from, size_t to, const char* what)
{
    // An empty or reversed range passes, so callers may give the library's sizeof as the start
    // even when the caller's structure is shorter than that.
    for (size_t i = from; i < to; ++i)
        if (p[i] != pattern)
            finding(what);
}

// A size near `exact`, as a caller might get it wrong or right.
size_t choose_size(uint8_t choice, size_t exact, size_t smallest)
{
    // The low three bits pick the case, and 6 and 7 both give the exact size, so that calls often
    // get as far as succeeding. With exact 24 and smallest 16, choices 0 to 4 give 15, 16, 23, 25
    // and 88. The guards keep a size of zero from wrapping round to SIZE_MAX.
    switch (choice % 8) {
    case 0: return smallest > 0 ? smallest - 1 : 0;
    case 1: return smallest;
    case 2: return exact > 0 ? exact - 1 : 0;
    case 3: return exact + 1;
    case 4: return exact + 64;
    // A small size from 0 to 31 that has nothing to do with the structure: choice 29 gives 29 / 8
    // = 3.
    case 5: return choice / 8;
    default: return exact;
    }
}

// What the fuzzer believes about the container, kept beside it so that later calls can be checked
// against earlier answers. The data is borrowed from the fuzzer's input, and the container is
// destroyed before that input goes away.
struct state {
    mirabon_container* c;
    const uint8_t* data;
    size_t size;
    int version;
    // True only from a successful open until the next failed open or close. While it holds,
    // mirabon_get_info has no excuse to fail on a structure that is large enough.
    bool open;
    int32_t sets;      // once info told it; else 0
    int textures;
    size_t counts[16];  // each set's change count, once listed; SIZE_MAX before
};

// A set index: mostly real ones, sometimes just outside.
int choose_set(fuzz_bytes& p, const state& s)
{
    // Bytes from 0xF0 up are the indices outside: with 3 sets, 0xF2 gives 3 + 2 = 5 and 0xFF gives
    // -1. The sum is made in 64 bits because a count near INT32_MAX would overflow an int.
    const uint8_t b = take_u8(p);
    // Just past the last set; a count of INT32_MAX has no index past it.
    if (b >= 0xF0)
        return b == 0xFF ? -1 : int(std::min<int64_t>(int64_t(s.sets) + (b & 3), INT32_MAX));
    // Before any count is known, the first four indices are tried blindly.
    return s.sets > 0 ? b % s.sets : b % 4;
}

size_t choose_change(fuzz_bytes& p)
{
    const uint8_t b = take_u8(p);
    // Indices stay below 32 to match the array in image_size(), which can look up nothing further.
    // SIZE_MAX probes for index arithmetic that wraps.
    return b == 0xFF ? SIZE_MAX : b % 32;
}

void check_message(const state& s)
{
    // Walking the whole string lets ASan catch a message that has been freed or lacks its
    // terminator. This runs after every step, including a close.
    const char* m = mirabon_last_message(s.c);
    if (m == nullptr)
        finding("mirabon_last_message gave null");
    (void)std::strlen(m);
}

void do_open(state& s, fuzz_bytes& p)
{
    const uint8_t how = take_u8(p);
    int version = s.version;
    // Five bits of version, 0 to 31, so both refused and accepted ones come up: 15 asks for
    // version 1, 23 for version 2.
    if (how % 8 == 7)
        version = how / 8;
    const mirabon_status st = mirabon_open_memory(s.c, s.data, s.size, version);
    expect(st, opening, "mirabon_open_memory");
    // Two-way check: version 2 or 3 must not end in ARGUMENT however damaged the data is, and any
    // other version must.
    if ((version == 2 || version == 3) != (st != MIRABON_ERROR_ARGUMENT))
        finding("mirabon_open_memory's ARGUMENT is not the version's alone");
    // Everything learned is dropped even when the open failed. The same bytes read as another
    // version may list other counts, which agree_count() would otherwise report as a
    // contradiction.
    s.open = st == MIRABON_OK;
    s.sets = 0;
    s.textures = 0;
    for (size_t& n : s.counts)
        n = SIZE_MAX;
}

void do_info(state& s, fuzz_bytes& p)
{
    const size_t size = choose_size(take_u8(p), sizeof(mirabon_container_info), MIRABON_CONTAINER_INFO_SIZE_0_1);
    unsigned char* raw = sized_struct(size);
    const mirabon_status st = mirabon_get_info(s.c, reinterpret_cast<mirabon_container_info*>(raw));
    expect(st, ok | argument, "mirabon_get_info");
    if (size < MIRABON_CONTAINER_INFO_SIZE_0_1) {
        if (st != MIRABON_ERROR_ARGUMENT)
            finding("mirabon_get_info took a size below 0.1's");
        // The first field holds the size the fuzzer wrote, so the comparison starts behind it. A
        // refused call may not have touched the rest.
        untouched(raw, sizeof(size_t), size, "mirabon_get_info wrote into a refused structure");
    } else if (st == MIRABON_OK) {
        mirabon_container_info info{};
        std::memcpy(&info, raw, sizeof info);
        if ((info.version != 2 && info.version != 3) || info.palette_count < 0 || info.palette_count > 65535 ||
            info.texture_count < 0 || info.texture_count > 65535)
            finding("mirabon_get_info gave values outside their ranges");
        // The only place where the counts are learned. choose_set() and do_texture_info() aim at
        // real indices only after an information call has succeeded since the last open.
        s.sets = info.set_count;
        s.textures = info.texture_count;
        untouched(raw, sizeof info, size, "mirabon_get_info wrote past its own structure");
    } else if (s.open) {
        finding("mirabon_get_info failed on an open container");
    }
    std::free(raw);
}

void do_texture_info(state& s, fuzz_bytes& p)
{
    const uint8_t which = take_u8(p);
    // The modulus is one more than the count, so the index just past the last texture comes up
    // too: with 3 textures the choices are 0 to 3. 0xFF gives -1.
    const int texture = which == 0xFF ? -1 : s.textures > 0 ? which % (s.textures + 1) : which % 4;
    const size_t size = choose_size(take_u8(p), sizeof(mirabon_texture_info), MIRABON_TEXTURE_INFO_SIZE_0_1);
    unsigned char* raw = sized_struct(size);
    const mirabon_status st = mirabon_get_texture_info(s.c, texture, reinterpret_cast<mirabon_texture_info*>(raw));
    // Describing a texture has a narrower set than drawing: CONTAINER, EXPANSION and IMAGE are not
    // acceptable answers here.
    expect(st, ok | argument | bit(MIRABON_ERROR_RENDER) | bit(MIRABON_ERROR_TEXTURE) | no_memory,
           "mirabon_get_texture_info");
    if (size < MIRABON_TEXTURE_INFO_SIZE_0_1 && st != MIRABON_ERROR_ARGUMENT)
        finding("mirabon_get_texture_info took a size below 0.1's");
    if (st == MIRABON_OK) {
        mirabon_texture_info info{};
        std::memcpy(&info, raw, sizeof info);
        if ((info.bits_per_texel != 4 && info.bits_per_texel != 8) || (info.indexed != 0 && info.indexed != 1))
            finding("mirabon_get_texture_info gave values outside their ranges");
        untouched(raw, sizeof info, size, "mirabon_get_texture_info wrote past its own structure");
    }
    std::free(raw);
}

// The count a set was first listed with; every later listing must agree.
void agree_count(state& s, int set, size_t count)
{
    // Sets beyond the 16 slots are not tracked, and negative indices must not reach the array.
    if (set < 0 || size_t(set) >= sizeof s.counts / sizeof s.counts[0])
        return;
    if (s.counts[set] != SIZE_MAX && s.counts[set] != count)
        finding("two listings of one set gave different counts");
    s.counts[set] = count;
}

size_t known_count(const state& s, int set)
{
    // Without an earlier listing, 4 stands in as the exact count, so that a first call still
    // brings some room.
    return set >= 0 && size_t(set) < sizeof s.counts / sizeof s.counts[0] && s.counts[set] != SIZE_MAX ? s.counts[set]
                                                                                                      : 4;
}

void do_changes(state& s, fuzz_bytes& p)
{
    const int set = choose_set(p, s);
    // Sized around the count from an earlier listing, so a repeated call can hit exactly one too
    // few, enough or one too many. A capacity of 0 goes with a null pointer, the way a caller asks
    // for the count alone.
    const size_t capacity = choose_size(take_u8(p), known_count(s, set), 0);
    auto* changes = static_cast<mirabon_change*>(capacity > 0 ? std::malloc(capacity * sizeof(mirabon_change)) : nullptr);
    if (capacity > 0 && changes == nullptr)
        finding("no memory for the changes");
    // Starts at a value the limit below rejects, so a success that never sets the count is caught.
    size_t count = SIZE_MAX;
    const mirabon_status st = mirabon_get_changes(s.c, set, changes, capacity, &count);
    expect(st, listing, "mirabon_get_changes");
    if (st == MIRABON_OK) {
        if (count > 65536)
            finding("mirabon_get_changes counted more than 65536 changes");
        agree_count(s, set, count);
        // Only elements both counted and within capacity were written; reading others would touch
        // uninitialised or foreign memory. Frames must strictly increase within 0 to 65535, which
        // is also why no more than 65536 changes can exist. A palette or texture of -1 is
        // accepted.
        for (size_t k = 0; k < count && k < capacity; ++k)
            if (changes[k].frame < 0 || changes[k].frame > 65535 || changes[k].palette < -1 || changes[k].texture < -1 ||
                (k > 0 && changes[k].frame <= changes[k - 1].frame))
                finding("mirabon_get_changes gave a change out of order or range");
    }
    std::free(changes);
}

void do_change_list(state& s, fuzz_bytes& p)
{
    const int set = choose_set(p, s);
    const uint8_t how = take_u8(p);
    // Element sizes of callers built against other headers: one byte too small, the oldest
    // accepted, the current one, and two larger ones whose extra tail the library must leave
    // alone.
    static const size_t element_sizes[] = {MIRABON_CHANGE_SIZE_0_1 - 1, MIRABON_CHANGE_SIZE_0_1,
                                           sizeof(mirabon_change), sizeof(mirabon_change) + 4,
                                           sizeof(mirabon_change) + 20};
    // One byte makes both choices. For 13, 13 % 5 = 3 takes the current size plus 4, and 13 / 5 =
    // 2 takes a capacity one below the known count.
    const size_t element = element_sizes[how % 5];
    const size_t capacity = choose_size(uint8_t(how / 5), known_count(s, set), 0);
    const size_t bytes = capacity * element;
    auto* raw = static_cast<unsigned char*>(bytes > 0 ? std::malloc(bytes) : nullptr);
    if (bytes > 0 && raw == nullptr)
        finding("no memory for the change list");
    // Filled in full, so that both the tails of written elements and whole unused elements can be
    // checked afterwards.
    if (raw != nullptr)
        std::memset(raw, pattern, bytes);
    size_t count = SIZE_MAX;
    const mirabon_status st = mirabon_get_change_list(s.c, set, raw, element, capacity, &count);
    expect(st, listing, "mirabon_get_change_list");
    if (element < MIRABON_CHANGE_SIZE_0_1 && st != MIRABON_ERROR_ARGUMENT)
        finding("mirabon_get_change_list took an element size below 0.1's");
    if (st == MIRABON_OK) {
        agree_count(s, set, count);
        // The library may fill an element up to its own structure size or the caller's element
        // size, whichever is smaller. Elements lie at multiples of the caller's size, so the
        // stride below is element, not sizeof(mirabon_change).
        const size_t written = element < sizeof(mirabon_change) ? element : sizeof(mirabon_change);
        for (size_t k = 0; k < capacity; ++k)
            if (k >= count)
                untouched(raw + k * element, 0, element, "mirabon_get_change_list wrote an element past the count");
            else
                untouched(raw + k * element, written, element, "mirabon_get_change_list wrote a newer caller's tail");
    }
    std::free(raw);
}

// The size of a change's image, when the library says what it is.
bool image_size(state& s, int set, size_t change, uint64_t& pixels)
{
    // Asks the library afresh instead of using remembered state, and returns false for a change
    // that cannot be listed, has no texture or has one that cannot be described. pixels is written
    // only on success.
    mirabon_change changes[32];
    size_t count = 0;
    // The order matters: the bound on the array is tested first, then the listing, then the count
    // it filled in, and only then is the element read.
    if (change >= 32 || mirabon_get_changes(s.c, set, changes, 32, &count) != MIRABON_OK || change >= count ||
        changes[change].texture < 0)
        return false;
    mirabon_texture_info info{};
    info.size = sizeof info;
    if (mirabon_get_texture_info(s.c, changes[change].texture, &info) != MIRABON_OK)
        return false;
    // Widened before multiplying, since a 32-bit product of two large dimensions could wrap to a
    // small size.
    pixels = uint64_t(info.width) * info.height;
    return true;
}

// Images up to this size get a buffer of their own; a larger one only a
// buffer too small, which must be refused before any work.
constexpr uint64_t most_pixels = 256 * 256;

void do_render(state& s, fuzz_bytes& p)
{
    const int set = choose_set(p, s);
    const size_t change = choose_change(p);
    const uint8_t how = take_u8(p);
    uint64_t pixels = 0;
    const bool known = image_size(s, set, change, pixels);
    const size_t exact = known && pixels <= most_pixels ? size_t(pixels * 4) : 16;
    // An image over the limit gets 16 bytes whatever the input chose, so a success for it is a
    // finding. At the limit itself, 65536 pixels, the exact buffer is 262144 bytes.
    const size_t size = known && pixels > most_pixels ? 16 : choose_size(how, exact, 0);
    // malloc(0) may return null, which would look like exhausted memory, so a size of 0 still
    // allocates a byte; the library is told 0.
    auto* rgba = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (rgba == nullptr)
        finding("no memory for the pixels");
    // 0xFF also selects the exact size, since 0xFF % 8 is 7, so the null pointer is the only thing
    // wrong with that call.
    const mirabon_status st = mirabon_render_rgba(s.c, set, change, how == 0xFF ? nullptr : rgba, size);
    expect(st, rendering, "mirabon_render_rgba");
    // Success demands a known image, room for four bytes per pixel and a real buffer. The reverse
    // is not checked: a large enough buffer may still meet damaged data.
    if (st == MIRABON_OK && (!known || uint64_t(size) < pixels * 4 || how == 0xFF))
        finding("mirabon_render_rgba succeeded without room for the image");
    std::free(rgba);
}

void do_encode(state& s, fuzz_bytes& p)
{
    const int set = choose_set(p, s);
    const size_t change = choose_change(p);
    uint64_t pixels = 0;
    // This call allocates its own output, so there is no small buffer to stop a large image early;
    // known large ones are skipped. An image of unknown size still goes through, to exercise the
    // failure path.
    if (!image_size(s, set, change, pixels) || pixels <= most_pixels) {
        unsigned char* png = reinterpret_cast<unsigned char*>(&s);
        size_t png_size = 12345;
        const mirabon_status st = mirabon_encode_png(s.c, set, change, &png, &png_size);
        expect(st, rendering, "mirabon_encode_png");
        static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (st != MIRABON_OK && (png != nullptr || png_size != 0))
            finding("mirabon_encode_png failed without clearing its results");
        if (st == MIRABON_OK && (png == nullptr || png_size < 8 || std::memcmp(png, signature, 8) != 0))
            finding("mirabon_encode_png succeeded without a PNG");
        mirabon_free(png);
    }
}

void do_palette(state& s, fuzz_bytes& p)
{
    const int set = choose_set(p, s);
    const size_t change = choose_change(p);
    // In bytes, four per entry: 256 entries need 1024 and 16 need 64.
    const size_t size = choose_size(take_u8(p), 1024, 64);
    auto* rgba = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (rgba == nullptr)
        finding("no memory for the palette");
    // No palette has 777 entries, so a success that leaves the count unset fails the next check,
    // and a refusal that leaves it fails the last one.
    size_t entries = 777;
    const mirabon_status st = mirabon_get_palette_rgba(s.c, set, change, rgba, size, &entries);
    expect(st, rendering, "mirabon_get_palette_rgba");
    if (st == MIRABON_OK && entries != 0 && entries != 16 && entries != 256)
        finding("mirabon_get_palette_rgba gave a count of entries no palette has");
    if (st == MIRABON_OK && entries * 4 > size)
        finding("mirabon_get_palette_rgba said more entries than the buffer holds");
    if (st == MIRABON_ERROR_ARGUMENT && entries != 0)
        finding("mirabon_get_palette_rgba refused without setting its count to 0");
    std::free(rgba);
}

#if MIRABON_VERSION_MINOR >= 3
void do_indices(state& s, fuzz_bytes& p)
{
    const int set = choose_set(p, s);
    const size_t change = choose_change(p);
    const uint8_t how = take_u8(p);
    uint64_t pixels = 0;
    const bool known = image_size(s, set, change, pixels);
    // One byte per pixel here, against four in do_render(), so the exact size is the pixel count
    // itself.
    const size_t exact = known && pixels <= most_pixels ? size_t(pixels) : 16;
    const size_t size = known && pixels > most_pixels ? 16 : choose_size(how, exact, 0);
    auto* indices = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (indices == nullptr)
        finding("no memory for the indices");
    const mirabon_status st = mirabon_render_indices(s.c, set, change, indices, size);
    expect(st, rendering, "mirabon_render_indices");
    if (st == MIRABON_OK && (!known || uint64_t(size) < pixels))
        finding("mirabon_render_indices succeeded without room for the image");
    std::free(indices);
}

void do_palette_values(state& s, fuzz_bytes& p)
{
    const int set = choose_set(p, s);
    const size_t change = choose_change(p);
    // Counted in values, not bytes; the allocation doubles it for 16-bit values. That is why the
    // count of entries is compared with capacity directly.
    const size_t capacity = choose_size(take_u8(p), 256, 16);
    auto* values = static_cast<uint16_t*>(std::malloc(capacity > 0 ? capacity * 2 : 1));
    if (values == nullptr)
        finding("no memory for the palette's values");
    size_t entries = 777;
    const mirabon_status st = mirabon_get_palette_values(s.c, set, change, values, capacity, &entries);
    expect(st, rendering, "mirabon_get_palette_values");
    if (st == MIRABON_OK && ((entries != 0 && entries != 16 && entries != 256) || entries > capacity))
        finding("mirabon_get_palette_values gave a count it has no room for or no palette has");
    std::free(values);
}

void do_indexed_png(state& s, fuzz_bytes& p)
{
    const int set = choose_set(p, s);
    const size_t change = choose_change(p);
    uint64_t pixels = 0;
    // Returns after taking the same bytes as any other path, so the rest of the program is read
    // alike whether or not the image is skipped.
    if (image_size(s, set, change, pixels) && pixels > most_pixels)
        return;
    unsigned char* png = reinterpret_cast<unsigned char*>(&s);
    size_t png_size = 12345;
    const mirabon_status st = mirabon_encode_indexed_png(s.c, set, change, &png, &png_size);
    expect(st, rendering, "mirabon_encode_indexed_png");
    if (st != MIRABON_OK && (png != nullptr || png_size != 0))
        finding("mirabon_encode_indexed_png failed without clearing its results");
    if (st == MIRABON_OK && (png == nullptr || png_size < 8))
        finding("mirabon_encode_indexed_png succeeded without a PNG");
    mirabon_free(png);
}
#endif

void do_image_name(fuzz_bytes& p)
{
    // The input holding conversion specifications would expand, or write through a stray pointer,
    // if the library ever used it as a format string instead of as an argument.
    static const char* const inputs[] = {"", "a", "dir/name.gfo3", "a%s%n.gfo2"};
    const char* input = inputs[take_u8(p) % 4];
    // Signed and scaled, giving -128000 to 127000, so that names with a minus sign and more digits
    // than the padding are covered. The frame covers the whole signed 16-bit range.
    const int set = int(int8_t(take_u8(p))) * 1000;
    const int frame = int(int16_t(take_u16(p)));
    char whole[256];
    // The reference result, built in a buffer ample for the longest of these inputs and numbers.
    const int n = std::snprintf(whole, sizeof whole, "%s_%02d_%03d.png", input, set, frame);
    const size_t size = choose_size(take_u8(p), size_t(n) + 1, 0);
    char* name = static_cast<char*>(size > 0 ? std::malloc(size) : nullptr);
    const size_t length = mirabon_image_name(input, set, frame, name, size);
    if (length != size_t(n))
        finding("mirabon_image_name's length is not the whole name's");
    // The call must behave as snprintf does: return the full length, and store as much as fits
    // with a NUL. "a", set 0, frame 7 is a_00_007.png, 12 characters; a buffer of 12 must hold the
    // first 11. With size 0 there is no buffer to read.
    if (size > 0 && (std::strlen(name) != (size_t(n) < size ? size_t(n) : size - 1) ||
                     std::strncmp(name, whole, std::strlen(name)) != 0))
        finding("mirabon_image_name wrote another name");
    std::free(name);
}

// ---- A whole conversion from memory, images and text to the caller.

struct sink {
    unsigned opened;
    unsigned closed;
};

void* open_image(void* context, const char* name)
{
    auto* images = static_cast<sink*>(context);
    if (name == nullptr || std::strlen(name) == 0)
        finding("an image was opened without a name");
    ++images->opened;
    // The shared counter doubles as the image handle, so close_image() finds it without any
    // allocation for each image.
    return images;
}

int write_image(void*, const unsigned char*, size_t)
{
    return 0;
}

int close_image(void* image)
{
    ++static_cast<sink*>(image)->closed;
    return 0;
}

void take_text(void*, mirabon_stream stream, const char*, size_t)
{
    // The text itself is ignored; only the stream it claims to belong to is checked.
    if (stream != MIRABON_STREAM_OUT && stream != MIRABON_STREAM_ERR)
        finding("text came for a stream that does not exist");
}

void do_convert(const state& s, fuzz_bytes& p)
{
    // The low three bits choose the structure size and bit 0x40 the number of jobs: 0x46 gives the
    // exact size and 3 jobs.
    const uint8_t how = take_u8(p);
    const size_t size = choose_size(how, sizeof(mirabon_convert_options), MIRABON_CONVERT_OPTIONS_SIZE_0_1);
    unsigned char* raw = sized_struct(size);
    auto* options = reinterpret_cast<mirabon_convert_options*>(raw);
    const mirabon_status init = mirabon_convert_options_init_sized(options, size);
    expect(init, ok | argument, "mirabon_convert_options_init_sized");
    // Holds in both directions: each size from the 0.1 size up must be accepted, and each smaller
    // one refused.
    if ((size < MIRABON_CONVERT_OPTIONS_SIZE_0_1) != (init == MIRABON_ERROR_ARGUMENT))
        finding("mirabon_convert_options_init_sized refused a size it accepts, or took one below 0.1's");
    untouched(raw, sizeof(mirabon_convert_options), size, "mirabon_convert_options_init_sized wrote past its own");
    const size_t message_size = take_u8(p) % 80;
    char* message = static_cast<char*>(message_size > 0 ? std::malloc(message_size) : nullptr);
    sink images{0, 0};
    if (init == MIRABON_OK) {
        // The name's ending follows the version bit of the input, not a version that do_open() may
        // have drawn. The conversion gets the bytes directly and does not use the container in the
        // state.
        options->input_path = s.version == 2 ? "fuzz.gfo2" : "fuzz.gfo3";
        options->data = s.data;
        options->data_size = s.size;
        options->jobs = (how & 0x40) != 0 ? 3 : 1;
        options->budget = 1024;
        options->text = take_text;
        options->image_open = open_image;
        options->image_write = write_image;
        options->image_close = close_image;
        options->image_context = &images;
        const mirabon_status st = mirabon_convert(options, message, message_size);
        expect(st, converting, "mirabon_convert");
        // Checked whatever the status was, so a conversion that fails half-way must still close
        // what it opened.
        if (images.opened != images.closed)
            finding("mirabon_convert opened an image it never closed");
        // The buffer came from malloc, so it is searched within its own length; strlen would run
        // past the end if the NUL were absent.
        if (message_size > 0 && std::memchr(message, '\0', message_size) == nullptr)
            finding("mirabon_convert left its message without its NUL");
        untouched(raw, sizeof(mirabon_convert_options), size, "mirabon_convert wrote into the caller's options");
    }
    std::free(message);
    std::free(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The declared length is cut to what is there. In an input of 10 bytes, a length of 3 leaves 5
    // container bytes starting at offset 5, while a length of 200 takes all 8 and leaves an empty
    // container.
    const size_t program = data[1] < size - 2 ? data[1] : size - 2;
    fuzz_bytes p{data + 2, program, 0};
    state s{};
    s.c = mirabon_create();
    if (s.c == nullptr)
        return 0;
    s.data = data + 2 + program;
    s.size = size - 2 - program;
    s.version = (data[0] & 1) != 0 ? 3 : 2;
    // An empty source yields zeros, so this first open uses the version from byte 0 and takes
    // nothing from the program.
    fuzz_bytes none{nullptr, 0, 0};
    // Must come before any other operation: state s{} leaves the counts at 0, which would read as
    // sets already listed with no changes, and only do_open() marks them as unlisted.
    do_open(s, none);
    do_info(s, none);
    // Bounded by the program's end and by 64 steps. A step that begins on the last byte still
    // runs, with zeros for its other choices.
    for (unsigned steps = 0; !exhausted(p) && steps < 64; ++steps) {
        switch (take_u8(p) % 16) {
        case 0: do_open(s, p); break;
        case 1: do_info(s, p); break;
        case 2: do_texture_info(s, p); break;
        case 3: do_changes(s, p); break;
        case 4: do_change_list(s, p); break;
        case 5: do_render(s, p); break;
        case 6: do_encode(s, p); break;
        case 7: do_palette(s, p); break;
        case 8: do_image_name(p); break;
        case 9: do_convert(s, p); break;
        case 10:
            // The remembered sets and counts stay, so later steps call a closed container with
            // indices that used to be real. Only open changes, which lifts the demand that
            // mirabon_get_info succeed.
            mirabon_close(s.c);
            s.open = false;
            break;
#if MIRABON_VERSION_MINOR >= 3
        // Built against a minor version below 3, operations 11 to 13 go to the default case, so
        // one input can run a different program there.
        case 11: do_indices(s, p); break;
        case 12: do_palette_values(s, p); break;
        case 13: do_indexed_png(s, p); break;
#endif
        // The remaining operation numbers ask for the text of any status from -128 to 127, most of
        // them outside the enumeration.
        default: (void)mirabon_status_string(mirabon_status(int8_t(take_u8(p)))); break;
        }
        check_message(s);
    }
    mirabon_destroy(s.c);
    return 0;
}
