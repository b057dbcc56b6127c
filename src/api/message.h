// Text that grows to what it has to hold, for the library's messages: whole
// lines at any length, never cut. Allocation never throws; when memory runs
// out the text reads "out of memory" instead.
#pragma once

#include <cstdarg>
#include <cstddef>

struct growing_text {
    char* data;  // malloc'd, NUL-terminated; null while nothing was kept
    size_t length;
    size_t capacity;
    bool lost;  // an append could not get its memory
};

// "" when empty; "out of memory\n" once an append failed, until the next clear.
const char* text_view(const growing_text& text);
// Empties it; a large buffer is given back rather than kept.
void text_clear(growing_text& text);
void text_release(growing_text& text);

// False (and the text lost) when the memory cannot be had.
bool text_append(growing_text& text, const char* bytes, size_t size);
bool text_printf(growing_text& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool text_vprintf(growing_text& text, const char* format, va_list args);
// Room for `size` more bytes and their NUL at the end, or null (text lost).
// The caller writes there, then commits what it wrote.
char* text_reserve(growing_text& text, size_t size);
void text_commit(growing_text& text, size_t size);
