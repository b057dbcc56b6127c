// Bytes in memory read as a file: for the readers, which all take a stream.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads `size` bytes at `data` (borrowed) as a file of that size reads: a
// seek past the end succeeds and the reads there come up short, so every
// reader sees a memory buffer exactly as it would see the same bytes on
// disk (fmemopen refuses such seeks). Null when no memory can be had.
FILE* open_memory_stream(const void* data, size_t size);
