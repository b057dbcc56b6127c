#include "image/row_filter.h"

#include <png.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t pixel_bytes = 4;

enum { none, sub, up, average, paeth, filter_count };

// A filtered byte taken as signed: 0..127 as they are, 128..255 as 256 - v.
inline unsigned magnitude(int v)
{
    v &= 0xff;
    return unsigned(v < 128 ? v : 256 - v);
}

// Adds bytes [from, bytes) to the sums, a byte at a time.
void add_plain(const unsigned char* row, const unsigned char* prior, size_t from, size_t bytes,
               uint64_t sums[filter_count])
{
    for (size_t i = from; i < bytes; ++i) {
        const int x = row[i];
        const int b = prior[i];
        const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
        const int c = i >= pixel_bytes ? prior[i - pixel_bytes] : 0;
        sums[none] += magnitude(x);
        sums[sub] += magnitude(x - a);
        sums[up] += magnitude(x - b);
        sums[average] += magnitude(x - ((a + b) >> 1));
        sums[paeth] += magnitude(x - paeth_predictor(a, b, c));
    }
}

#if defined(__SSE2__)

// The sum of the magnitudes of 16 filtered bytes, in two 64-bit halves:
// min(v, 256 - v) is the magnitude of each.
inline __m128i magnitude_sum(__m128i filtered)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_sad_epu8(_mm_min_epu8(filtered, _mm_sub_epi8(zero, filtered)), zero);
}

inline __m128i abs16(__m128i v)
{
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// The Paeth predictor of 8 bytes widened to 16 bits, as paeth_predictor.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c)
{
    const __m128i b_c = _mm_sub_epi16(b, c);
    const __m128i a_c = _mm_sub_epi16(a, c);
    const __m128i to_left = abs16(b_c);
    const __m128i to_above = abs16(a_c);
    const __m128i to_corner = abs16(_mm_add_epi16(b_c, a_c));
    const __m128i not_left = _mm_or_si128(_mm_cmpgt_epi16(to_left, to_above), _mm_cmpgt_epi16(to_left, to_corner));
    const __m128i corner = _mm_cmpgt_epi16(to_above, to_corner);
    const __m128i above_or_corner = _mm_or_si128(_mm_and_si128(corner, c), _mm_andnot_si128(corner, b));
    return _mm_or_si128(_mm_and_si128(not_left, above_or_corner), _mm_andnot_si128(not_left, a));
}

struct vector_sums {
    __m128i s[filter_count];
};

// x: 16 bytes of the row; a, b, c: the bytes to their left, above, above left.
inline void add_block(vector_sums& v, __m128i x, __m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    v.s[none] = _mm_add_epi64(v.s[none], magnitude_sum(x));
    v.s[sub] = _mm_add_epi64(v.s[sub], magnitude_sum(_mm_sub_epi8(x, a)));
    v.s[up] = _mm_add_epi64(v.s[up], magnitude_sum(_mm_sub_epi8(x, b)));
    // The rounded-up mean less the bit it rounded: (a + b) >> 1 without overflow.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    v.s[average] = _mm_add_epi64(v.s[average], magnitude_sum(_mm_sub_epi8(x, mean)));
    const __m128i low = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i high = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    v.s[paeth] = _mm_add_epi64(v.s[paeth], magnitude_sum(_mm_sub_epi8(x, _mm_packus_epi16(low, high))));
}

inline __m128i load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline uint64_t total(__m128i halves)
{
    uint64_t both[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(both), halves);
    return both[0] + both[1];
}

// Adds whole blocks of 16 bytes; returns where the plain loop goes on.
size_t add_vector(const unsigned char* row, const unsigned char* prior, size_t bytes, uint64_t sums[filter_count])
{
    if (bytes < 16)
        return 0;
    vector_sums v{};
    // The first pixel has none to its left: zeros, shifted in.
    const __m128i x0 = load(row);
    const __m128i b0 = load(prior);
    add_block(v, x0, _mm_slli_si128(x0, pixel_bytes), b0, _mm_slli_si128(b0, pixel_bytes));
    size_t i = 16;
    for (; i + 16 <= bytes; i += 16)
        add_block(v, load(row + i), load(row + i - pixel_bytes), load(prior + i), load(prior + i - pixel_bytes));
    for (int f = 0; f < filter_count; ++f)
        sums[f] += total(v.s[f]);
    return i;
}

#endif

}  // namespace

bool row_filters_chosen_here()
{
#if defined(__SSE2__) && defined(PNG_WRITE_FILTER_SUPPORTED)
    return png_access_version_number() / 100 == 106;
#else
    // A byte at a time the choice costs about what libpng's own does.
    return false;
#endif
}

int adaptive_row_filter(const unsigned char* row, const unsigned char* prior, size_t bytes)
{
    uint64_t sums[filter_count] = {};
    size_t from = 0;
#if defined(__SSE2__)
    from = add_vector(row, prior, bytes, sums);
#endif
    add_plain(row, prior, from, bytes, sums);

    static constexpr int flags[filter_count] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                                PNG_FILTER_PAETH};
    int best = none;
    for (int f = sub; f < filter_count; ++f)
        if (sums[f] < sums[best])
            best = f;
    return flags[best];
}
