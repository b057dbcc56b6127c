/*
 * Moves a stream and reads whole blocks from it; after a short read the buffer may be partly
 * filled and the stream has moved on.
 */
#include "common/file_reads.h"

bool seek_to(FILE* stream, int64_t position)
{
    return position >= 0 && fseeko(stream, off_t(position), SEEK_SET) == 0;
}

bool read_exactly(FILE* stream, unsigned char* buffer, size_t size)
{
    return std::fread(buffer, 1, size, stream) == size;
}

bool read_at(FILE* stream, int64_t position, unsigned char* buffer, size_t size)
{
    return seek_to(stream, position) && read_exactly(stream, buffer, size);
}

bool bytes_left(FILE* stream, uint64_t& left)
{
    const off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(stream);
    if (end < 0 || fseeko(stream, here, SEEK_SET) != 0)
        return false;
    // A position past the end gives 0: 100 - 120 would otherwise wrap to a huge count.
    left = end > here ? uint64_t(end - here) : 0;
    return true;
}
