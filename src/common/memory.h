// The one allocator of buffers whose size comes from the file.
#pragma once

#include <cstdint>
#include <cstdlib>

// Null only when the memory cannot be had: a size of 0 is valid (width or
// height 0, an empty list) and still gives a pointer to free, and a size past
// what size_t holds is refused rather than cut.
inline void* allocate_or_null(uint64_t size)
{
    if (size > SIZE_MAX)
        return nullptr;
    return std::malloc(size == 0 ? 1 : size_t(size));
}
