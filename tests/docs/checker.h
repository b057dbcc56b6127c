// The docs pictures' one way of showing an image: enlarged by a whole
// factor, nearest pixel, over a grey and white checkerboard so that its
// transparency shows, into an opaque RGBA canvas.
#pragma once

#include <cstddef>
#include <vector>

// Draws `rgba` (width x height) at (left, top) of `canvas`, a picture
// canvas_width pixels wide; `cell` is a checkerboard square in canvas pixels.
inline void draw_over_checker(const unsigned char* rgba, unsigned width, unsigned height, unsigned scale,
                              unsigned cell, unsigned left, unsigned top, unsigned canvas_width,
                              std::vector<unsigned char>& canvas)
{
    for (unsigned y = 0; y < height * scale; ++y) {
        for (unsigned x = 0; x < width * scale; ++x) {
            const unsigned char* s = &rgba[(size_t(y / scale) * width + x / scale) * 4];
            const unsigned back = ((x / cell + y / cell) % 2) ? 204 : 255;
            unsigned char* d = &canvas[(size_t(top + y) * canvas_width + left + x) * 4];
            for (int k = 0; k < 3; ++k)
                d[k] = (unsigned char)((s[k] * s[3] + back * (255 - s[3]) + 127) / 255);
            d[3] = 255;
        }
    }
}
