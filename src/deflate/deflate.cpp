#include "deflate/deflate.h"

#include <cstdlib>
#include <cstring>

#include "deflate/deflate_routines.h"

// Terms, as zlib's algorithm uses them: the window holds two halves of
// w_size bytes and slides down by one half when the scan nears its end; a
// string is the 3 bytes at a position, hashed into `head` (the newest
// position of each hash) and `prev` (each position's older one of the same
// hash, a chain); strstart is the next position to code and lookahead the
// bytes read beyond it; a block collects symbols until the symbol buffer is
// full and is then coded stored, with the fixed codes or with its own.

namespace {

constexpr unsigned min_match = 3;
constexpr unsigned max_match = 258;
// Enough bytes ahead for a longest match and the hash of the string after it.
constexpr unsigned min_lookahead = max_match + min_match + 1;
// A match of 3 this far back costs more than its literals.
constexpr unsigned too_far = 4096;
// Bytes past the data that are zeroed once, so a match never compares bytes
// that were never written.
constexpr unsigned win_init = max_match;

constexpr int length_codes = 29;
constexpr int literals = 256;
constexpr int l_codes = literals + 1 + length_codes;
constexpr int d_codes = 30;
constexpr int bl_codes = 19;
constexpr int heap_size = 2 * l_codes + 1;
constexpr int max_bits = 15;
constexpr int max_bl_bits = 7;
constexpr int end_block = 256;
constexpr int rep_3_6 = 16;
constexpr int repz_3_10 = 17;
constexpr int repz_11_138 = 18;

constexpr int extra_lbits[length_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int extra_dbits[d_codes] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int extra_blbits[bl_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// RFC 1951's order of the code length code lengths.
constexpr unsigned char bl_order[bl_codes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A code: its frequency while the block gathers, then its bit pattern; its
// parent while the tree is built, then its length.
struct code_entry {
    uint16_t freq_or_code;
    uint16_t dad_or_len;
};

struct code_tables {
    code_entry static_ltree[l_codes + 2];
    code_entry static_dtree[d_codes];
    unsigned char dist_code[512];   // distances 1..256 direct, then by 128
    unsigned char length_code[256];  // match length - 3 to its code
    int base_length[length_codes];
    int base_dist[d_codes];
};

unsigned reverse_bits(unsigned code, int length)
{
    unsigned reversed = 0;
    for (int i = 0; i < length; ++i) {
        reversed = reversed << 1 | (code & 1);
        code >>= 1;
    }
    return reversed;
}

// Canonical codes from the lengths of codes 0..max_code, as RFC 1951 3.2.2.
void make_codes(code_entry* tree, int max_code, const uint16_t* bl_count)
{
    uint16_t next_code[max_bits + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= max_bits; ++bits) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = uint16_t(code);
    }
    for (int n = 0; n <= max_code; ++n) {
        const int length = tree[n].dad_or_len;
        if (length != 0)
            tree[n].freq_or_code = uint16_t(reverse_bits(next_code[length]++, length));
    }
}

code_tables make_tables()
{
    code_tables t{};
    int length = 0;
    int code = 0;
    for (code = 0; code < length_codes - 1; ++code) {
        t.base_length[code] = length;
        for (int n = 0; n < 1 << extra_lbits[code]; ++n)
            t.length_code[length++] = (unsigned char)code;
    }
    // Length 258 has a code of its own; 227..257 keep code 27's last entry
    // out of reach of 258.
    t.length_code[length - 1] = (unsigned char)code;
    int dist = 0;
    for (code = 0; code < 16; ++code) {
        t.base_dist[code] = dist;
        for (int n = 0; n < 1 << extra_dbits[code]; ++n)
            t.dist_code[dist++] = (unsigned char)code;
    }
    dist >>= 7;
    for (; code < d_codes; ++code) {
        t.base_dist[code] = dist << 7;
        for (int n = 0; n < 1 << (extra_dbits[code] - 7); ++n)
            t.dist_code[256 + dist++] = (unsigned char)code;
    }
    uint16_t bl_count[max_bits + 1] = {};
    int n = 0;
    for (; n <= 143; ++n)
        t.static_ltree[n].dad_or_len = 8, ++bl_count[8];
    for (; n <= 255; ++n)
        t.static_ltree[n].dad_or_len = 9, ++bl_count[9];
    for (; n <= 279; ++n)
        t.static_ltree[n].dad_or_len = 7, ++bl_count[7];
    for (; n <= 287; ++n)
        t.static_ltree[n].dad_or_len = 8, ++bl_count[8];
    // Codes 286 and 287 are never sent but shape the fixed code.
    make_codes(t.static_ltree, l_codes + 1, bl_count);
    for (n = 0; n < d_codes; ++n) {
        t.static_dtree[n].dad_or_len = 5;
        t.static_dtree[n].freq_or_code = uint16_t(reverse_bits(unsigned(n), 5));
    }
    return t;
}

const code_tables& tables()
{
    static const code_tables t = make_tables();
    return t;
}

inline unsigned dist_code(unsigned dist)
{
    return dist < 256 ? tables().dist_code[dist] : tables().dist_code[256 + (dist >> 7)];
}

struct level_config {
    uint16_t good_length;  // past this length the chain is searched a quarter as far
    uint16_t max_lazy;     // no lazy search past this length (the insert limit when fast)
    uint16_t nice_length;  // a match this long ends the search
    uint16_t max_chain;    // chain entries searched at most
    bool lazy;
};

constexpr level_config level_configs[10] = {
    {0, 0, 0, 0, false},        {4, 4, 8, 4, false},      {4, 5, 16, 8, false},     {4, 6, 32, 32, false},
    {4, 4, 16, 16, true},       {8, 16, 32, 32, true},    {8, 16, 128, 128, true},  {8, 32, 128, 256, true},
    {32, 128, 258, 1024, true}, {32, 258, 258, 4096, true},
};

struct tree_desc {
    code_entry* dyn_tree;
    int max_code;
    const code_entry* static_tree;
    const int* extra_bits;
    int extra_base;
    int elems;
    int max_length;
};

enum class stream_status { init, busy, finished };
enum class block_state { need_more, block_done, finish_done };

}  // namespace

struct deflate_state {
    deflate_sink sink;
    bool sink_failed;

    int level;
    deflate_strategy strategy;
    unsigned w_bits, w_size, w_mask;
    unsigned hash_bits, hash_size, hash_mask, hash_shift;
    unsigned max_lazy, good_match, nice_match, max_chain;
    bool lazy;

    unsigned char* window;  // 2 * w_size bytes and a tail for wide compares
    uint64_t window_size;
    uint64_t high_water;
    uint16_t* prev;
    uint16_t* prev2;  // each position's entry two along its chain
    uint16_t* prev3;  // and three along
    uint16_t* head;

    unsigned ins_h;
    long block_start;
    unsigned strstart, lookahead, match_start, prev_match;
    unsigned match_length, prev_length, insert;
    bool match_available;

    const unsigned char* next_in;
    size_t avail_in;
    uint32_t adler;
    stream_status status;
    int last_flush;
    bool trailer_written;

    code_entry dyn_ltree[heap_size];
    code_entry dyn_dtree[2 * d_codes + 1];
    code_entry bl_tree[2 * bl_codes + 1];
    tree_desc l_desc, d_desc, bl_desc;
    uint16_t bl_count[max_bits + 1];
    int heap[2 * l_codes + 1];
    int heap_len, heap_max;
    unsigned char depth[2 * l_codes + 1];
    uint64_t opt_len, static_len;

    unsigned lit_bufsize;
    unsigned char* sym_buf;  // (distance low, distance high, length or literal)
    unsigned sym_next, sym_end;

    unsigned char* out;  // finished bytes not yet given to the sink
    size_t out_size, out_room;
    uint64_t bi_buf;
    int bi_valid;
};

namespace {

// ---- output ----------------------------------------------------------------

void drain(deflate_state& s)
{
    if (s.out_size != 0 && !s.sink_failed && !s.sink.write(s.sink.context, s.out, s.out_size))
        s.sink_failed = true;
    s.out_size = 0;
}

// Room for at least `bytes` more, draining when short.
inline void reserve(deflate_state& s, size_t bytes)
{
    if (s.out_room - s.out_size < bytes)
        drain(s);
}

inline void put_byte(deflate_state& s, unsigned char b)
{
    reserve(s, 1);
    s.out[s.out_size++] = b;
}

inline void put_short_lsb(deflate_state& s, unsigned w)
{
    put_byte(s, (unsigned char)w);
    put_byte(s, (unsigned char)(w >> 8));
}

inline void put_short_msb(deflate_state& s, unsigned w)
{
    put_byte(s, (unsigned char)(w >> 8));
    put_byte(s, (unsigned char)w);
}

// The bit buffer holds up to 63 bits; full, its 8 bytes go out at once.
inline void send_bits(deflate_state& s, uint64_t value, int length)
{
    if (s.bi_valid + length < 64) {
        s.bi_buf |= value << s.bi_valid;
        s.bi_valid += length;
        return;
    }
    s.bi_buf |= value << s.bi_valid;
    reserve(s, 8);
    unsigned char* o = s.out + s.out_size;
    for (int i = 0; i < 8; ++i)
        o[i] = (unsigned char)(s.bi_buf >> (8 * i));
    s.out_size += 8;
    const int used = 64 - s.bi_valid;
    s.bi_buf = value >> used;
    s.bi_valid += length - 64;
}

inline void send_code(deflate_state& s, int c, const code_entry* tree)
{
    send_bits(s, tree[c].freq_or_code, tree[c].dad_or_len);
}

// Every whole byte of the bit buffer goes out; fewer than 8 bits stay.
void flush_bits(deflate_state& s)
{
    while (s.bi_valid >= 8) {
        put_byte(s, (unsigned char)s.bi_buf);
        s.bi_buf >>= 8;
        s.bi_valid -= 8;
    }
}

// To the next byte boundary.
void windup_bits(deflate_state& s)
{
    flush_bits(s);
    if (s.bi_valid > 0)
        put_byte(s, (unsigned char)s.bi_buf);
    s.bi_buf = 0;
    s.bi_valid = 0;
}

// ---- trees -----------------------------------------------------------------

void init_block(deflate_state& s)
{
    for (int n = 0; n < l_codes; ++n)
        s.dyn_ltree[n].freq_or_code = 0;
    for (int n = 0; n < d_codes; ++n)
        s.dyn_dtree[n].freq_or_code = 0;
    for (int n = 0; n < bl_codes; ++n)
        s.bl_tree[n].freq_or_code = 0;
    s.dyn_ltree[end_block].freq_or_code = 1;
    s.opt_len = s.static_len = 0;
    s.sym_next = 0;
}

// n before m in the heap: less frequent, or as frequent and no deeper.
inline bool smaller(const code_entry* tree, int n, int m, const unsigned char* depth)
{
    return tree[n].freq_or_code < tree[m].freq_or_code ||
           (tree[n].freq_or_code == tree[m].freq_or_code && depth[n] <= depth[m]);
}

void sift_down(deflate_state& s, const code_entry* tree, int k)
{
    const int v = s.heap[k];
    int j = k << 1;
    while (j <= s.heap_len) {
        if (j < s.heap_len && smaller(tree, s.heap[j + 1], s.heap[j], s.depth))
            ++j;
        if (smaller(tree, v, s.heap[j], s.depth))
            break;
        s.heap[k] = s.heap[j];
        k = j;
        j <<= 1;
    }
    s.heap[k] = v;
}

// The lengths of the codes from the built tree, none over the limit: codes
// past it are brought up, the same number taken down from a shorter length,
// and the lengths then dealt out again in order of frequency.
void assign_lengths(deflate_state& s, tree_desc& desc)
{
    code_entry* tree = desc.dyn_tree;
    const int max_code = desc.max_code;
    int overflow = 0;
    for (int bits = 0; bits <= max_bits; ++bits)
        s.bl_count[bits] = 0;
    // The parent's length is set before its children's, from the root down.
    tree[s.heap[s.heap_max]].dad_or_len = 0;
    int h;
    for (h = s.heap_max + 1; h < heap_size; ++h) {
        const int n = s.heap[h];
        int bits = tree[tree[n].dad_or_len].dad_or_len + 1;
        if (bits > desc.max_length)
            bits = desc.max_length, ++overflow;
        tree[n].dad_or_len = uint16_t(bits);
        if (n > max_code)
            continue;  // an inner node
        ++s.bl_count[bits];
        int xbits = 0;
        if (n >= desc.extra_base)
            xbits = desc.extra_bits[n - desc.extra_base];
        const uint16_t f = tree[n].freq_or_code;
        s.opt_len += uint64_t(f) * unsigned(bits + xbits);
        if (desc.static_tree != nullptr)
            s.static_len += uint64_t(f) * unsigned(desc.static_tree[n].dad_or_len + xbits);
    }
    if (overflow == 0)
        return;
    do {
        int bits = desc.max_length - 1;
        while (s.bl_count[bits] == 0)
            --bits;
        --s.bl_count[bits];
        s.bl_count[bits + 1] += 2;
        --s.bl_count[desc.max_length];
        overflow -= 2;
    } while (overflow > 0);
    for (int bits = desc.max_length; bits != 0; --bits) {
        int n = s.bl_count[bits];
        while (n != 0) {
            const int m = s.heap[--h];
            if (m > max_code)
                continue;
            if (unsigned(tree[m].dad_or_len) != unsigned(bits)) {
                s.opt_len += (uint64_t(bits) - tree[m].dad_or_len) * tree[m].freq_or_code;
                tree[m].dad_or_len = uint16_t(bits);
            }
            --n;
        }
    }
}

void build_tree(deflate_state& s, tree_desc& desc)
{
    code_entry* tree = desc.dyn_tree;
    int max_code = -1;
    s.heap_len = 0;
    s.heap_max = heap_size;
    for (int n = 0; n < desc.elems; ++n) {
        if (tree[n].freq_or_code != 0) {
            s.heap[++s.heap_len] = max_code = n;
            s.depth[n] = 0;
        } else {
            tree[n].dad_or_len = 0;
        }
    }
    // At least two codes, so that each has a length; the bits they add are
    // taken off again.
    while (s.heap_len < 2) {
        const int node = s.heap[++s.heap_len] = max_code < 2 ? ++max_code : 0;
        tree[node].freq_or_code = 1;
        s.depth[node] = 0;
        --s.opt_len;
        if (desc.static_tree != nullptr)
            s.static_len -= desc.static_tree[node].dad_or_len;
    }
    desc.max_code = max_code;
    for (int n = s.heap_len / 2; n >= 1; --n)
        sift_down(s, tree, n);
    int node = desc.elems;
    do {
        const int n = s.heap[1];
        s.heap[1] = s.heap[s.heap_len--];
        sift_down(s, tree, 1);
        const int m = s.heap[1];
        s.heap[--s.heap_max] = n;
        s.heap[--s.heap_max] = m;
        tree[node].freq_or_code = uint16_t(tree[n].freq_or_code + tree[m].freq_or_code);
        s.depth[node] = (unsigned char)((s.depth[n] >= s.depth[m] ? s.depth[n] : s.depth[m]) + 1);
        tree[n].dad_or_len = tree[m].dad_or_len = uint16_t(node);
        s.heap[1] = node++;
        sift_down(s, tree, 1);
    } while (s.heap_len >= 2);
    s.heap[--s.heap_max] = s.heap[1];
    assign_lengths(s, desc);
    make_codes(tree, max_code, s.bl_count);
}

// The runs of code lengths, as the code length code sends them: counted
// (count_runs) or sent (send_runs), through one walk.
template <typename Emit>
void walk_runs(const code_entry* tree, int max_code, Emit emit)
{
    int prevlen = -1;
    int nextlen = tree[0].dad_or_len;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0)
        max_count = 138, min_count = 3;
    for (int n = 0; n <= max_code; ++n) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].dad_or_len;
        if (++count < max_count && curlen == nextlen)
            continue;
        emit(curlen, count, prevlen, min_count);
        count = 0;
        prevlen = curlen;
        if (nextlen == 0)
            max_count = 138, min_count = 3;
        else if (curlen == nextlen)
            max_count = 6, min_count = 3;
        else
            max_count = 7, min_count = 4;
    }
}

