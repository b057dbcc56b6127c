// Scheduling an extract: the inputs side by side on runners, each with its
// share of the jobs for its images, every input converted through the
// counting file sink and published when done.
#pragma once

#include "kit/extract_batch.h"

// The total is known before the start only where it is shown.
void count_for_the_bar(batch& b);

// The runners: the first runs here, the others on threads of their own as
// far as threads can be had; returns once every input is done.
void run_side_by_side(batch& b, unsigned jobs_in_all);
