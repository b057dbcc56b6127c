// What the library's C++ tests share: a handle that closes itself, image
// callbacks that take every image and keep nothing, and a conversion of
// bytes in memory through them.
#pragma once

#include <cstddef>

#include "mirabon.h"
#include "support/gfof_writer.h"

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

// A conversion of `data` in memory, named `name`, its images taken and
// dropped.
inline mirabon_convert_options in_memory(const gfof::bytes& data, const char* name, unsigned jobs)
{
    mirabon_convert_options o;
    mirabon_convert_options_init(&o);
    o.input_path = name;
    o.data = data.data();
    o.data_size = data.size();
    o.jobs = jobs;
    o.image_open = discard_open;
    o.image_write = discard_write;
    o.image_close = discard_close;
    return o;
}

}  // namespace api_support