void count_runs(deflate_state& s, code_entry* tree, int max_code)
{
    tree[max_code + 1].dad_or_len = 0xffff;  // ends the last run
    walk_runs(tree, max_code, [&](int curlen, int count, int prevlen, int min_count) {
        if (count < min_count) {
            s.bl_tree[curlen].freq_or_code = uint16_t(s.bl_tree[curlen].freq_or_code + count);
        } else if (curlen != 0) {
            if (curlen != prevlen)
                ++s.bl_tree[curlen].freq_or_code;
            ++s.bl_tree[rep_3_6].freq_or_code;
        } else if (count <= 10) {
            ++s.bl_tree[repz_3_10].freq_or_code;
        } else {
            ++s.bl_tree[repz_11_138].freq_or_code;
        }
    });
}

void send_runs(deflate_state& s, const code_entry* tree, int max_code)
{
    walk_runs(tree, max_code, [&](int curlen, int count, int prevlen, int min_count) {
        if (count < min_count) {
            do
                send_code(s, curlen, s.bl_tree);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                send_code(s, curlen, s.bl_tree);
                --count;
            }
            send_code(s, rep_3_6, s.bl_tree);
            send_bits(s, unsigned(count - 3), 2);
        } else if (count <= 10) {
            send_code(s, repz_3_10, s.bl_tree);
            send_bits(s, unsigned(count - 3), 3);
        } else {
            send_code(s, repz_11_138, s.bl_tree);
            send_bits(s, unsigned(count - 11), 7);
        }
    });
}

