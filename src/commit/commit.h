// Writing the lines and images of a run in frame order.
//
// With one job every line and image is committed as it comes, on the
// caller's thread. With more, worker threads expand, untile and encode
// images side by side while the reader reads on, and one committer thread
// creates each file, prints its line and writes its bytes and libpng's
// messages, in frame order, between the reader's own lines: the run looks
// exactly as it does one image at a time, failures included. What is in
// flight is bounded by the budget (commit/budget.h).
//
// An image that cannot be written ends the run: its message is printed in
// its place, nothing queued after it is written, and every later call
// returns false so that the reader stops.
//
// A stop from the progress ends the run the same way, without a message:
// asked after each image is written and once per band while one is made,
// it takes effect before the next image is read or its file opened. The
// image whose file is open is finished (its file is whole); the encodings
// of the ones behind it are dropped where they stand. So a stopped run has
// written a prefix of its images, every line before the first image it
// left out and nothing after, at every thread count; a stop said after the
// last image leaves nothing out, and the run ends as it would have.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "commit/budget.h"
#include "common/fault.h"
#include "common/records.h"
#include "common/text_streams.h"
#include "common/work_progress.h"

struct commit_setup {
    unsigned jobs;       // 1: no threads
    uint64_t budget;     // bytes in flight beside the next image to commit
    text_streams* text;  // written only by whoever commits
    image_files files;
    work_progress progress{};  // asked with the images written so far, total 0
    bool indexed = false;      // indexed PNGs (image/png_indexed.h), not RGBA
};

struct commit_entry;

// The fields are the commit stage's own (commit/pipeline.h says who uses
// them); the caller only holds it.
struct commit_pipeline {
    commit_setup setup;
    std::mutex lock;
    std::condition_variable image_queued;    // workers wait for an image to encode
    std::condition_variable worker_room;     // workers wait for the budget or their turn
    std::condition_variable reader_room;     // the reader waits for the budget
    std::condition_variable committer_step;  // the committer waits for its next step
    std::condition_variable queue_drained;   // the reader waits for the queue to empty

    budget memory;                   // what is in flight, and who waits for room
    commit_entry* queue_first;       // next to commit
    commit_entry* queue_last;
    commit_entry* unencoded_first;   // next for a worker to take
    commit_entry* unencoded_last;
    uint64_t next_sequence;          // given to the next image queued
    uint64_t next_image_to_commit;   // its sequence
    bool image_failed;               // an image could not be written
    bool threads_stopping;
    bool reader_finished;            // the reader has queued all it will
    bool committer_ended;
    // The progress's answers: calls are made one at a time, and once it has
    // said stop it is not asked again.
    std::mutex progress_lock;
    std::atomic<bool> stop_asked;
    std::atomic<uint64_t> images_written;
    bool run_stopped;  // the stop took effect: image_failed is set, without a failure

    std::thread committer_thread;
    std::thread* workers;
    unsigned worker_count;
};

// Starts the threads `setup.jobs` asks for; with fewer than it asks for
// when they cannot be had, and with none, the run goes one image at a time.
void start_commits(commit_pipeline& p, const commit_setup& setup);

// What the reader claims from the budget to queue a line of `size` bytes,
// and an image with `stored_size` bytes of stored texels.
uint64_t queued_text_cost(size_t size);
uint64_t queued_image_cost(uint64_t stored_size);

// Queues a line (or part of one) for standard output or standard error.
// False when an image before it failed; the text is then dropped.
bool commit_text(commit_pipeline& p, bool to_error, const char* text, size_t size);
bool commit_line(commit_pipeline& p, bool to_error, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Waits until an image with `stored_size` bytes of stored texels fits the
// budget and charges it. False when an image before it failed.
bool admit_image(commit_pipeline& p, uint64_t stored_size);
// Gives back an admitted image that could not be read.
void withdraw_image(commit_pipeline& p, uint64_t stored_size);
// Queues an admitted image and takes over its name and stored texels.
// False when it, or an image before it, failed.
bool commit_image(commit_pipeline& p, image_request& request);

// Waits until everything queued is written, stops the threads and frees
// what is left. An image fault when an image could not be written, a
// stopped fault when the progress said stop.
fault finish_commits(commit_pipeline& p);
