/*
 * Writes text to a run's two streams and keeps the first error seen on `out` in the shared
 * `text_streams`. The emitters return nothing and carry on after a failure, so finish_out has to
 * come after the last line to report it. Failed writes to `err` are not recorded.
 */
#include "common/text_streams.h"

#include <cerrno>

namespace {

void note_out_error(text_streams& streams)
{
    if (streams.out_error == 0)
        streams.out_error = errno != 0 ? errno : EIO;
}

void flush_out(text_streams& streams)
{
    errno = 0;
    if (std::fflush(streams.out) != 0)
        note_out_error(streams);
}

}  // namespace

void emit_out(text_streams& streams, const char* text, size_t size)
{
    // Cleared so that a failure which sets no errno is recorded as EIO, not as some older error.
    errno = 0;
    if (std::fwrite(text, 1, size, streams.out) != size)
        note_out_error(streams);
}

void emit_error(text_streams& streams, const char* text, size_t size)
{
    flush_out(streams);
    std::fwrite(text, 1, size, streams.err);
}

int finish_out(text_streams& streams)
{
    flush_out(streams);
    if (streams.out_error == 0 && std::ferror(streams.out))
        streams.out_error = EIO;
    return streams.out_error;
}

void emit_vprintf(text_streams& streams, bool to_error, const char* format, va_list args)
{
    if (to_error)
        flush_out(streams);
    errno = 0;
    const int written = std::vfprintf(to_error ? streams.err : streams.out, format, args);
    if (written < 0 && !to_error)
        note_out_error(streams);
}

void emit_printf(text_streams& streams, bool to_error, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit_vprintf(streams, to_error, format, args);
    va_end(args);
}