// The code length code of the block; the index in bl_order of its last
// code sent.
int build_bl_tree(deflate_state& s)
{
    count_runs(s, s.dyn_ltree, s.l_desc.max_code);
    count_runs(s, s.dyn_dtree, s.d_desc.max_code);
    build_tree(s, s.bl_desc);
    int max_blindex;
    for (max_blindex = bl_codes - 1; max_blindex >= 3; --max_blindex)
        if (s.bl_tree[bl_order[max_blindex]].dad_or_len != 0)
            break;
    s.opt_len += 3 * (uint64_t(max_blindex) + 1) + 5 + 5 + 4;
    return max_blindex;
}

void send_all_trees(deflate_state& s, int lcodes, int dcodes, int blcodes)
{
    send_bits(s, unsigned(lcodes - 257), 5);
    send_bits(s, unsigned(dcodes - 1), 5);
    send_bits(s, unsigned(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; ++rank)
        send_bits(s, s.bl_tree[bl_order[rank]].dad_or_len, 3);
    send_runs(s, s.dyn_ltree, lcodes - 1);
    send_runs(s, s.dyn_dtree, dcodes - 1);
}

void compress_block(deflate_state& s, const code_entry* ltree, const code_entry* dtree)
{
    const code_tables& t = tables();
    for (unsigned sx = 0; sx < s.sym_next; sx += 3) {
        unsigned dist = s.sym_buf[sx] | unsigned(s.sym_buf[sx + 1]) << 8;
        int lc = s.sym_buf[sx + 2];
        if (dist == 0) {
            send_code(s, lc, ltree);
            continue;
        }
        unsigned code = t.length_code[lc];
        const code_entry& length = ltree[code + literals + 1];
        // A length's code and its extra bits, and the distance's, go in as
        // two sends.
        uint64_t bits = length.freq_or_code;
        int count = length.dad_or_len;
        int extra = extra_lbits[code];
        if (extra != 0) {
            bits |= uint64_t(unsigned(lc - t.base_length[code])) << count;
            count += extra;
        }
        send_bits(s, bits, count);
        --dist;
        code = dist_code(dist);
        bits = dtree[code].freq_or_code;
        count = dtree[code].dad_or_len;
        extra = extra_dbits[code];
        if (extra != 0) {
            bits |= uint64_t(dist - unsigned(t.base_dist[code])) << count;
            count += extra;
        }
        send_bits(s, bits, count);
    }
    send_code(s, end_block, ltree);
}

void stored_block(deflate_state& s, const unsigned char* data, uint64_t stored_len, bool last)
{
    send_bits(s, last ? 1 : 0, 3);
    windup_bits(s);
    put_short_lsb(s, unsigned(stored_len) & 0xffff);
    put_short_lsb(s, ~unsigned(stored_len) & 0xffff);
    while (stored_len != 0) {
        reserve(s, 1);
        size_t part = s.out_room - s.out_size;
        if (part > stored_len)
            part = size_t(stored_len);
        std::memcpy(s.out + s.out_size, data, part);
        s.out_size += part;
        data += part;
        stored_len -= part;
    }
}

// An empty fixed block: what a partial flush sends.
void align_block(deflate_state& s)
{
    send_bits(s, 1 << 1, 3);
    send_code(s, end_block, tables().static_ltree);
    flush_bits(s);
}

// Ends the block: stored when that is no longer than its codes and its bytes
// are still in the window, else fixed when no longer than its own codes.
void flush_block(deflate_state& s, const unsigned char* data, uint64_t stored_len, bool last)
{
    build_tree(s, s.l_desc);
    build_tree(s, s.d_desc);
    const int max_blindex = build_bl_tree(s);
    uint64_t opt_lenb = (s.opt_len + 3 + 7) >> 3;
    const uint64_t static_lenb = (s.static_len + 3 + 7) >> 3;
    if (static_lenb <= opt_lenb)
        opt_lenb = static_lenb;
    if (stored_len + 4 <= opt_lenb && data != nullptr) {
        stored_block(s, data, stored_len, last);
    } else if (static_lenb == opt_lenb) {
        send_bits(s, (1 << 1) + (last ? 1 : 0), 3);
        compress_block(s, tables().static_ltree, tables().static_dtree);
    } else {
        send_bits(s, (2 << 1) + (last ? 1 : 0), 3);
        send_all_trees(s, s.l_desc.max_code + 1, s.d_desc.max_code + 1, max_blindex + 1);
        compress_block(s, s.dyn_ltree, s.dyn_dtree);
    }
    init_block(s);
    if (last)
        windup_bits(s);
}

inline bool tally_literal(deflate_state& s, unsigned char c)
{
    s.sym_buf[s.sym_next++] = 0;
    s.sym_buf[s.sym_next++] = 0;
    s.sym_buf[s.sym_next++] = c;
    ++s.dyn_ltree[c].freq_or_code;
    return s.sym_next == s.sym_end;
}

inline bool tally_match(deflate_state& s, unsigned distance, unsigned length_minus_3)
{
    s.sym_buf[s.sym_next++] = (unsigned char)distance;
    s.sym_buf[s.sym_next++] = (unsigned char)(distance >> 8);
    s.sym_buf[s.sym_next++] = (unsigned char)length_minus_3;
    ++s.dyn_ltree[tables().length_code[length_minus_3] + literals + 1].freq_or_code;
    ++s.dyn_dtree[dist_code(distance - 1)].freq_or_code;
    return s.sym_next == s.sym_end;
}

// The block from block_start to strstart; its bytes are gone once the
// window has slid past its start.
void end_block_here(deflate_state& s, bool last)
{
    flush_block(s, s.block_start >= 0 ? s.window + unsigned(s.block_start) : nullptr,
                uint64_t(long(s.strstart) - s.block_start), last);
    s.block_start = long(s.strstart);
    flush_bits(s);
}

// ---- strings and matches ---------------------------------------------------

inline unsigned max_dist(const deflate_state& s)
{
    return s.w_size - min_lookahead;
}

inline unsigned update_hash(const deflate_state& s, unsigned h, unsigned char c)
{
    return ((h << s.hash_shift) ^ c) & s.hash_mask;
}

// Links `str` in front of `old_head` on its chain. The links two and three
// along are the old head's own links as they stand: they cannot change
// while the old head is near enough to be searched, since only a string a
// whole window later takes its place.
inline void link_string(deflate_state& s, unsigned str, unsigned old_head)
{
    s.prev3[str & s.w_mask] = s.prev2[old_head & s.w_mask];
    s.prev2[str & s.w_mask] = s.prev[old_head & s.w_mask];
    s.prev[str & s.w_mask] = uint16_t(old_head);
}

// Puts the string at `str` at the head of its chain; the old head.
inline unsigned insert_string(deflate_state& s, unsigned str)
{
    s.ins_h = update_hash(s, s.ins_h, s.window[str + (min_match - 1)]);
    const unsigned old_head = s.head[s.ins_h];
    link_string(s, str, old_head);
    s.head[s.ins_h] = uint16_t(str);
    return old_head;
}

void clear_hash(deflate_state& s)
{
    std::memset(s.head, 0, size_t(s.hash_size) * sizeof *s.head);
}

inline uint64_t load64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline unsigned load16(const unsigned char* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// How far the strings at scan and match agree from byte 3, up to 258. Bytes
// 0 and 1 are known equal; byte 2 is not compared, the chain's hash being
// taken for it (as the reference does, so a chain that holds a string of
// another hash gives the same lengths).
inline unsigned extend_match(const unsigned char* scan, const unsigned char* match)
{
    for (unsigned at = 3; at < max_match; at += 8) {
        const uint64_t differ = load64(scan + at) ^ load64(match + at);
        if (differ != 0) {
            const unsigned length = at + unsigned(__builtin_ctzll(differ)) / 8;
            return length < max_match ? length : max_match;
        }
    }
    return max_match;
}

// The longest match for strstart along the chain from cur_match, longer than
// prev_length; match_start is set when one is found. At most max_chain
// entries (a quarter once prev_length is good), none as far as max_dist,
// and the length never past the lookahead. The chain is walked as three
// interleaved walks over the links three along, so three loads are on their
// way at once; the entries are the same, met in the same order, and counted
// against the same budget.
unsigned longest_match(deflate_state& s, unsigned cur_match)
{
    unsigned chain_length = s.max_chain;
    const unsigned char* scan = s.window + s.strstart;
    unsigned best_len = s.prev_length;
    unsigned nice_match = s.nice_match;
    const unsigned limit = s.strstart > max_dist(s) ? s.strstart - max_dist(s) : 0;
    const uint16_t* prev = s.prev;
    const uint16_t* prev2 = s.prev2;
    const uint16_t* prev3 = s.prev3;
    const unsigned wmask = s.w_mask;
    const unsigned char* window = s.window;
    unsigned scan_end = load16(scan + best_len - 1);
    const unsigned scan_start = load16(scan);

    if (s.prev_length >= s.good_match)
        chain_length >>= 2;
    // Not past the end of the input: bytes there were never given.
    if (nice_match > s.lookahead)
        nice_match = s.lookahead;

    // True when the search ends at this entry.
    auto visit = [&](unsigned candidate) {
        const unsigned char* match = window + candidate;
        if (load16(match + best_len - 1) != scan_end || load16(match) != scan_start)
            return false;
        const unsigned len = extend_match(scan, match);
        if (len <= best_len)
            return false;
        s.match_start = candidate;
        best_len = len;
        if (len >= nice_match)
            return true;
        scan_end = load16(scan + best_len - 1);
        return false;
    };

    // Entries k, k + 1 and k + 2 of the chain; each is loaded once the one
    // before it is known to be searched.
    unsigned first = cur_match;
    unsigned second = prev[first & wmask];
    unsigned third = prev2[first & wmask];
    for (;;) {
        if (visit(first) || second <= limit || --chain_length == 0)
            break;
        const unsigned next_first = prev3[first & wmask];
        if (visit(second) || third <= limit || --chain_length == 0)
            break;
        const unsigned next_second = prev3[second & wmask];
        if (visit(third) || next_first <= limit || --chain_length == 0)
            break;
        third = prev3[third & wmask];
        first = next_first;
        second = next_second;
    }

    return best_len <= s.lookahead ? best_len : s.lookahead;
}

unsigned read_input(deflate_state& s, unsigned char* to, unsigned room)
{
    size_t length = s.avail_in < room ? s.avail_in : room;
    if (length == 0)
        return 0;
    std::memcpy(to, s.next_in, length);
    s.adler = routines().adler32(s.adler, to, length);
    s.next_in += length;
    s.avail_in -= length;
    return unsigned(length);
}

// Reads input into the window, sliding it down by half when the scan is
// near its end, and hashes the strings that waited for bytes after them.
void fill_window(deflate_state& s)
{
    const unsigned wsize = s.w_size;
    do {
        unsigned more = unsigned(s.window_size - s.lookahead - s.strstart);
        if (s.strstart >= wsize + max_dist(s)) {
            std::memcpy(s.window, s.window + wsize, size_t(wsize - more));
            s.match_start -= wsize;
            s.strstart -= wsize;
            s.block_start -= long(wsize);
            if (s.insert > s.strstart)
                s.insert = s.strstart;
            routines().slide_hash(s.head, s.hash_size, wsize);
            routines().slide_hash(s.prev, wsize, wsize);
            routines().slide_hash(s.prev2, wsize, wsize);
            routines().slide_hash(s.prev3, wsize, wsize);
            more += wsize;
        }
        if (s.avail_in == 0)
            break;
        const unsigned n = read_input(s, s.window + s.strstart + s.lookahead, more);
        s.lookahead += n;
        if (s.lookahead + s.insert >= min_match) {
            unsigned str = s.strstart - s.insert;
            s.ins_h = s.window[str];
            s.ins_h = update_hash(s, s.ins_h, s.window[str + 1]);
            while (s.insert != 0) {
                s.ins_h = update_hash(s, s.ins_h, s.window[str + min_match - 1]);
                link_string(s, str, s.head[s.ins_h]);
                s.head[s.ins_h] = uint16_t(str);
                ++str;
                --s.insert;
                if (s.lookahead + s.insert < min_match)
                    break;
            }
        }
    } while (s.lookahead < min_lookahead && s.avail_in != 0);

    if (s.high_water < s.window_size) {
        const uint64_t curr = s.strstart + uint64_t(s.lookahead);
        if (s.high_water < curr) {
            uint64_t init = s.window_size - curr;
            if (init > win_init)
                init = win_init;
            std::memset(s.window + curr, 0, size_t(init));
            s.high_water = curr + init;
        } else if (s.high_water < curr + win_init) {
            uint64_t init = curr + win_init - s.high_water;
            if (init > s.window_size - s.high_water)
                init = s.window_size - s.high_water;
            std::memset(s.window + s.high_water, 0, size_t(init));
            s.high_water += init;
        }
    }
}

// After the input runs out: what a flush leaves to be ended.
block_state end_of_input(deflate_state& s, deflate_flush flush)
{
    s.insert = s.strstart < min_match - 1 ? s.strstart : min_match - 1;
    if (flush == deflate_flush::finish) {
        end_block_here(s, true);
        return block_state::finish_done;
    }
    if (s.sym_next != 0)
        end_block_here(s, false);
    return block_state::block_done;
}

enum class position_step { go, need_more, input_done };

// Enough bytes ahead of strstart for a longest match, or the input's end
// under a flush: `go`. Without a flush the bytes wait for more input.
position_step next_position(deflate_state& s, deflate_flush flush)
{
    if (s.lookahead >= min_lookahead)
        return position_step::go;
    fill_window(s);
    if (s.lookahead < min_lookahead && flush == deflate_flush::none)
        return position_step::need_more;
    return s.lookahead == 0 ? position_step::input_done : position_step::go;
}

// Copies `size` input bytes to the output as they are, into the checksum.
void copy_input(deflate_state& s, size_t size)
{
    while (size != 0) {
        reserve(s, 1);
        size_t part = s.out_room - s.out_size;
        if (part > size)
            part = size;
        const unsigned got = read_input(s, s.out + s.out_size, unsigned(part));
        s.out_size += got;
        size -= got;
    }
}

// A stored block's header, its length given.
void stored_header(deflate_state& s, unsigned length, bool last)
{
    send_bits(s, last ? 1 : 0, 3);
    windup_bits(s);
    put_short_lsb(s, length & 0xffff);
    put_short_lsb(s, ~length & 0xffff);
}

// Level 0: stored blocks only, as large as the input allows (up to 65,535
// bytes), and none smaller than a window (or the output buffer) unless a
// flush asks; what is held back waits in the window. With room for any
// output, as here, the blocks come out where zlib makes them.
block_state deflate_stored(deflate_state& s, deflate_flush flush)
{
    constexpr unsigned max_stored = 65535;
    const uint64_t pending_buf_size = uint64_t(s.lit_bufsize) * 4;
    unsigned min_block = unsigned(pending_buf_size - 5 < s.w_size ? pending_buf_size - 5 : s.w_size);
    bool last = false;
    const size_t used_before = s.avail_in;
    do {
        const unsigned left = unsigned(long(s.strstart) - s.block_start);
        uint64_t len = max_stored;
        if (len > left + uint64_t(s.avail_in))
            len = left + uint64_t(s.avail_in);
        const bool all = len == left + uint64_t(s.avail_in);
        if (len < min_block && ((len == 0 && flush != deflate_flush::finish) || flush == deflate_flush::none || !all))
            break;
        last = flush == deflate_flush::finish && all;
        stored_header(s, unsigned(len), last);
        unsigned from_window = left < len ? left : unsigned(len);
        if (from_window != 0) {
            const unsigned char* data = s.window + s.block_start;
            for (unsigned rest = from_window; rest != 0;) {
                reserve(s, 1);
                size_t part = s.out_room - s.out_size;
                if (part > rest)
                    part = rest;
                std::memcpy(s.out + s.out_size, data, part);
                s.out_size += part;
                data += part;
                rest -= unsigned(part);
            }
            s.block_start += from_window;
            len -= from_window;
        }
        copy_input(s, size_t(len));
    } while (!last);

    const size_t used = used_before - s.avail_in;
    if (used != 0) {
        if (used >= s.w_size) {
            std::memcpy(s.window, s.next_in - s.w_size, s.w_size);
            s.strstart = s.w_size;
            s.insert = s.strstart;
        } else {
            if (s.window_size - s.strstart <= used) {
                s.strstart -= s.w_size;
                std::memcpy(s.window, s.window + s.w_size, s.strstart);
                if (s.insert > s.strstart)
                    s.insert = s.strstart;
            }
            std::memcpy(s.window + s.strstart, s.next_in - used, used);
            s.strstart += unsigned(used);
            s.insert += unsigned(used < s.w_size - s.insert ? used : s.w_size - s.insert);
        }
        s.block_start = long(s.strstart);
    }
    if (s.high_water < s.strstart)
        s.high_water = s.strstart;
    if (last)
        return block_state::finish_done;
    if (flush != deflate_flush::none && flush != deflate_flush::finish && s.avail_in == 0 &&
        long(s.strstart) == s.block_start)
        return block_state::block_done;

    uint64_t have = s.window_size - s.strstart;
    if (s.avail_in > have && s.block_start >= long(s.w_size)) {
        s.block_start -= long(s.w_size);
        s.strstart -= s.w_size;
        std::memcpy(s.window, s.window + s.w_size, s.strstart);
        have += s.w_size;
        if (s.insert > s.strstart)
            s.insert = s.strstart;
    }
    if (have > s.avail_in)
        have = s.avail_in;
    if (have != 0) {
        read_input(s, s.window + s.strstart, unsigned(have));
        s.strstart += unsigned(have);
        s.insert += unsigned(have < s.w_size - s.insert ? have : s.w_size - s.insert);
    }
    if (s.high_water < s.strstart)
        s.high_water = s.strstart;

    const uint64_t header = (unsigned(s.bi_valid) + 42) >> 3;
    uint64_t room = pending_buf_size - header < max_stored ? pending_buf_size - header : max_stored;
    min_block = unsigned(room < s.w_size ? room : s.w_size);
    const unsigned left = unsigned(long(s.strstart) - s.block_start);
    if (left >= min_block || ((left != 0 || flush == deflate_flush::finish) && flush != deflate_flush::none &&
                              s.avail_in == 0 && left <= room)) {
        const unsigned len = unsigned(left < room ? left : room);
        last = flush == deflate_flush::finish && s.avail_in == 0 && len == left;
        stored_block(s, s.window + s.block_start, len, last);
        s.block_start += len;
    }
    return last ? block_state::finish_done : block_state::need_more;
}

// Levels 1 to 3: the longest match at each position is taken at once; the
// strings inside a match are hashed only when it is short.
block_state deflate_fast(deflate_state& s, deflate_flush flush)
{
    for (;;) {
        const position_step step = next_position(s, flush);
        if (step == position_step::need_more)
            return block_state::need_more;
        if (step == position_step::input_done)
            break;
        const unsigned hash_head = s.lookahead >= min_match ? insert_string(s, s.strstart) : 0;
        if (hash_head != 0 && s.strstart - hash_head <= max_dist(s))
            s.match_length = longest_match(s, hash_head);
        bool full;
        if (s.match_length >= min_match) {
            full = tally_match(s, s.strstart - s.match_start, s.match_length - min_match);
            s.lookahead -= s.match_length;
            if (s.match_length <= s.max_lazy && s.lookahead >= min_match) {
                --s.match_length;
                do {
                    ++s.strstart;
                    insert_string(s, s.strstart);
                } while (--s.match_length != 0);
                ++s.strstart;
            } else {
                s.strstart += s.match_length;
                s.match_length = 0;
                s.ins_h = s.window[s.strstart];
                s.ins_h = update_hash(s, s.ins_h, s.window[s.strstart + 1]);
            }
        } else {
            full = tally_literal(s, s.window[s.strstart]);
            --s.lookahead;
            ++s.strstart;
        }
        if (full)
            end_block_here(s, false);
    }
    return end_of_input(s, flush);
}

// Levels 4 to 9: each match is held back one position, and dropped for a
// longer one found there.
block_state deflate_slow(deflate_state& s, deflate_flush flush)
{
    for (;;) {
        const position_step step = next_position(s, flush);
        if (step == position_step::need_more)
            return block_state::need_more;
        if (step == position_step::input_done)
            break;
        const unsigned hash_head = s.lookahead >= min_match ? insert_string(s, s.strstart) : 0;
        s.prev_length = s.match_length;
        s.prev_match = s.match_start;
        s.match_length = min_match - 1;
        if (hash_head != 0 && s.prev_length < s.max_lazy && s.strstart - hash_head <= max_dist(s)) {
            s.match_length = longest_match(s, hash_head);
            if (s.match_length <= 5 &&
                (s.strategy == deflate_strategy::filtered ||
                 (s.match_length == min_match && s.strstart - s.match_start > too_far)))
                s.match_length = min_match - 1;
        }
        if (s.prev_length >= min_match && s.match_length <= s.prev_length) {
            const unsigned max_insert = s.strstart + s.lookahead - min_match;
            const bool full = tally_match(s, s.strstart - 1 - s.prev_match, s.prev_length - min_match);
            s.lookahead -= s.prev_length - 1;
            s.prev_length -= 2;
            do {
                if (++s.strstart <= max_insert)
                    insert_string(s, s.strstart);
            } while (--s.prev_length != 0);
            s.match_available = false;
            s.match_length = min_match - 1;
            ++s.strstart;
            if (full)
                end_block_here(s, false);
        } else if (s.match_available) {
            if (tally_literal(s, s.window[s.strstart - 1]))
                end_block_here(s, false);
            ++s.strstart;
            --s.lookahead;
        } else {
            s.match_available = true;
            ++s.strstart;
            --s.lookahead;
        }
    }
    if (s.match_available) {
        tally_literal(s, s.window[s.strstart - 1]);
        s.match_available = false;
    }
    return end_of_input(s, flush);
}

// zlib's order of the flushes, for telling a repeated one.
int flush_rank(int flush)
{
    return flush * 2 - (flush > 4 ? 9 : 0);
}

}  // namespace

bool deflate_settings_valid(const deflate_settings& settings)
{
    return settings.level >= 0 && settings.level <= 9 && settings.window_bits >= 8 && settings.window_bits <= 15 &&
           settings.mem_level >= 1 && settings.mem_level <= 9 &&
           (settings.strategy == deflate_strategy::normal || settings.strategy == deflate_strategy::filtered);
}

namespace {

// Past the window: a wide compare at the last position reads this far.
constexpr unsigned window_tail = 16;

unsigned effective_window_bits(const deflate_settings& settings)
{
    return settings.window_bits == 8 ? 9 : unsigned(settings.window_bits);
}

}  // namespace

uint64_t deflate_state_bytes(const deflate_settings& settings)
{
    const uint64_t w_size = uint64_t(1) << effective_window_bits(settings);
    const uint64_t hash_size = uint64_t(1) << (settings.mem_level + 7);
    const uint64_t lit_bufsize = uint64_t(1) << (settings.mem_level + 6);
    return sizeof(deflate_state) + 2 * w_size + window_tail + 6 * w_size + 2 * hash_size + 3 * lit_bufsize +
           4 * lit_bufsize;
}

deflate_state* deflate_open(const deflate_settings& settings, deflate_sink sink)
{
    if (!deflate_settings_valid(settings))
        return nullptr;
    auto* s = static_cast<deflate_state*>(std::calloc(1, sizeof(deflate_state)));
    if (s == nullptr)
        return nullptr;
    s->sink = sink;
    s->level = settings.level;
    s->strategy = settings.strategy;
    s->w_bits = effective_window_bits(settings);
    s->w_size = 1u << s->w_bits;
    s->w_mask = s->w_size - 1;
    s->hash_bits = unsigned(settings.mem_level) + 7;
    s->hash_size = 1u << s->hash_bits;
    s->hash_mask = s->hash_size - 1;
    s->hash_shift = (s->hash_bits + min_match - 1) / min_match;
    s->window_size = uint64_t(2) * s->w_size;
    // Zeroed whole: bytes past the data are compared but never decide.
    s->window = static_cast<unsigned char*>(std::calloc(size_t(s->window_size) + window_tail, 1));
    s->prev = static_cast<uint16_t*>(std::calloc(s->w_size, sizeof(uint16_t)));
    s->prev2 = static_cast<uint16_t*>(std::calloc(s->w_size, sizeof(uint16_t)));
    s->prev3 = static_cast<uint16_t*>(std::calloc(s->w_size, sizeof(uint16_t)));
    s->head = static_cast<uint16_t*>(std::calloc(s->hash_size, sizeof(uint16_t)));
    s->lit_bufsize = 1u << (settings.mem_level + 6);
    s->sym_buf = static_cast<unsigned char*>(std::malloc(size_t(s->lit_bufsize) * 3));
    s->sym_end = (s->lit_bufsize - 1) * 3;
    s->out_room = size_t(s->lit_bufsize) * 4;
    s->out = static_cast<unsigned char*>(std::malloc(s->out_room));
    if (s->window == nullptr || s->prev == nullptr || s->prev2 == nullptr || s->prev3 == nullptr || s->head == nullptr || s->sym_buf == nullptr ||
        s->out == nullptr) {
        deflate_close(s);
        return nullptr;
    }
    const level_config& config = level_configs[s->level];
    s->max_lazy = config.max_lazy;
    s->good_match = config.good_length;
    s->nice_match = config.nice_length;
    s->max_chain = config.max_chain;
    s->lazy = config.lazy;
    s->match_length = s->prev_length = min_match - 1;
    s->adler = 1;
    s->status = stream_status::init;
    s->last_flush = -2;
    s->l_desc = tree_desc{s->dyn_ltree, 0, tables().static_ltree, extra_lbits, literals + 1, l_codes, max_bits};
    s->d_desc = tree_desc{s->dyn_dtree, 0, tables().static_dtree, extra_dbits, 0, d_codes, max_bits};
    s->bl_desc = tree_desc{s->bl_tree, 0, nullptr, extra_blbits, 0, bl_codes, max_bl_bits};
    init_block(*s);
    return s;
}

void deflate_close(deflate_state* state)
{
    if (state == nullptr)
        return;
    std::free(state->window);
    std::free(state->prev);
    std::free(state->prev2);
    std::free(state->prev3);
    std::free(state->head);
    std::free(state->sym_buf);
    std::free(state->out);
    std::free(state);
}

deflate_result deflate_write(deflate_state* state, const unsigned char* data, size_t size, deflate_flush flush)
{
    deflate_state& s = *state;
    const int flush_value = int(flush);
    if (s.sink_failed)
        return deflate_result::sink_failed;
    if (flush_value < 0 || flush_value > int(deflate_flush::block) ||
        (s.status == stream_status::finished && flush != deflate_flush::finish))
        return deflate_result::misuse;
    const int old_flush = s.last_flush;
    s.last_flush = flush_value;
    if (size == 0 && flush_rank(flush_value) <= flush_rank(old_flush) && flush != deflate_flush::finish)
        return deflate_result::no_progress;
    if (s.status == stream_status::finished && size != 0)
        return deflate_result::no_progress;
    s.next_in = data;
    s.avail_in = size;

    if (s.status == stream_status::init) {
        unsigned header = (8 + ((s.w_bits - 8) << 4)) << 8;
        const unsigned level_flags = s.level < 2 ? 0 : s.level < 6 ? 1 : s.level == 6 ? 2 : 3;
        header |= level_flags << 6;
        header += 31 - header % 31;
        put_short_msb(s, header);
        s.status = stream_status::busy;
    }

    if (s.avail_in != 0 || s.lookahead != 0 || (flush != deflate_flush::none && s.status != stream_status::finished)) {
        const block_state bstate = s.level == 0 ? deflate_stored(s, flush)
                                   : s.lazy       ? deflate_slow(s, flush)
                                                  : deflate_fast(s, flush);
        if (bstate == block_state::finish_done)
            s.status = stream_status::finished;
        if (bstate == block_state::block_done) {
            if (flush == deflate_flush::partial) {
                align_block(s);
            } else if (flush != deflate_flush::block) {
                stored_block(s, nullptr, 0, false);
                if (flush == deflate_flush::full) {
                    clear_hash(s);
                    if (s.lookahead == 0) {
                        s.strstart = 0;
                        s.block_start = 0;
                        s.insert = 0;
                    }
                }
            }
        }
    }
    if (flush == deflate_flush::finish && !s.trailer_written) {
        put_short_msb(s, s.adler >> 16);
        put_short_msb(s, s.adler & 0xffff);
        s.trailer_written = true;
    }
    flush_bits(s);
    drain(s);
    if (s.sink_failed)
        return deflate_result::sink_failed;
    return flush == deflate_flush::finish ? deflate_result::stream_end : deflate_result::ok;
}
