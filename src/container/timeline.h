// The frame walk of one texture set: one frame line and one render per change.
#pragma once

#include <cstdio>

#include "common/byte_order.h"
#include "container/container.h"

void run_timeline(int set_index, const texture_set& set, const texture_directory& directory,
                  FILE* stream, const char* input_path, int format_version);
