// The progress bar of a batch on a terminal: images done of the total, the
// rate and the time left, on one line of standard error that is rewritten
// in place and wiped when the batch ends. The time left and the bar follow
// the work (pixels), not the count of images: one large image among many
// small ones would otherwise throw the estimate far off.
#pragma once

#include <cstdint>
#include <cstdio>

struct progress_view {
    uint64_t done;  // images
    uint64_t total;
    uint64_t work_done;  // pixels; with work_total 0 the images stand in
    uint64_t work_total;
    double seconds;  // since the batch began
    unsigned columns;  // the terminal's width
};

// The bar's line, without "\r" or a newline, at most columns - 1 wide so
// that the terminal never wraps it; returns its length.
size_t format_progress(const progress_view& view, char* line, size_t size);

// The terminal's width on that stream, 80 when it cannot be had.
unsigned terminal_columns(FILE* stream);
