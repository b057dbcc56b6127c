/*
 * Computes SHA-256 digests piece by piece, in one call or over a file, and turns them into hex and
 * back. Whole 64-byte blocks are compressed straight from the caller's memory, while a remainder
 * waits in the state until more data or the final padding completes it. Blocks go through
 * compress_blocks, which picks the portable rounds or the processor's SHA instructions; both
 * update the same eight words of h. A state has to be begun before data is added, and ended once
 * to get its digest.
 */
#include "common/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Left undefined on other processors, where the #if tests below read it as 0 and only the portable
// rounds are built.
#define MIRABON_SHA_NI 1
#endif

#include "common/byte_order.h"
#include "common/hex_digits.h"

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t rotate_right(uint32_t x, unsigned n)
{
    // n has to stay within 1 to 31: at 0 the left shift would be by 32, which is undefined for a
    // 32-bit value.
    return (x >> n) | (x << (32 - n));
}

void compress(uint32_t h[8], const unsigned char* block)
{
    uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = read_u32_be(block + 4 * t);
    // Each new word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const uint32_t choose = (e & f) ^ (~e & g);
        const uint32_t t1 = k + sum1 + choose + round_constants[t] + w[t];
        const uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = sum0 + majority;
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the state it started from, modulo 2^32, so h chains one block
    // to the next.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

#if MIRABON_SHA_NI
// The same rounds on the processor's SHA instructions, where it has them:
// four to six times the speed, so that a tree's manifest costs its
// extraction next to nothing. The state is kept as the instructions want
// it, ABEF and CDGH; each group of four rounds takes the next four words of
// the schedule, made four at a time by msg1 and msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(uint32_t h[8], const unsigned char* data,
                                                                   size_t blocks)
{
    // Reverses the bytes within each 32-bit word, as the message is big-endian and the lanes are
    // little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
    // Vector names list lanes from highest to lowest, so h[0] to h[3] load as dcba. The shuffles
    // regroup the two halves into the pairs the round instruction takes.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
        // w is a ring of four vectors: at group g, w[g % 4] holds schedule words 4g to 4g + 3. At
        // g = 3 the slot of words 0 to 3 is remade as words 16 to 19.
        for (int g = 0; g < 16; ++g) {
            __m128i words = _mm_add_epi32(w[g % 4],
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(&round_constants[4 * g])));
            // Two rounds on the low two words. The result is the new ABEF and the old abef serves
            // as the new CDGH, so the variables swap roles here and the second call below swaps
            // them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
            if (g >= 3 && g <= 14) {
                // The words seven places back: for words 16 to 19, made at g = 3, these are 9 to
                // 12. This has to read the previous group's slot before msg1 overwrites it below.
                const __m128i seventh = _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4);
                w[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) % 4], seventh), w[g % 4]);
            }
            words = _mm_shuffle_epi32(words, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
            if (g >= 1 && g <= 12)
                w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the regrouping at the top, so h is again in plain order for compress or sha256_end.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), hgfe);
}

bool processor_has_sha()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & (1u << 29)) == 0)
        return false;
    // SSE4.1 and SSSE3, for the shuffles and blends around the rounds.
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 19)) != 0 && (c & (1u << 9)) != 0;
}

// Decided once at start-up, so changing the variable later has no effect. Setting it to any value,
// even an empty one, selects the portable rounds.
const bool use_sha_ni = std::getenv("MIRABON_SHA256_PLAIN") == nullptr && processor_has_sha();
#endif

void compress_blocks(uint32_t h[8], const unsigned char* data, size_t blocks)
{
#if MIRABON_SHA_NI
    if (use_sha_ni) {
        compress_sha_ni(h, data, blocks);
        return;
    }
#endif
    for (; blocks > 0; --blocks, data += 64)
        compress(h, data);
}

}  // namespace

void sha256_begin(sha256_state& s)
{
    // The first 32 bits of the fractional parts of the square roots of the
    // first 8 primes.
    static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(s.h, initial, sizeof initial);
    s.length = 0;
    s.filled = 0;
}

// Between calls fewer than 64 bytes are held. With 60 held and 200 added, 4 complete the block,
// 192 are compressed in place as three blocks and the last 4 are kept.
void sha256_add(sha256_state& s, const void* data, size_t size)
{
    auto* bytes = static_cast<const unsigned char*>(data);
    s.length += size;
    if (s.filled != 0) {
        const size_t take = size < 64 - s.filled ? size : 64 - s.filled;
        std::memcpy(s.block + s.filled, bytes, take);
        s.filled += take;
        bytes += take;
        size -= take;
        // The input is used up here. Going on would reach the end of the function with size 0 and
        // set filled to 0, dropping the bytes held.
        if (s.filled < 64)
            return;
        compress_blocks(s.h, s.block, 1);
        s.filled = 0;
    }
    compress_blocks(s.h, bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    std::memcpy(s.block, bytes, size);
    s.filled = size;
}

// Pads and finishes the state in place, so it needs sha256_begin before it can hash anything else.
void sha256_end(sha256_state& s, unsigned char digest[sha256_size])
{
    // A one bit, zeros, then the length in bits as 64 bits big-endian.
    const uint64_t bits = s.length * 8;
    s.block[s.filled++] = 0x80;
    // The length needs the block's last 8 bytes. A 55-byte message fills 56 with its one bit and
    // fits in one block; a 56-byte message fills 57 and takes a second.
    if (s.filled > 56) {
        std::memset(s.block + s.filled, 0, 64 - s.filled);
        compress_blocks(s.h, s.block, 1);
        s.filled = 0;
    }
    std::memset(s.block + s.filled, 0, 56 - s.filled);
    for (int i = 0; i < 8; ++i)
        s.block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress_blocks(s.h, s.block, 1);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(s.h[i] >> (24 - 8 * j));
}

void sha256_of(const void* data, size_t size, unsigned char digest[sha256_size])
{
    sha256_state s{};
    sha256_begin(s);
    sha256_add(s, data, size);
    sha256_end(s, digest);
}

// When the open fails, digest is left untouched. When a read fails midway, digest and size cover
// the bytes read until then, so they count only if the result is true.
bool sha256_of_file(const char* path, unsigned char digest[sha256_size], uint64_t& size)
{
    size = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    sha256_state s{};
    sha256_begin(s);
    unsigned char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal before it got any data is tried again, not taken as a
        // failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        sha256_add(s, buffer, size_t(got));
        size += uint64_t(got);
    }
    close(fd);
    sha256_end(s, digest);
    return ok;
}

void sha256_hex(const unsigned char digest[sha256_size], char text[2 * sha256_size + 1])
{
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sha256_size; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    text[2 * sha256_size] = '\0';
}

// digest is filled as the digits are read, so a false result can leave it partly overwritten.
bool sha256_from_hex(const char* text, unsigned char digest[sha256_size])
{
    for (size_t i = 0; i < sha256_size; ++i) {
        const int high = hex_digit(static_cast<unsigned char>(text[2 * i]));
        // The second character is not read when the first is no digit, so a text that ends early
        // is not read past its terminator.
        const int low = high < 0 ? -1 : hex_digit(static_cast<unsigned char>(text[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return text[2 * sha256_size] == '\0';
}
