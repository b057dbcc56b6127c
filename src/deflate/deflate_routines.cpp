/*
 * Computes Adler-32 checksums and slides hash entries, each in a plain form and, on x86, in an
 * AVX2 form that gives the same result. The two routine sets are built once at static
 * initialization, and an atomic flag chooses between them on each lookup, so the public checksum
 * and the query both go through routines(). The AVX2 forms work in steps of 32 bytes and leave the
 * tail to the plain ones.
 */
#include "deflate/deflate.h"
#include "deflate/deflate_routines.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MIRABON_DEFLATE_X86 1
#endif

namespace {

// The largest prime below 65536, so a sum reduced by it fits in its 16-bit half of the checksum.
constexpr uint32_t adler_base = 65521;
// The most bytes whose sums cannot pass 32 bits before the modulo.
constexpr size_t adler_run = 5552;

uint32_t plain_adler32(uint32_t adler, const unsigned char* data, size_t size)
{
    // From adler 1, the single byte 97 gives a = 98 and b = 98, so 0x00620062; size 0 returns
    // adler as it came.
    uint32_t a = adler & 0xffff;
    uint32_t b = adler >> 16;
    while (size != 0) {
        size_t run = size < adler_run ? size : adler_run;
        size -= run;
        while (run-- != 0) {
            a += *data++;
            b += a;
        }
        a %= adler_base;
        b %= adler_base;
    }
    return b << 16 | a;
}

void plain_slide_hash(uint16_t* entries, unsigned count, unsigned by)
{
    for (unsigned i = 0; i < count; ++i)
        entries[i] = uint16_t(entries[i] >= by ? entries[i] - by : 0);
}

#if defined(MIRABON_DEFLATE_X86)

// A saturating subtraction is the slide exactly: below `by` gives 0.
__attribute__((target("avx2"))) void avx2_slide_hash(uint16_t* entries, unsigned count, unsigned by)
{
    // The step must fit 16 bits: 32768 turns negative as a short, but the unsigned subtraction
    // reads its bits as 32768 again, so 40000 becomes 7232 and 100 becomes 0.
    const __m256i step = _mm256_set1_epi16(short(by));
    unsigned i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i* at = reinterpret_cast<__m256i*>(entries + i);
        _mm256_storeu_si256(at, _mm256_subs_epu16(_mm256_loadu_si256(at), step));
    }
    plain_slide_hash(entries + i, count - i, by);
}

__attribute__((target("avx2"))) inline uint64_t lane_total(__m256i v)
{
    const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xb1))));
}

// 32 bytes a step: a gains their sum, b gains 32 times a before them plus
// each byte weighted by 32 down to 1; the sums stay within 32 bits for
// adler_run bytes, as in the plain form.
__attribute__((target("avx2"))) uint32_t avx2_adler32(uint32_t adler, const unsigned char* data, size_t size)
{
    uint32_t a = adler & 0xffff;
    uint32_t b = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (size >= 32) {
        size_t run = size < adler_run ? size : adler_run;
        // 5552 is no multiple of 32, so a full run is cut to 5536 bytes.
        run -= run % 32;
        size -= run;
        __m256i sum_a = zero;       // bytes of the run so far
        __m256i sum_a_prior = zero;  // a's of the steps before, each step
        __m256i sum_weighted = zero;
        const size_t steps = run / 32;
        for (size_t k = 0; k < steps; ++k) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
            data += 32;
            // Added before sum_a takes this step, since b gains 32 times the bytes of earlier
            // steps only; this step's own bytes come in through the weights.
            sum_a_prior = _mm256_add_epi32(sum_a_prior, sum_a);
            sum_a = _mm256_add_epi32(sum_a, _mm256_sad_epu8(bytes, zero));
            // A pair of weighted bytes comes to at most 255 * 63 = 16065, which a signed 16-bit
            // lane holds; the ones then widen the pairs to 32 bits.
            sum_weighted = _mm256_add_epi32(sum_weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        const uint64_t bytes_sum = lane_total(sum_a);
        const uint64_t prior = lane_total(sum_a_prior);
        const uint64_t weighted = lane_total(sum_weighted);
        const uint64_t new_b = b + uint64_t(a) * run + 32 * prior + weighted;
        a = uint32_t((a + bytes_sum) % adler_base);
        b = uint32_t(new_b % adler_base);
    }
    return plain_adler32(b << 16 | a, data, size);
}

bool cpu_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

deflate_routine_set plain_set()
{
    return deflate_routine_set{plain_adler32, plain_slide_hash, false};
}

deflate_routine_set best_set()
{
#if defined(MIRABON_DEFLATE_X86)
    if (cpu_has_avx2())
        return deflate_routine_set{avx2_adler32, avx2_slide_hash, true};
#endif
    return plain_set();
}

const deflate_routine_set best_routines = best_set();
const deflate_routine_set plain_routines = plain_set();
std::atomic<bool> plain_forced{false};

}  // namespace

const deflate_routine_set& routines()
{
    // Relaxed order is enough, since the flag guards no other data and both sets are constant.
    return plain_forced.load(std::memory_order_relaxed) ? plain_routines : best_routines;
}

void deflate_use_plain_routines(bool plain)
{
    plain_forced.store(plain, std::memory_order_relaxed);
}

bool deflate_vector_routines()
{
    return routines().vector;
}

uint32_t deflate_adler32(uint32_t adler, const unsigned char* data, size_t size)
{
    return routines().adler32(adler, data, size);
}
