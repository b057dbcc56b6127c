// What the parts of one extract share: the batch of inputs, and each
// input's outcome until it is printed. Its roles are files of their own:
// scheduling (extract_schedule), the progress ticker (extract_ticker), the
// counting file sink (counting_files), name clashes (name_clashes) and the
// ordered report (extract_report); extract.cpp puts them together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "kit/extract.h"
#include "kit/reading.h"

using clock_type = std::chrono::steady_clock;

// One input's outcome, held until every input before it is printed.
struct input_report {
    char* messages;  // the converter's words, or the kit's refusal
    uint64_t written;
    uint64_t skipped;
    uint64_t palette_files;  // --palettes: written
    bool converted;
    bool refused;      // its images would take another input's names
    bool interrupted;  // a signal stopped it before its end
    bool done;
};

struct batch {
    char* const* inputs;
    int count;
    const extract_options* options;
    FILE* out;
    FILE* err;
    unsigned runners;
    bool bar;  // the progress bar is shown
    clock_type::time_point start;

    std::atomic<int> next_input;
    std::atomic<uint64_t> images_done;  // files finished, for the bar
    std::atomic<uint64_t> pixels_done;
    std::atomic<int64_t> images_expected;
    std::atomic<int64_t> pixels_expected;
    image_count* expected;  // each input's, as counted before the start
    input_report* reports;

    // Held while writing to either stream, so lines never mix with the bar.
    std::mutex print_lock;
    int next_report;  // the first input not printed yet
    int finished;     // inputs run to their end, converted or not
    uint64_t images;  // images written, all inputs
    uint64_t skipped;
    uint64_t palette_files;
    int failures;

    std::mutex tick_lock;
    std::condition_variable tick;
    bool ending;
};
