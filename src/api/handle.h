// The handle behind mirabon_container, and what the library's files share
// of it: a fault's status, and a fault's words or "out of memory" in the
// handle's message. (The size rule is api/sizes.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/message.h"
#include "common/fault.h"
#include "common/work_progress.h"
#include "common/records.h"
#include "container/change_index.h"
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
    // The loaded set's changes, indexed at the first one asked for.
    change_index changes;
    // The caller's progress callback for the calls made with the handle.
    mirabon_progress_fn progress;
    void* progress_context;
};

// One call's view of the handle's progress callback, as the stages ask it:
// `stopped` is set once the callback says stop.
struct call_progress {
    mirabon_progress_fn progress;
    void* context;
    bool stopped;
};
call_progress progress_of(const mirabon_container& c);
// Null when the handle has no callback: the stages then never ask.
const work_progress* as_work_progress(call_progress& p, work_progress& storage);
// The status and message of a call its caller stopped.
mirabon_status cancelled(mirabon_container& c);

mirabon_status status_of(fault_kind kind);

// A fault in the converter's words, added to the message.
mirabon_status fail(mirabon_container& c, const fault& f);
mirabon_status no_memory(mirabon_container& c);
