// What the three sides of the ordered commit share: the queued entries, the
// pieces of encoded output an image carries from its worker to whoever
// writes it, and the calls one side makes into another. Each side is a
// file of its own: writing (committer.cpp), the workers' capture and
// hand-over (worker.cpp) and the reader's side (commit.cpp, commit.h's
// calls). Only commit/ includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "commit/budget.h"
#include "commit/commit.h"
#include "common/records.h"
#include "image/indices.h"
#include "image/png_encoder.h"

// What keeping one piece costs beside its bytes.
constexpr uint64_t piece_overhead = 64;

// What the committer replays for an image, in the order the encoder gave it.
enum class piece_kind { bytes, flush, message };

struct piece {
    piece* next;
    piece_kind kind;
    size_t size;  // of the bytes that follow the record
};

inline unsigned char* piece_data(piece* p)
{
    return reinterpret_cast<unsigned char*>(p + 1);
}

void free_pieces(piece* pieces);

enum class entry_kind { text_out, text_error, image };

// How far a worker has come with the encoding of an image.
enum class encoding_stage { queued, no_memory, running, done };

struct commit_entry {
    commit_entry* next;            // in commit order
    commit_entry* next_to_encode;  // images not yet taken by a worker
    entry_kind kind;
    size_t text_size;  // text entries: the text follows the record
    uint64_t charged_until_committed;  // the record and its text
    // Images only, from here on.
    uint64_t sequence;  // frame order among the images
    image_request request;
    // No worker has it: whoever commits it encodes it, straight into its
    // file. Set before the entry is shared and never changed.
    bool encoded_where_committed;
    encoding_stage stage;
    bool encoded;     // done: the whole PNG went out
    bool lost_bytes;  // a piece could not be kept: the image fails
    // Whoever commits it has opened its file, or is about to: a stop no
    // longer drops its encoding. Under the lock.
    bool opened;
    piece* first_piece;
    piece* last_piece;
    uint64_t backlog;                // bytes in its pieces, not yet written
    uint64_t charged_beside_pieces;  // stored texels, encoding
};

inline char* entry_text(commit_entry* e)
{
    return reinterpret_cast<char*>(e + 1);
}

void free_entry(commit_entry* e);

inline bool threaded(const commit_pipeline& p)
{
    return p.committer_thread.joinable();
}

inline bool is_next_to_commit(const commit_pipeline& p, const commit_entry& e)
{
    return e.sequence == p.next_image_to_commit;
}

// Caller holds the lock for these three.
void wake_waiters(commit_pipeline& p, budget_wake w);
void give_back_bytes(commit_pipeline& p, uint64_t bytes);
// Every thread is told to end, and every waiter woken to see it.
void stop_threads(commit_pipeline& p);

// The image's PNG in the run's form (setup.indexed), and about what its
// encoding holds (commit/encoding.cpp). `no_memory` when its buffers
// cannot be had; a stop or a libpng error is `failed` or `stopped` as the
// encoder tells it.
uint64_t image_encoding_bytes(const commit_setup& setup, const image_request& request);
image_outcome encode_image(const commit_setup& setup, const image_request& request, const png_target& target,
                           const work_progress* progress);

// The progress asked, one call at a time; false once it has said stop.
bool progress_goes_on(commit_pipeline& p);

// The committer's side: the committer thread, and one image committed on
// whichever thread commits it; false, with the failure printed, when it
// cannot be written.
void run_committer(commit_pipeline& p);
bool commit_one_image(commit_pipeline& p, commit_entry& e);

// The workers' side.
void run_worker(commit_pipeline& p);
// Once they have been told to stop.
void join_workers(commit_pipeline& p);
