// Colours back into 16-bit palette words. A word's form follows the
// colour's alpha: 255 takes the opaque 5-5-5 form, anything lower the
// 3-bit alpha with 4-4-4 colour. A colour the form cannot hold exactly is
// refused, or taken to the nearest word on request.
#pragma once

#include <cstdint>

// The word for `rgba` (R, G, B, A), into `word`. False when no word shows
// exactly this colour and `nearest` is off; with it, the nearest alpha
// level (0, 32 .. 224, or 255) picks the form and each colour component
// takes that form's nearest level.
bool colour_word(const unsigned char* rgba, bool nearest, uint16_t& word);

// What a word shows, as the converter decodes it.
void word_colour(uint16_t word, unsigned char* rgba);
