// The whole conversion of one container, as one call that returns.
//
// Reads the container, walks every set frame by frame, decodes each change
// into an image request and hands it to the ordered commit, which writes
// the images and every line in frame order. A fault travels back here as a
// value, its message is queued behind everything before it, and the run
// returns once every thread is joined and every buffer, file and stream it
// opened is released.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/fault.h"
#include "common/output_file.h"
#include "common/records.h"
#include "common/work_progress.h"

// The most jobs a run may ask for.
constexpr unsigned max_jobs = 256;
// Bytes in flight beside the next image to commit, unless a caller asks for
// another figure (tests and the fuzzer take a few KiB).
constexpr uint64_t default_budget = 32u << 20;

struct run_request {
    // The stem of every output name, and what the version is chosen from.
    // Opened for reading unless `input` is given.
    const char* input_path;
    // A stream to read instead (memory, say); it is left open.
    FILE* input;
    FILE* out;  // progress lines
    FILE* err;  // messages
    image_files files;
    unsigned jobs;  // 1 to max_jobs; 1 runs without threads
    uint64_t budget;
    // The kit's choice: the other sets are neither read nor written. The
    // converter reads every set.
    set_choice sets{};
    // Asked after each image is written and while one is made (commit.h
    // says when a stop takes effect); none for the converter.
    work_progress progress{};
    // The kit's --indexed: indexed PNGs in place of the converter's RGBA.
    bool indexed = false;
};

// The options the command line gives: the standard streams, files on disk,
// the default budget.
run_request command_line_request(const char* input_path, unsigned jobs);

// 0 after "Done!", 1 after a failure message or when `out` could not be
// written (a line on `err` then says why).
int run_conversion(const run_request& request);
// The same, with the fault that ended the run (none after "Done!"): the
// first in frame order, whose message was printed last, at every thread
// count.
int run_conversion(const run_request& request, fault& outcome);
