// What the fuzz targets read their choices from: a cursor over the input
// that gives zeros once it runs out, so every input is a whole program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct fuzz_bytes {
    const uint8_t* data;
    size_t size;
    size_t at;
};

inline uint8_t take_u8(fuzz_bytes& in)
{
    return in.at < in.size ? in.data[in.at++] : 0;
}

inline uint16_t take_u16(fuzz_bytes& in)
{
    const uint16_t high = take_u8(in);
    return uint16_t(high << 8 | take_u8(in));
}

inline bool exhausted(const fuzz_bytes& in)
{
    return in.at >= in.size;
}

// A finding: says what, and aborts, so the fuzzer saves the input.
[[noreturn]] inline void fuzz_finding(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}
