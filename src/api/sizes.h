// The size rule for the caller's structures. Each begins with `size`, the
// sizeof the caller was built with, at least the size 0.1 published: only
// those bytes are read or written, and nothing past the library's own
// sizeof. A caller's structure may be smaller than the library's, so it is
// reached as bytes, never as a whole object of the library's type.
#pragma once

#include <cstddef>
#include <cstring>

// The caller's `size` field, the first member of every such structure.
inline size_t size_field(const void* caller)
{
    size_t size = 0;
    std::memcpy(&size, caller, sizeof size);
    return size;
}

inline bool size_accepted(const void* caller, size_t smallest)
{
    return caller != nullptr && size_field(caller) >= smallest;
}

// The bytes of a T the caller's size covers.
template <typename T>
size_t covered_bytes(const void* caller)
{
    const size_t size = size_field(caller);
    return size < sizeof(T) ? size : sizeof(T);
}

// The library's whole answer into the part of it the caller's size covers;
// the caller's `size` stays as it is.
template <typename T>
void copy_out(const T& answer, void* caller)
{
    constexpr size_t skip = sizeof(size_t);
    std::memcpy(static_cast<unsigned char*>(caller) + skip, reinterpret_cast<const unsigned char*>(&answer) + skip,
                covered_bytes<T>(caller) - skip);
}

// The caller's structure as this version knows it: what its size covers,
// the defaults (zero) beyond.
template <typename T>
T copy_in(const void* caller)
{
    T known{};
    std::memcpy(&known, caller, covered_bytes<T>(caller));
    return known;
}
