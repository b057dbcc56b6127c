// Running a piece of this test program in a forked child, so that a hang
// fails the test at a deadline and the memory it used can be read apart
// from the test's own.
#pragma once

#include <functional>

namespace child {

struct outcome {
    bool exited = false;  // false: killed by a signal, or not started
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    // The child's peak resident size (ru_maxrss), which counts from the
    // fork what this process had resident then.
    long peak_kib = 0;
};

// Forks, runs `body` in the child and ends it with what `body` returns, at
// once and without running this program's exit handlers. The child leads a
// process group of its own; if it is still going after `timeout_seconds`
// the group is killed. Forking copies only the calling thread, so a process
// that has started threads of its own is refused (the test fails) instead
// of handing the child locks that no one will release.
outcome run(const std::function<int()>& body, int timeout_seconds);

// Threads of this process now.
int thread_count();

}  // namespace child
