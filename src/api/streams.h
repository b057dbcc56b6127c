// Streams the library makes for the stream-based stages: text handed to a
// caller's function or dropped. (A caller's memory to read is
// common/memory_stream.h.)
#pragma once

#include <cstddef>
#include <cstdio>

// Hands every write to `write(context, which, bytes, size)`; null `write`
// drops the text. Unbuffered when asked, as the standard error stream is,
// so that a message arrives as soon as it is printed.
using text_function = void (*)(void* context, int which, const char* bytes, size_t size);
FILE* open_text_stream(text_function write, void* context, int which, bool unbuffered);
