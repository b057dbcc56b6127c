// How many jobs a run gets: the processors this process may use, or the
// number MIRABON_JOBS gives.
#pragma once

// The processors this process may run on, as `nproc` counts them, at most
// max_jobs.
unsigned available_processors();

// A job count: digits only, 1 to max_jobs. 0 when it is anything else.
unsigned parse_jobs(const char* text);
