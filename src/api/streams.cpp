/*
 * Wraps a text function in a stdio stream through fopencookie: a heap-allocated text_sink is the
 * cookie, read by each write and freed on close.
 */
#include "api/streams.h"

#include <sys/types.h>

#include <cstdlib>

#include "common/memory.h"

namespace {

struct text_sink {
    text_function write;
    void* context;
    int which;
};

ssize_t write_text(void* cookie, const char* bytes, size_t size)
{
    const auto& sink = *static_cast<text_sink*>(cookie);
    if (sink.write != nullptr && size != 0)
        sink.write(sink.context, sink.which, bytes, size);
    // The full size is reported even for dropped text, since a short count would make stdio flag a
    // write error.
    return ssize_t(size);
}

int close_text(void* cookie)
{
    std::free(cookie);
    return 0;
}

}  // namespace

FILE* open_text_stream(text_function write, void* context, int which, bool unbuffered)
{
    auto* sink = static_cast<text_sink*>(allocate_or_null(sizeof(text_sink)));
    if (sink == nullptr)
        return nullptr;
    *sink = text_sink{write, context, which};
    cookie_io_functions_t functions{nullptr, write_text, nullptr, close_text};
    FILE* stream = fopencookie(sink, "wb", functions);
    if (stream == nullptr) {
        // No stream exists to run close_text, so the sink is freed here.
        std::free(sink);
        return nullptr;
    }
    if (unbuffered)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}
