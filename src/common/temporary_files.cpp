#include "common/temporary_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>

namespace {

// A slot is written only by the thread that took it, and read by the
// handler only while it is held: the handler never takes a lock or frees.
enum slot_state : int { slot_free, slot_filling, slot_held };

// One a writer at a time: runners of extract (at most max_jobs), the sets
// of animate, pack's output, with room to spare.
constexpr int slot_count = 320;

struct temporary_slot {
    std::atomic<int> state;
    char path[PATH_MAX];
};

temporary_slot slots[slot_count];
std::atomic<int> interrupted_by{0};

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");

void on_signal(int signal)
{
    int none = 0;
    if (interrupted_by.compare_exchange_strong(none, signal))
        return;
    // Asked again: the run did not end soon enough, so it ends here.
    remove_temporaries();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

}  // namespace

bool watch_signals()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ok = sigaction(signal, &action, nullptr) == 0 && ok;
    return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ok;
}

int interruption()
{
    return interrupted_by.load();
}

void interrupt_run(int signal)
{
    int none = 0;
    interrupted_by.compare_exchange_strong(none, signal);
}

int hold_temporary(const char* path)
{
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX)
        return -1;
    for (int i = 0; i < slot_count; ++i) {
        int expected = slot_free;
        if (!slots[i].state.compare_exchange_strong(expected, slot_filling))
            continue;
        std::memcpy(slots[i].path, path, length + 1);
        slots[i].state.store(slot_held);
        return i;
    }
    return -1;
}

void release_temporary(int slot)
{
    if (slot >= 0 && slot < slot_count)
        slots[slot].state.store(slot_free);
}

void remove_temporaries()
{
    for (temporary_slot& slot : slots)
        if (slot.state.load() == slot_held)
            unlink(slot.path);
}
