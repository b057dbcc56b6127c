// The handle behind mirabon_container, and what the handle calls share: the
// handle's message, the size rule for the caller's structures, and the way
// from a set and a change index to the change's image request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "api/message.h"
#include "common/fault.h"
#include "common/records.h"
#include "container/container.h"
#include "mirabon.h"

struct mirabon_container {
    growing_text message;
    bool is_open;
    char* path;  // malloc'd; "" for memory, whose names are never used
    container_input input;
    int64_t gtpa_body;
    int32_t set_count;
    // The set read last: renders of one set's changes read it once.
    int loaded_index;  // -1: none
    texture_set loaded;
};

mirabon_status status_of(fault_kind kind);

// Every call starts with an empty message.
void clear_message(mirabon_container& c);
// A fault in the converter's words, added to the message.
mirabon_status fail(mirabon_container& c, const fault& f);
// The caller's mistakes, which the converter cannot make, in words of ours.
mirabon_status refuse(mirabon_container& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
mirabon_status no_memory(mirabon_container& c);

// The set's record loaded, after the handle and the index are checked.
mirabon_status check_set(mirabon_container& c, int set);
// The change's image request with its stored texels and palette read, as a
// run builds it; the caller releases it whatever the outcome.
mirabon_status prepare_image(mirabon_container& c, int set, size_t index, image_request& request);

// The size rule. A caller's structure holds `size` bytes, at least the
// size 0.1 published: only those are read or written, and nothing past the
// library's own sizeof.
template <typename T>
bool size_accepted(const T* caller, size_t smallest)
{
    return caller != nullptr && caller->size >= smallest;
}

// The library's whole answer into the part of it the caller's size covers;
// the caller's `size` stays as it is.
template <typename T>
void copy_out(const T& answer, T* caller)
{
    const size_t covered = caller->size < sizeof(T) ? caller->size : sizeof(T);
    constexpr size_t skip = sizeof answer.size;
    std::memcpy(reinterpret_cast<unsigned char*>(caller) + skip, reinterpret_cast<const unsigned char*>(&answer) + skip,
                covered - skip);
}

// The caller's structure as this version knows it: what its size covers,
// the defaults (zero) beyond.
template <typename T>
T copy_in(const T* caller)
{
    T known{};
    const size_t covered = caller->size < sizeof(T) ? caller->size : sizeof(T);
    std::memcpy(&known, caller, covered);
    return known;
}
