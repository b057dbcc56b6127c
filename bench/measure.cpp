// Runs one command and reports what it cost: wall time from just before the
// fork to the reaped exit, the child's CPU time and its peak resident set.
// Standard output of the command goes to /dev/null, so the terminal costs
// nothing; standard error passes through.
//
// Usage: measure COMMAND [ARGS...]
// Prints: wall_ns user_ns sys_ns max_rss_kib
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t to_ns(const timeval& tv)
{
    return int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    const int64_t start = now_ns();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("measure: fork");
        return 2;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
            _exit(127);
        execvp(argv[1], argv + 1);
        std::perror("measure: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("measure: wait4");
        return 2;
    }
    const int64_t wall = now_ns() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "measure: %s did not exit with status 0\n", argv[1]);
        return 1;
    }
    std::printf("%lld %lld %lld %ld\n", (long long)wall, (long long)to_ns(usage.ru_utime),
                (long long)to_ns(usage.ru_stime), usage.ru_maxrss);
    return 0;
}
