// The deflate's inner routines that have vector forms: picked once from what
// the processor has, with the plain form always beside them.
#pragma once

#include <cstddef>
#include <cstdint>

struct deflate_routine_set {
    uint32_t (*adler32)(uint32_t adler, const unsigned char* data, size_t size);
    // Each entry less `by`, or 0 where that would go below 0.
    void (*slide_hash)(uint16_t* entries, unsigned count, unsigned by);
    bool vector;
};

const deflate_routine_set& routines();
