#include "run/jobs.h"

#ifndef __EMSCRIPTEN__
#include <sched.h>
#endif

#include "run/run.h"

unsigned available_processors()
{
#ifdef __EMSCRIPTEN__
    // The browser build has no affinity to ask and runs no threads.
    return 1;
#else
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    if (count < 1)
        return 1;
    return unsigned(count) < max_jobs ? unsigned(count) : max_jobs;
#endif
}

unsigned parse_jobs(const char* text)
{
    unsigned value = 0;
    if (*text == '\0')
        return 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        value = value * 10 + unsigned(*c - '0');
        if (value > max_jobs)
            return 0;
    }
    return value;
}
