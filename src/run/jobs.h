// How many jobs a run gets: the processors this process may use, or the
// number MIRABON_JOBS gives.
#pragma once

#include <cstdio>

// The processors this process may run on, as `nproc` counts them, at most
// max_jobs.
unsigned available_processors();

// A job count: digits only, 1 to max_jobs. 0 when it is anything else.
unsigned parse_jobs(const char* text);

// The jobs a command runs with: MIRABON_JOBS when it is set, else one per
// processor. 0 after a line on `err`, begun with `prefix`, when the
// variable is no job count. Beyond 16 jobs the threads are made to share
// 16 malloc arenas.
unsigned jobs_from_environment(const char* prefix, FILE* err);
