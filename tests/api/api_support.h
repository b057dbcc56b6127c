// What the library's C++ tests share: a handle that closes itself, and
// image callbacks that take every image and keep nothing.
#pragma once

#include <cstddef>

#include "mirabon.h"

namespace api_support {

struct handle {
    mirabon_container* c = mirabon_create();
    handle() = default;
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { mirabon_destroy(c); }
};

inline void discard_text(void*, mirabon_stream, const char*, size_t) {}

inline void* discard_open(void*, const char*)
{
    static char image;
    return &image;
}

inline int discard_write(void*, const unsigned char*, size_t)
{
    return 0;
}

inline int discard_close(void*)
{
    return 0;
}

}  // namespace api_support
