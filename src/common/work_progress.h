// Long work reported as it goes to whoever asked for it, who may answer
// "stop". The work then ends at its next safe point and says it stopped;
// what it had made is dropped by whoever made it.
#pragma once

#include <cstdint>

struct work_progress {
    void* context;
    // False: stop. Null: nobody asks, the work always goes on.
    bool (*go_on)(void* context, uint64_t done, uint64_t total);
};

inline bool keep_going(const work_progress* progress, uint64_t done, uint64_t total)
{
    return progress == nullptr || progress->go_on == nullptr || progress->go_on(progress->context, done, total);
}
