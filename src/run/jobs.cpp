#include "run/jobs.h"

#include <malloc.h>
#ifndef __EMSCRIPTEN__
#include <sched.h>
#endif

#include <cstdlib>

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
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        value = value * 10 + unsigned(*c - '0');
        if (value > max_jobs)
            return 0;
    }
    return value;
}

unsigned jobs_from_environment(const char* prefix, FILE* err)
{
    unsigned jobs = available_processors();
    if (const char* asked = std::getenv("MIRABON_JOBS")) {
        jobs = parse_jobs(asked);
        if (jobs == 0) {
            std::fprintf(err, "%sMIRABON_JOBS must be a whole number from 1 to %u, not \"%s\"\n", prefix, max_jobs,
                         asked);
            return 0;
        }
    }
#ifdef M_ARENA_MAX
    // What a thread frees stays resident in its own malloc arena; with a few
    // hundred threads that alone would pass the memory bound, so beyond 16
    // they share 16 arenas. Each image allocates only a handful of blocks.
    if (jobs > 16)
        mallopt(M_ARENA_MAX, 16);
#endif
    return jobs;
}
