// The workers: each takes images in frame order, encodes them, and keeps
// libpng's output as pieces it hands over to the committer, as far as the
// budget lets it.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "commit/pipeline.h"
#include "common/memory.h"
#include "image/png_encoder.h"
#include "texture/rle.h"

namespace {

// Caller holds the lock; false when the run is ending.
bool wait_for_room(commit_pipeline& p, std::unique_lock<std::mutex>& hold, auto may_go)
{
    if (!may_go()) {
        ++p.memory.workers_waiting;
        p.worker_room.wait(hold, [&] { return p.threads_stopping || may_go(); });
        --p.memory.workers_waiting;
    }
    return !p.threads_stopping;
}

// What one encoding has made and not yet handed to the committer: kept on
// the worker's side until there is enough of it, so that a small image costs
// one hand-over, not one per write.
struct capture {
    commit_pipeline* p;
    commit_entry* e;
    piece* first;
    piece* last;
    uint64_t cost;  // of the pieces, with their overhead
};

// Enough to hand over: a couple of libpng's 8 KiB writes.
constexpr uint64_t hand_over_at = 16u << 10;

piece* new_piece(piece_kind kind, size_t size)
{
    auto* kept = static_cast<piece*>(allocate_or_null(uint64_t(sizeof(piece)) + size));
    if (kept != nullptr) {
        kept->kind = kind;
        kept->size = size;
        kept->next = nullptr;
    }
    return kept;
}

void keep(capture& c, piece* kept)
{
    if (c.last != nullptr)
        c.last->next = kept;
    else
        c.first = kept;
    c.last = kept;
    c.cost += kept->size + piece_overhead;
}

// Hands what was kept to the committer, in order; drops it when the run is
// ending, and then returns false. Caller holds the lock.
bool hand_over(capture& c, std::unique_lock<std::mutex>& hold)
{
    commit_pipeline& p = *c.p;
    commit_entry& e = *c.e;
    if (!wait_for_room(p, hold, [&] { return hand_over_may_go(p.memory, c.cost, e.backlog, is_next_to_commit(p, e)); })) {
        free_pieces(c.first);
        c = capture{&p, &e, nullptr, nullptr, 0};
        return false;
    }
    if (c.first != nullptr) {
        if (e.last_piece != nullptr)
            e.last_piece->next = c.first;
        else
            e.first_piece = c.first;
        e.last_piece = c.last;
    }
    e.backlog += c.cost;
    charge(p.memory, c.cost);
    c = capture{&p, &e, nullptr, nullptr, 0};
    if (e.stage == encoding_stage::queued)
        e.stage = encoding_stage::running;
    if (is_next_to_commit(p, e))
        p.committer_step.notify_one();
    return true;
}

write_result capture_write(void* context, const unsigned char* data, size_t size)
{
    capture& c = *static_cast<capture*>(context);
    piece* kept = new_piece(piece_kind::bytes, size);
    if (kept == nullptr)
        return write_result::no_memory;
    std::memcpy(piece_data(kept), data, size);
    keep(c, kept);
    if (c.cost < hand_over_at)
        return write_result::written;
    std::unique_lock<std::mutex> hold(c.p->lock);
    return hand_over(c, hold) ? write_result::written : write_result::stopped;
}

void capture_flush(void* context)
{
    capture& c = *static_cast<capture*>(context);
    piece* kept = new_piece(piece_kind::flush, 0);
    if (kept == nullptr)
        c.e->lost_bytes = true;
    else
        keep(c, kept);
}

void capture_message(void* context, const char* line, size_t size)
{
    capture& c = *static_cast<capture*>(context);
    piece* kept = new_piece(piece_kind::message, size);
    if (kept == nullptr) {
        c.e->lost_bytes = true;
        return;
    }
    std::memcpy(piece_data(kept), line, size);
    keep(c, kept);
}

// Marks how the encoding ended and gives back what it held. Caller holds
// the lock.
void end_encoding(commit_pipeline& p, commit_entry& e, encoding_stage stage)
{
    e.stage = stage;
    give_back_bytes(p, e.charged_beside_pieces);
    e.charged_beside_pieces = 0;
    if (is_next_to_commit(p, e))
        p.committer_step.notify_one();
}

// Asked once per band: after a stop the encoding goes on only when its
// file has been opened, which then must be whole.
bool worker_goes_on(void* context, uint64_t, uint64_t)
{
    capture& c = *static_cast<capture*>(context);
    if (progress_goes_on(*c.p))
        return true;
    std::lock_guard<std::mutex> hold(c.p->lock);
    return c.e->opened;
}

// Caller holds the lock, and holds it again on return.
void encode_entry(commit_pipeline& p, commit_entry& e, std::unique_lock<std::mutex>& hold)
{
    const uint64_t need = image_encoding_bytes(p.setup, e.request);
    if (!wait_for_room(p, hold, [&] { return encoding_may_start(p.memory, need, is_next_to_commit(p, e)); }))
        return;
    charge(p.memory, need);
    e.charged_beside_pieces += need;
    hold.unlock();

    capture c{&p, &e, nullptr, nullptr, 0};
    const png_target target{&c, capture_write, capture_flush, capture_message};
    const work_progress asked{&c, worker_goes_on};
    const image_outcome outcome =
        encode_image(p.setup, e.request, target, p.setup.progress.go_on != nullptr ? &asked : nullptr);
    if (outcome == image_outcome::no_memory) {
        free_pieces(c.first);
        hold.lock();
        end_encoding(p, e, encoding_stage::no_memory);
        return;
    }
    const bool encoded = outcome == image_outcome::done;

    hold.lock();
    // The stored texels go now, not when the image is committed.
    std::free(e.request.stored);
    e.request.stored = nullptr;
    if (!hand_over(c, hold))
        return;
    e.encoded = encoded;
    end_encoding(p, e, encoding_stage::done);
}

// Small images are taken a few at a time: one wake-up, one turn of the lock.
constexpr unsigned batch_most = 16;
constexpr uint64_t small_image_pixels = 128 * 128;

bool is_small(const commit_entry& e)
{
    return uint64_t(e.request.width) * e.request.height <= small_image_pixels;
}

}  // namespace

void run_worker(commit_pipeline& p)
{
    std::unique_lock<std::mutex> hold(p.lock);
    commit_entry* batch[batch_most];
    for (;;) {
        p.image_queued.wait(hold, [&] { return p.threads_stopping || p.unencoded_first != nullptr; });
        if (p.threads_stopping)
            return;
        unsigned count = 0;
        do {
            batch[count++] = p.unencoded_first;
            p.unencoded_first = p.unencoded_first->next_to_encode;
        } while (p.unencoded_first != nullptr && count < batch_most && is_small(*batch[0]) &&
                 is_small(*p.unencoded_first));
        if (p.unencoded_first == nullptr)
            p.unencoded_last = nullptr;
        // In frame order, so the earliest of them is never held up by a later one.
        for (unsigned i = 0; i < count && !p.threads_stopping; ++i)
            encode_entry(p, *batch[i], hold);
    }
}

void join_workers(commit_pipeline& p)
{
    for (unsigned i = 0; i < p.worker_count; ++i) {
        p.workers[i].join();
        p.workers[i].~thread();
    }
    std::free(p.workers);
    p.workers = nullptr;
    p.worker_count = 0;
}
