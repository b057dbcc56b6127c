// The image files of one input's run: each under a temporary name, renamed
// into place only when libpng finished it, counted as written, kept or
// closed, with its pixels, for the report and the bar; none begun once the
// run is interrupted.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/output_file.h"
#include "common/records.h"
#include "kit/extract_batch.h"

struct counted_files {
    batch* b;
    output_mode mode;
    // Counted by whichever thread commits, read once the run is over.
    std::atomic<uint64_t> written;  // images of this input that came out whole
    std::atomic<uint64_t> skipped;  // kept as they were (--no-clobber)
    std::atomic<uint64_t> closed;   // its files, whole or not
    std::atomic<uint64_t> pixels;   // of the images closed
    // The first image that could not be created, and why: the input's
    // message names it, where the converter's words would say only that
    // a PNG failed. Opens never overlap.
    char* unwritable;
    int unwritable_error;
    int input;  // its index, for the batch's notes
};

image_files counting_image_files(counted_files& files);
