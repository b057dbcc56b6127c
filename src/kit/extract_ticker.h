// The progress bar of an extract on a terminal: drawn by a thread of its
// own every 200 ms, and wiped before any line is printed.
#pragma once

#include "kit/extract_batch.h"

// Caller holds print_lock for both.
void draw_bar(batch& b);
void wipe_bar(batch& b);

// The ticker's thread; it ends once b.ending is set and b.tick notified.
void* run_ticker(void* context);
