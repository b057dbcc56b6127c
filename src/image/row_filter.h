// The filter libpng's adaptive choice would give each row of an 8-bit RGBA
// image, worked out with vector instructions: libpng is then told that one
// filter per row and filters it once, instead of trying all five, and the
// bytes it writes stay the same.
#pragma once

#include <cstddef>
#include <cstdlib>

// Whether rows are worth choosing here: this build has the vector path and
// libpng makes the choice reproduced below (libpng 1.6's). When not, libpng
// chooses every filter itself.
bool row_filters_chosen_here();

// libpng's choice for `row` under `prior`, the row above, both `bytes` long
// (4 bytes a pixel, at least 4 pixels): of None, Sub, Up, Average and Paeth,
// the one whose filtered bytes, each taken as a signed value, have the least
// sum of magnitudes; of equal sums, the earlier in that order. Returns the
// PNG_FILTER_* flag for png_set_filter.
int adaptive_row_filter(const unsigned char* row, const unsigned char* prior, size_t bytes);

// PNG's Paeth predictor: of the left, above and above-left bytes, the one
// nearest to left + above - above left, in that order on a tie.
inline int paeth_predictor(int left, int above, int above_left)
{
    const int to_left = std::abs(above - above_left);
    const int to_above = std::abs(left - above_left);
    const int to_corner = std::abs(left + above - 2 * above_left);
    if (to_left <= to_above && to_left <= to_corner)
        return left;
    return to_above <= to_corner ? above : above_left;
}
