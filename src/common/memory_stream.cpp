/*
 * Presents a borrowed block of bytes as a stdio stream through fopencookie. The read and seek
 * callbacks share one small heap record holding the block and the current position. Closing the
 * stream frees that record but not the block, which must outlive the stream.
 */
#include "common/memory_stream.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"

namespace {

struct memory_source {
    const unsigned char* data;
    size_t size;
    uint64_t position;
};

ssize_t read_memory(void* cookie, char* buffer, size_t count)
{
    auto& source = *static_cast<memory_source*>(cookie);
    // Must come before the subtraction: a seek may have left the position past the end, and the
    // difference would wrap. Returning 0 signals end of file.
    if (source.position >= source.size)
        return 0;
    const uint64_t left = source.size - source.position;
    const size_t n = count < left ? count : size_t(left);
    std::memcpy(buffer, source.data + source.position, n);
    source.position += n;
    return ssize_t(n);
}

int seek_memory(void* cookie, off64_t* offset, int whence)
{
    auto& source = *static_cast<memory_source*>(cookie);
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = int64_t(source.position);
    else if (whence == SEEK_END)
        base = int64_t(source.size);
    else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    // As lseek: anywhere from 0 on, past the end included.
    if ((*offset < 0 && -*offset > base) || (*offset > 0 && *offset > INT64_MAX - base)) {
        errno = EINVAL;
        return -1;
    }
    // With 100 bytes, SEEK_END and -30 give 70, while -130 was refused above. The result also goes
    // back through `offset`, where stdio expects the new position.
    source.position = uint64_t(base + *offset);
    *offset = off64_t(source.position);
    return 0;
}

int close_memory(void* cookie)
{
    std::free(cookie);
    return 0;
}

}  // namespace

FILE* open_memory_stream(const void* data, size_t size)
{
    auto* source = static_cast<memory_source*>(allocate_or_null(sizeof(memory_source)));
    if (source == nullptr)
        return nullptr;
    *source = memory_source{static_cast<const unsigned char*>(data), size, 0};
    // The null entry is the write callback; the stream is opened for reading only.
    cookie_io_functions_t functions{read_memory, nullptr, seek_memory, close_memory};
    FILE* stream = fopencookie(source, "rb", functions);
    // No stream exists to run close_memory, so the record is freed here.
    if (stream == nullptr)
        std::free(source);
    return stream;
}
