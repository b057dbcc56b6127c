// Where a run's lines go: progress lines to one stream, messages to the
// other. Only the thread that owns the output order writes to them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

struct text_streams {
    FILE* out;
    FILE* err;
    // The errno of the first write to `out` that failed; 0 while none has.
    int out_error;
};

inline text_streams make_text_streams(FILE* out, FILE* err)
{
    return text_streams{out, err, 0};
}

void emit_out(text_streams& streams, const char* text, size_t size);
// `out` is flushed first, so one log of both streams reads in the order
// things happened.
void emit_error(text_streams& streams, const char* text, size_t size);

// Flushes `out`; returns the errno of the first write to it that failed, or
// 0 when everything went out.
int finish_out(text_streams& streams);

// Formatted, straight out; needs no memory of its own.
void emit_printf(text_streams& streams, bool to_error, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void emit_vprintf(text_streams& streams, bool to_error, const char* format, va_list args);
