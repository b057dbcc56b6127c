#include "texture/rle_encode.h"

#include <cstdlib>
#include <cstring>

#include "common/memory.h"

// Packets as the expansion reads them:
//
//   c            packet   count n            costs
//   1xxxxxxx     repeat   (c & 0x7f) + 3     2 bytes, n of one value
//   0xxxxxxx     literal  c + 1              n + 1 bytes
//
// The shortest stream is found from the end backwards: cost[i] is the least
// it takes to code bytes i.. to the end, and each position keeps the packet
// that gives it. Both kinds take the least over a window of positions that
// slides one byte a step, so a queue of rising minima finds each in constant
// time and the parse is linear.
namespace {

constexpr unsigned longest_literal = 128;
constexpr unsigned shortest_repeat = 3;
constexpr unsigned longest_repeat = 130;
constexpr uint16_t repeat_flag = 0x8000;

// The least key among the positions in the window, oldest first. Positions
// enter as the parse steps back, each below the last, and the oldest (the
// highest) leave first; the keys rise from the oldest to the newest, so the
// least is the oldest.
struct window_minimum {
    static constexpr unsigned capacity = 256;  // more than either window holds
    size_t position[capacity];
    uint64_t key[capacity];
    unsigned oldest;
    unsigned count;
};

void clear(window_minimum& w)
{
    w.oldest = w.count = 0;
}

// Keys at or above the new one can never be the least again.
void enter(window_minimum& w, size_t position, uint64_t key)
{
    while (w.count > 0 && w.key[(w.oldest + w.count - 1) % window_minimum::capacity] >= key)
        --w.count;
    const unsigned slot = (w.oldest + w.count) % window_minimum::capacity;
    w.position[slot] = position;
    w.key[slot] = key;
    ++w.count;
}

void leave_above(window_minimum& w, size_t last)
{
    while (w.count > 0 && w.position[w.oldest] > last) {
        w.oldest = (w.oldest + 1) % window_minimum::capacity;
        --w.count;
    }
}

struct parse {
    uint64_t* cost;   // size + 1 entries
    uint16_t* taken;  // the packet at each position: length, and the flag for a repeat
};

void find_packets(const unsigned char* input, size_t size, parse& p)
{
    window_minimum literals;  // keys j + cost[j]: a literal from i to j costs 1 + (j - i)
    window_minimum repeats;   // keys cost[j], within the run of equal bytes at i
    clear(literals);
    clear(repeats);
    p.cost[size] = 0;
    size_t run_end = size;  // one past the run of equal bytes at i
    for (size_t i = size; i-- > 0;) {
        if (i + 1 < size && input[i + 1] != input[i]) {
            run_end = i + 1;
            clear(repeats);
        }
        enter(literals, i + 1, i + 1 + p.cost[i + 1]);
        leave_above(literals, i + longest_literal);
        const size_t j = literals.position[literals.oldest];
        p.cost[i] = 1 + literals.key[literals.oldest] - i;
        p.taken[i] = uint16_t(j - i);

        if (i + shortest_repeat <= run_end)
            enter(repeats, i + shortest_repeat, p.cost[i + shortest_repeat]);
        leave_above(repeats, i + longest_repeat);
        if (repeats.count > 0 && 2 + repeats.key[repeats.oldest] < p.cost[i]) {
            p.cost[i] = 2 + repeats.key[repeats.oldest];
            p.taken[i] = uint16_t(repeat_flag | (repeats.position[repeats.oldest] - i));
        }
    }
}

size_t write_packets(const unsigned char* input, size_t size, const parse& p, unsigned char* output)
{
    size_t out = 0;
    for (size_t i = 0; i < size;) {
        const size_t n = p.taken[i] & ~repeat_flag;
        if (p.taken[i] & repeat_flag) {
            output[out++] = static_cast<unsigned char>(0x80 | (n - shortest_repeat));
            output[out++] = input[i];
        } else {
            output[out++] = static_cast<unsigned char>(n - 1);
            std::memcpy(output + out, input + i, n);
            out += n;
        }
        i += n;
    }
    return out;
}

}  // namespace

bool rle_encode(const unsigned char* input, size_t size, unsigned char* output, size_t& written)
{
    written = 0;
    parse p{static_cast<uint64_t*>(allocate_or_null((uint64_t(size) + 1) * sizeof(uint64_t))),
            static_cast<uint16_t*>(allocate_or_null(uint64_t(size) * sizeof(uint16_t)))};
    const bool ok = p.cost != nullptr && p.taken != nullptr;
    if (ok) {
        find_packets(input, size, p);
        written = write_packets(input, size, p, output);
    }
    std::free(p.cost);
    std::free(p.taken);
    return ok;
}
