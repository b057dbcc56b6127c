#include "common/temporary_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// A slot's path is read by the handler only in the state `held`, and is
// written only in `filling`, by the one thread that took the slot: each
// state change comes after the writes it publishes, so the handler never
// reads a path being written, and never one half old, half new.
//   free -> filling    a writer takes the slot, before its file exists
//   filling -> held    the file exists under the path written
//   filling -> free    it could not be made
//   held -> removing   the handler unlinks it (no writer may free it now)
//   removing -> held   the handler is done with the path
//   held -> free       its writer renamed or removed it
enum slot_state : int { slot_free, slot_filling, slot_held, slot_removing };

// One a writer at a time: runners of extract (at most max_jobs), the sets
// of animate, pack's output, with room to spare.
constexpr int slot_count = 320;

struct temporary_slot {
    std::atomic<int> state;
    char path[PATH_MAX];
};

temporary_slot slots[slot_count];
std::atomic<int> interrupted_by{0};
// Set before the hard stop's sweep: a writer that takes a slot after the
// sweep passed it sees this and makes no file.
std::atomic<bool> stopping{false};

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");

// How long the hard stop waits for one slot being filled, in ms.
constexpr int filling_wait_ms = 1000;

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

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

// mkstemp's name, but the mode a new file gets (0666 less the umask, as the
// kernel applies it) rather than 0600: so the umask is never set, not even
// for a moment, to be learned. The six Xs become letters and digits from
// the clock, the process and a count, tried again while the name is taken.
int open_new_temporary(char* path)
{
    static std::atomic<uint64_t> count{0};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t length = std::strlen(path);
    if (length < 6 || std::strcmp(path + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t v = uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 30) ^ (uint64_t(getpid()) << 17) ^
                     (count.fetch_add(1) * 0x9E3779B97F4A7C15u);
        for (size_t i = length - 6; i < length; ++i) {
            path[i] = digits[v % 62];
            v /= 62;
        }
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool watch_signals()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (const int signal : handled_signals)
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

int create_temporary(char* path, int* slot)
{
    *slot = -1;
    const size_t length = std::strlen(path);
    int taken = -1;
    for (int i = 0; length < PATH_MAX && i < slot_count && taken < 0; ++i) {
        int expected = slot_free;
        if (slots[i].state.compare_exchange_strong(expected, slot_filling))
            taken = i;
    }
    if (taken >= 0 && stopping.load()) {
        slots[taken].state.store(slot_free);
        taken = -1;
    }
    if (stopping.load()) {
        errno = EINTR;
        return -1;
    }
    if (taken < 0)
        return open_new_temporary(path);
    // The slot is taken before the file exists, and the file made under the
    // slot's own copy of the name, so no moment has a file the table does
    // not know. The handler waits for a slot being filled; these signals
    // are held off this thread meanwhile, so the handler never waits on
    // the thread it runs on, and the wait is as short as one open.
    sigset_t held_off;
    sigset_t before;
    sigemptyset(&held_off);
    for (const int signal : handled_signals)
        sigaddset(&held_off, signal);
    pthread_sigmask(SIG_BLOCK, &held_off, &before);
    temporary_slot& s = slots[taken];
    std::memcpy(s.path, path, length + 1);
    const int fd = open_new_temporary(s.path);
    const int error = errno;
    if (fd >= 0) {
        std::memcpy(path, s.path, length + 1);
        s.state.store(slot_held);
        *slot = taken;
    } else {
        s.state.store(slot_free);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return fd;
}

void release_temporary(int slot)
{
    if (slot < 0 || slot >= slot_count)
        return;
    // While the handler unlinks it (on another thread), the path must stay.
    for (;;) {
        int expected = slot_held;
        if (slots[slot].state.compare_exchange_weak(expected, slot_free) ||
            (expected != slot_held && expected != slot_removing))
            return;
    }
}

void remove_temporaries()
{
    stopping.store(true);
    for (temporary_slot& slot : slots) {
        int state = slot.state.load();
        // A slot being filled is one open from held; the wait is bounded
        // all the same, so a writer that cannot run never holds the stop.
        for (int waited = 0; state == slot_filling && waited < filling_wait_ms; ++waited) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            state = slot.state.load();
        }
        if (state == slot_held && slot.state.compare_exchange_strong(state, slot_removing)) {
            unlink(slot.path);
            slot.state.store(slot_held);
        }
    }
}
