// Reads at a position of a file, the way every reader of the container
// takes its bytes: whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A negative position (one a file's word cannot give) fails.
bool seek_to(FILE* stream, int64_t position);
// False when fewer than `size` bytes arrive.
bool read_exactly(FILE* stream, unsigned char* buffer, size_t size);
// Both: `size` bytes from `position`.
bool read_at(FILE* stream, int64_t position, unsigned char* buffer, size_t size);
// Bytes between the stream's position and the end of the file, which is
// where it is left; so that a large stored size cannot make a reader
// allocate more than the file can back.
bool bytes_left(FILE* stream, uint64_t& left);
