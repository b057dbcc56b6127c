#include "edit/palette_colours.h"

#include "image/untile.h"

namespace {

// The level of `bits` bits nearest to the 8-bit component, whose widening
// (by shifting alone) is closest; an exact one when there is one.
unsigned nearest_level(unsigned component, unsigned bits)
{
    const unsigned shift = 8 - bits;
    const unsigned top = (1u << bits) - 1;
    unsigned level = (component + (1u << (shift - 1))) >> shift;
    return level > top ? top : level;
}

bool exact(unsigned component, unsigned bits)
{
    return (component & ((1u << (8 - bits)) - 1)) == 0;
}

// Alpha 255 is the opaque form's alone; the other levels are 0, 32 .. 224.
bool opaque_nearer(unsigned alpha)
{
    return alpha >= (224 + 255 + 1) / 2;
}

}  // namespace

bool colour_word(const unsigned char* rgba, bool nearest, uint16_t& word)
{
    const unsigned r = rgba[0];
    const unsigned g = rgba[1];
    const unsigned b = rgba[2];
    const unsigned a = rgba[3];
    const bool opaque = a == 255 || (nearest && opaque_nearer(a));
    if (opaque) {
        if (!nearest && !(exact(r, 5) && exact(g, 5) && exact(b, 5)))
            return false;
        word = uint16_t(0x8000u | nearest_level(r, 5) << 10 | nearest_level(g, 5) << 5 | nearest_level(b, 5));
        return true;
    }
    if (!nearest && !(exact(r, 4) && exact(g, 4) && exact(b, 4) && exact(a, 3)))
        return false;
    word = uint16_t(nearest_level(a, 3) << 12 | nearest_level(b, 4) << 8 | nearest_level(g, 4) << 4 |
                    nearest_level(r, 4));
    return true;
}

void word_colour(uint16_t word, unsigned char* rgba)
{
    const unsigned char entry[2] = {static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    palette_table table;
    decode_palette(entry, 0, table);
    for (int i = 0; i < 4; ++i)
        rgba[i] = table.rgba[0][i];
}
