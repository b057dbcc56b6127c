/*
 * Frees entries and pieces, and wakes threads that wait for budget room or must end.
 */
#include "commit/pipeline.h"

#include <cstdlib>

#include "texture/render.h"

void free_pieces(piece* pieces)
{
    while (pieces != nullptr) {
        piece* next = pieces->next;
        std::free(pieces);
        pieces = next;
    }
}

void free_entry(commit_entry* e)
{
    // Text lies in the entry's own block, so the last free covers it.
    if (e->kind == entry_kind::image) {
        release_image_request(e->request);
        free_pieces(e->first_piece);
    }
    std::free(e);
}

void wake_waiters(commit_pipeline& p, budget_wake w)
{
    if (w.reader)
        p.reader_room.notify_one();
    // Some wait for room, others for their turn: waking just one could pick one that cannot go on.
    if (w.workers)
        p.worker_room.notify_all();
}

void give_back_bytes(commit_pipeline& p, uint64_t bytes)
{
    wake_waiters(p, give_back(p.memory, bytes));
}

void stop_threads(commit_pipeline& p)
{
    // Set under the caller's lock before the wakes, so a woken thread finds it set.
    p.threads_stopping = true;
    p.image_queued.notify_all();
    p.worker_room.notify_all();
    p.reader_room.notify_all();
    p.queue_drained.notify_all();
    p.committer_step.notify_all();
}
