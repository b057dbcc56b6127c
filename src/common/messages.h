// The kit's messages: "mirabon-kit: FILE: what went wrong", one per line,
// never cut however long the file's name or the text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// "mirabon-kit: NAME: " before every line of `text`; a last line without
// its newline gets one.
void print_prefixed(FILE* stream, const char* name, const char* text);

// The same for a printf format and its values.
void complain(FILE* stream, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
void complain_v(FILE* stream, const char* name, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Flushes a command's lines to `out`; false, after saying so on `err`,
// when they could not all be written: lines lost fail the command.
bool flush_lines(FILE* out, FILE* err);

// A file's own bytes as text a terminal shows as it is, whatever they
// hold: printable ASCII stays, a backslash becomes \\ and every other byte
// \xHH (ESC \x1b). `out` takes 4 * size + 1 bytes.
void printable_bytes(const unsigned char* bytes, size_t size, char* out);

// Words the messages share: "s" after a count other than 1.
template <typename count_type>
constexpr const char* plural(count_type count)
{
    return count == 1 ? "" : "s";
}
