// Writing the images in frame order.
//
// With one job each image is written as it comes, on the reading thread.
// With more, worker threads expand, untile and encode images side by side
// while the reader reads on, and one committer thread creates each file,
// prints its line and writes its bytes and libpng's messages, in frame
// order, between the reader's own lines: the run looks exactly as it does
// one image at a time, failures included. What is in flight (stored texels,
// encodings, encoded bytes not yet written) stays within a fixed budget; the
// next image to commit is always let through, so the run never stalls.
#pragma once

#include <cstdint>

#include "common/records.h"

// The most jobs MIRABON_JOBS may ask for.
constexpr unsigned max_jobs = 256;

// Starts `jobs` encoding threads and the committer (none for one job) and
// routes the reading thread's reports into the commit order.
void start_commits(unsigned jobs);

// Waits, if need be, until `stored_size` more bytes of stored texels fit the
// budget; they are charged to the next image committed.
void reserve_stored(uint64_t stored_size);

// Writes the image, now or in its turn, and takes over its name and stored
// texels. Ends the run with "failed while trying to generate PNG.\n" when it
// cannot be written, and when an image before it failed.
void commit_image(image_request& request);

// Returns once every image is written and the threads are stopped; ends the
// run when one of them failed.
void finish_commits();
