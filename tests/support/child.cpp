/*
 * Runs a function in a forked child and reports how it ended and its peak memory. run goes on only
 * when thread_count gives exactly 1; it then forks and polls with wait4 until the child ends or
 * the deadline passes, and in the second case kills the child's process group and lets ended do
 * the blocking wait. Failures of the harness itself go to ADD_FAILURE, and the outcome returned
 * then has exited still false.
 */
#include "support/child.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace child {

int thread_count()
{
    // A listing that cannot be opened counts 0, which run refuses as well.
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

namespace {

bool ended(pid_t pid, int options, int& status, rusage& usage)
{
    pid_t got;
    while ((got = wait4(pid, &status, options, &usage)) < 0 && errno == EINTR) {
    }
    return got == pid;
}

}  // namespace

outcome run(const std::function<int()>& body, int timeout_seconds)
{
    outcome result;
    if (const int threads = thread_count(); threads != 1) {
        ADD_FAILURE() << "child::run: this process has " << threads << " threads; fork only from one";
        return result;
    }
    // What is buffered would otherwise be written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        const int code = body();
        // _exit does not flush stdio, so what the body printed would be lost.
        std::fflush(nullptr);
        _exit(code);
    }
    // Set on both sides, since either process may run first and the kill needs the group to exist.
    setpgid(pid, pid);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t got = wait4(pid, &status, WNOHANG, &usage);
        if (got == pid)
            break;
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "wait4: " << std::strerror(errno);
            kill(-pid, SIGKILL);
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            if (!ended(pid, 0, status, usage))
                return result;
            break;
        }
        usleep(1000);
    }
    result.peak_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace child
