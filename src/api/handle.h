// The handle behind mirabon_container, and what the handle calls share: the
// handle's message and the way from a set and a change index to the
// change's image request. (The size rule is api/sizes.h.)
#pragma once

#include <cstddef>
#include <cstdint>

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
