// The frame walk of one texture set: one frame line and one render per change.
#pragma once

#include "common/records.h"
#include "container/container.h"

void run_timeline(const container_input& input, int set_index, const texture_set& set);
