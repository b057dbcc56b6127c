#include "texture/rle.h"

#include <cstring>

// Packets, each starting with a control byte c:
//
//   c            packet   count n            followed by
//   1xxxxxxx     repeat   (c & 0x7f) + 3     1 value byte, written n times
//   0xxxxxxx     literal  c + 1              n bytes, copied
//
// No header, end marker or padding: the stream is packets and nothing else.
namespace {

constexpr unsigned char repeat_flag = 0x80;  // 1xxxxxxx
const fault failed = make_fault(fault_kind::expansion);

}  // namespace

fault rle_expand(const unsigned char* input, uint64_t input_length, unsigned char* output,
                 uint64_t output_length)
{
    // 64-bit counters: neither o + n nor i + n can wrap for u32 sizes.
    uint64_t o = 0;
    uint64_t i = 0;
    while (i < input_length) {
        const unsigned char c = input[i++];
        const bool repeat = (c & repeat_flag) != 0;
        const uint64_t n = repeat ? uint64_t(c & 0x7f) + 3 : uint64_t(c) + 1;
        if (i >= input_length || o + n > output_length)
            return failed;
        if (repeat) {
            const unsigned char value = input[i++];
            if (output != nullptr)
                std::memset(output + o, value, size_t(n));
        } else {
            // A literal cut short by the end of the input copies what is
            // there and still counts in full; the final check catches it.
            const uint64_t available = input_length - i < n ? input_length - i : n;
            if (output != nullptr)
                std::memcpy(output + o, input + i, size_t(available));
            i += n;
        }
        o += n;
    }
    if (o != output_length || i != input_length)
        return make_fault(fault_kind::expansion_sizes, int64_t(o), int64_t(output_length));
    return {};
}

rle_cursor rle_start(const unsigned char* input, uint64_t input_length)
{
    return rle_cursor{input, input_length, 0, 0, false, 0};
}

void rle_take(rle_cursor& cursor, unsigned char* output, size_t count)
{
    while (count > 0) {
        if (cursor.packet_left == 0) {
            if (cursor.position >= cursor.input_length)
                break;
            const unsigned char c = cursor.input[cursor.position++];
            cursor.repeat = (c & repeat_flag) != 0;
            cursor.packet_left = cursor.repeat ? uint64_t(c & 0x7f) + 3 : uint64_t(c) + 1;
            if (cursor.repeat) {
                if (cursor.position >= cursor.input_length)
                    break;
                cursor.value = cursor.input[cursor.position++];
            }
        }
        size_t n = cursor.packet_left < count ? size_t(cursor.packet_left) : count;
        if (cursor.repeat) {
            std::memset(output, cursor.value, n);
        } else {
            const uint64_t available = cursor.input_length - cursor.position;
            if (available < n) {
                cursor.packet_left = n = size_t(available);
                if (n == 0)
                    break;
            }
            std::memcpy(output, cursor.input + cursor.position, n);
            cursor.position += n;
        }
        cursor.packet_left -= n;
        output += n;
        count -= n;
    }
    std::memset(output, 0, count);
}

namespace {

void take_expanded(void* context, unsigned char* texels, size_t count)
{
    rle_take(*static_cast<rle_cursor*>(context), texels, count);
}

}  // namespace

texel_source rle_texel_source(rle_cursor& cursor)
{
    return texel_source{&cursor, take_expanded};
}
