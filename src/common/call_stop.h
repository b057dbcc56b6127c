// What stops a long call of many parts (a tree's containers): the kit's
// signals (interruption()), or the library caller's progress callback,
// asked between the parts and by each part at its own safe points. The
// callback is asked under a lock, so its calls never overlap whichever
// thread makes them, and its first "stop" holds for the rest of the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/temporary_files.h"

struct call_stop {
    int (*ask)(void* context, uint64_t done, uint64_t total) = nullptr;
    void* context = nullptr;
    std::mutex lock;
    std::atomic<bool> stopped{false};
};

// Whether the call is to stop, asking nobody.
inline bool stop_said(const call_stop* stop)
{
    return interruption() != 0 || (stop != nullptr && stop->stopped.load());
}

// The callback asked, unless the call is stopping already: whether it is now.
inline bool stop_asked(call_stop* stop, uint64_t done, uint64_t total)
{
    if (stop_said(stop))
        return true;
    if (stop == nullptr || stop->ask == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(stop->lock);
    if (!stop->stopped.load() && stop->ask(stop->context, done, total) != 0)
        stop->stopped.store(true);
    return stop->stopped.load();
}
