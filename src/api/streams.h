// Streams the library makes for the stream-based stages: a caller's memory
// to read, and text handed to a caller's function or dropped.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads `size` bytes at `data` (borrowed) as a file of that size reads: a
// seek past the end succeeds and the reads there come up short, so every
// reader sees a memory buffer exactly as it would see the same bytes on
// disk. Null when no memory can be had.
FILE* open_memory_stream(const void* data, size_t size);

// Hands every write to `write(context, which, bytes, size)`; null `write`
// drops the text. Unbuffered when asked, as the standard error stream is,
// so that a message arrives as soon as it is printed.
using text_function = void (*)(void* context, int which, const char* bytes, size_t size);
FILE* open_text_stream(text_function write, void* context, int which, bool unbuffered);
