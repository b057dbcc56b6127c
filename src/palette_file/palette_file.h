// Palette files: a container's palette as a file an editor opens, and such
// a file, as edited, read back. Pure functions over bytes (no files, no
// globals), so the kit, the library, the page and a fuzz target share them.
//
// Two formats:
//  - GIMP's palette (.gpl), read by GIMP, Aseprite, Krita and Inkscape.
//    It holds no alpha: read back, every entry's alpha is 255 and
//    palette_colours.has_alpha is false, for the caller to decide.
//  - A hex list (.txt) of one AARRGGBB word a line, ';' starting a
//    comment line, as Paint.NET reads palettes: alpha exactly.
//
// What a reader accepts (anything else is refused, with one message naming
// the line, and nothing is returned):
//  - lines end in "\n" or "\r\n"; the last may lack its end; no NUL byte;
//  - .gpl: line 1 is "GIMP Palette"; then, before the first colour, any of
//    "Name: ..." and "Columns: N" (N 0 to 256); lines empty, all blank or
//    starting with '#' anywhere; each colour line is three decimal numbers
//    0 to 255 separated by spaces or tabs, then optionally a blank and a
//    name (any text);
//  - .txt: lines empty, all blank or starting with ';' anywhere; each
//    colour line is exactly 8 hexadecimal digits (either case), with blanks
//    around them allowed;
//  - exactly as many colour lines as the caller expects (16 or 256: the
//    palette's entries), in entry order.
#pragma once

#include <cstddef>
#include <cstdint>

enum class palette_format {
    gimp,  // .gpl
    hex,   // .txt, AARRGGBB
};

constexpr size_t palette_file_most_entries = 256;

struct palette_colours {
    size_t count;
    unsigned char rgba[palette_file_most_entries][4];
    bool has_alpha;  // false for .gpl: every alpha is 255
};

// ".gpl" or ".txt".
const char* palette_file_extension(palette_format format);
// The format a file name's extension names; false for any other name.
bool palette_format_of_name(const char* name, palette_format& format);

// "INPUT_palette_PPP.gpl" ("%s_palette_%03d" and the extension): never an
// image's name, which ends in ".png". As snprintf: the whole name's length,
// NUL-terminated and cut to `size`.
size_t palette_file_name(const char* input_path, int palette, palette_format format, char* name, size_t size);

// The file for `count` entries (1 to 256) of R, G, B, A, in order, titled
// `title` (control characters become '?'). `*text` is malloc'd, `*size` its
// length; false when memory cannot be had or the count is out of range.
bool write_palette_file(palette_format format, const char* title, const unsigned char* rgba, size_t count,
                        char** text, size_t* size);

// Reads `size` bytes as a palette of exactly `expected` entries (1 to 256).
// False with a message of one line, without its newline, naming the line
// ("line 7: ..."), NUL-terminated and cut to `message_size`; `colours` is
// then left as it was.
bool read_palette_file(palette_format format, const unsigned char* data, size_t size, size_t expected,
                       palette_colours& colours, char* message, size_t message_size);
