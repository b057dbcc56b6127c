#include "commit/commit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/memory.h"
#include "image/png_encoder.h"
#include "texture/render.h"
#include "texture/rle.h"

namespace {

constexpr char png_failure[] = "failed while trying to generate PNG.\n";

// What keeping one piece costs beside its bytes.
constexpr uint64_t piece_overhead = 64;

// What the committer replays for an image, in the order the encoder gave it.
enum class piece_kind { bytes, flush, message };

struct piece {
    piece* next;
    piece_kind kind;
    size_t size;  // of the bytes that follow the record
};

unsigned char* piece_data(piece* p)
{
    return reinterpret_cast<unsigned char*>(p + 1);
}

void free_pieces(piece* pieces)
{
    while (pieces != nullptr) {
        piece* next = pieces->next;
        std::free(pieces);
        pieces = next;
    }
}

}  // namespace

enum class entry_kind { text_out, text_error, image };

// How far a worker has come with the encoding of an image.
enum class encoding_stage { queued, no_memory, running, done };

struct commit_entry {
    commit_entry* next;            // in commit order
    commit_entry* next_to_encode;  // images not yet taken by a worker
    entry_kind kind;
    size_t text_size;   // text entries: the text follows the record
    uint64_t own_cost;  // the record and its text, charged until committed
    // Images only, from here on.
    uint64_t sequence;  // frame order among the images
    image_request request;
    // No worker has it: whoever commits it encodes it, straight into its
    // file. Set before the entry is shared and never changed.
    bool by_committer;
    encoding_stage stage;
    bool encoded;     // done: the whole PNG went out
    bool lost_bytes;  // a piece could not be kept: the image fails
    piece* first_piece;
    piece* last_piece;
    uint64_t backlog;  // bytes in its pieces, not yet written
    uint64_t held;     // charged beside its pieces: stored texels, encoding
};

namespace {

char* entry_text(commit_entry* e)
{
    return reinterpret_cast<char*>(e + 1);
}

void free_entry(commit_entry* e)
{
    if (e->kind == entry_kind::image) {
        release_image_request(e->request);
        free_pieces(e->first_piece);
    }
    std::free(e);
}

bool threaded(const commit_pipeline& p)
{
    return p.committer_thread.joinable();
}

bool is_next_to_commit(const commit_pipeline& p, const commit_entry& e)
{
    return e.sequence == p.committing;
}

void wake(commit_pipeline& p, budget_wake w)
{
    if (w.reader)
        p.reader_room.notify_one();
    if (w.workers)
        p.room.notify_all();
}

// Caller holds the lock.
void give_back_bytes(commit_pipeline& p, uint64_t bytes)
{
    wake(p, give_back(p.money, bytes));
}

// ---- Writing, on whichever thread commits.

void print_image_line(commit_pipeline& p, const image_request& request)
{
    emit_printf(*p.setup.text, false, "%s: %ux%u %u bpp %s\n", request.output_name, request.width,
                request.height, request.format.bits_per_texel, request.format.indexed ? "indexed" : "");
}

// An image encoded where it is committed: bytes straight to its file.
struct direct_output {
    commit_pipeline* p;
    void* file;
};

write_result direct_write(void* context, const unsigned char* data, size_t size)
{
    auto& out = *static_cast<direct_output*>(context);
    return out.p->setup.files.write(out.file, data, size) ? write_result::written : write_result::failed;
}

void direct_flush(void* context)
{
    auto& out = *static_cast<direct_output*>(context);
    out.p->setup.files.flush(out.file);
}

void direct_message(void* context, const char* line, size_t size)
{
    emit_error(*static_cast<direct_output*>(context)->p->setup.text, line, size);
}

bool encode_here(commit_pipeline& p, commit_entry& e, void* file)
{
    band_buffers bands{};
    if (!allocate_bands(e.request, bands))
        return false;
    print_image_line(p, e.request);
    direct_output out{&p, file};
    const png_target target{&out, direct_write, direct_flush, direct_message};
    rle_cursor stored = rle_start(e.request.stored, e.request.stored_size);
    const bool encoded = encode_png(e.request, bands, rle_texel_source(stored), target);
    release_bands(bands);
    return encoded;
}

// Writes what the encoder gave so far; false when the image fails.
bool replay(commit_pipeline& p, commit_entry& e, void* file, piece* pieces)
{
    uint64_t written = 0;
    bool ok = true;
    for (piece* at = pieces; at != nullptr && ok; at = at->next) {
        switch (at->kind) {
        case piece_kind::bytes:
            if (!p.setup.files.write(file, piece_data(at), at->size)) {
                // What libpng says of a write that fails where it encodes.
                static constexpr char write_error[] = "PNG Error: Write Error\n";
                emit_error(*p.setup.text, write_error, sizeof write_error - 1);
                ok = false;
            }
            break;
        case piece_kind::flush:
            p.setup.files.flush(file);
            break;
        case piece_kind::message:
            emit_error(*p.setup.text, reinterpret_cast<const char*>(piece_data(at)), at->size);
            break;
        }
    }
    for (piece* at = pieces; at != nullptr; at = at->next)
        written += at->size + piece_overhead;
    free_pieces(pieces);
    std::lock_guard<std::mutex> hold(p.lock);
    e.backlog -= written;
    give_back_bytes(p, written);
    return ok;
}

// A worker encodes it; its pieces are written as they come.
bool write_encoded(commit_pipeline& p, commit_entry& e, void* file)
{
    std::unique_lock<std::mutex> hold(p.lock);
    p.committer.wait(hold, [&] { return e.stage != encoding_stage::queued; });
    if (e.stage == encoding_stage::no_memory)
        return false;
    hold.unlock();
    print_image_line(p, e.request);
    for (;;) {
        hold.lock();
        p.committer.wait(hold, [&] { return e.first_piece != nullptr || e.stage == encoding_stage::done; });
        piece* pieces = e.first_piece;
        e.first_piece = e.last_piece = nullptr;
        const bool done = e.stage == encoding_stage::done;
        hold.unlock();
        if (!replay(p, e, file, pieces))
            return false;
        if (done)
            return e.encoded && !e.lost_bytes;
    }
}

// Creates the file, prints its line and writes it; false, with the
// failure printed, when it cannot be written. The file is left on disk.
bool commit_one_image(commit_pipeline& p, commit_entry& e)
{
    void* file = p.setup.files.open(p.setup.files.context, e.request.output_name);
    bool ok = false;
    if (file != nullptr) {
        ok = e.by_committer ? encode_here(p, e, file) : write_encoded(p, e, file);
        ok = p.setup.files.close(file) && ok;
    }
    if (!ok)
        emit_error(*p.setup.text, png_failure, sizeof png_failure - 1);
    return ok;
}

bool commit_one(commit_pipeline& p, commit_entry& e)
{
    switch (e.kind) {
    case entry_kind::text_out:
        emit_out(*p.setup.text, entry_text(&e), e.text_size);
        return true;
    case entry_kind::text_error:
        emit_error(*p.setup.text, entry_text(&e), e.text_size);
        return true;
    case entry_kind::image:
        return commit_one_image(p, e);
    }
    return false;
}

// ---- The encoding side: pieces kept until the committer writes them.

// Caller holds the lock; false when the run is ending.
bool wait_for_room(commit_pipeline& p, std::unique_lock<std::mutex>& hold, auto may_go)
{
    if (!may_go()) {
        ++p.money.workers_waiting;
        p.room.wait(hold, [&] { return p.stopping || may_go(); });
        --p.money.workers_waiting;
    }
    return !p.stopping;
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
    if (!wait_for_room(p, hold, [&] { return hand_over_may_go(p.money, c.cost, e.backlog, is_next_to_commit(p, e)); })) {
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
    charge(p.money, c.cost);
    c = capture{&p, &e, nullptr, nullptr, 0};
    if (e.stage == encoding_stage::queued)
        e.stage = encoding_stage::running;
    if (is_next_to_commit(p, e))
        p.committer.notify_one();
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
    give_back_bytes(p, e.held);
    e.held = 0;
    if (is_next_to_commit(p, e))
        p.committer.notify_one();
}

// Caller holds the lock, and holds it again on return.
void encode_entry(commit_pipeline& p, commit_entry& e, std::unique_lock<std::mutex>& hold)
{
    const uint64_t need = encoding_bytes(e.request);
    if (!wait_for_room(p, hold, [&] { return encoding_may_start(p.money, need, is_next_to_commit(p, e)); }))
        return;
    charge(p.money, need);
    e.held += need;
    hold.unlock();

    band_buffers bands{};
    if (!allocate_bands(e.request, bands)) {
        hold.lock();
        end_encoding(p, e, encoding_stage::no_memory);
        return;
    }
    capture c{&p, &e, nullptr, nullptr, 0};
    const png_target target{&c, capture_write, capture_flush, capture_message};
    rle_cursor stored = rle_start(e.request.stored, e.request.stored_size);
    const bool encoded = encode_png(e.request, bands, rle_texel_source(stored), target);
    release_bands(bands);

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

void run_worker(commit_pipeline& p)
{
    std::unique_lock<std::mutex> hold(p.lock);
    commit_entry* batch[batch_most];
    for (;;) {
        p.work.wait(hold, [&] { return p.stopping || p.encode_first != nullptr; });
        if (p.stopping)
            return;
        unsigned count = 0;
        do {
            batch[count++] = p.encode_first;
            p.encode_first = p.encode_first->next_to_encode;
        } while (p.encode_first != nullptr && count < batch_most && is_small(*batch[0]) &&
                 is_small(*p.encode_first));
        if (p.encode_first == nullptr)
            p.encode_last = nullptr;
        // In frame order, so the earliest of them is never held up by a later one.
        for (unsigned i = 0; i < count && !p.stopping; ++i)
            encode_entry(p, *batch[i], hold);
    }
}

// ---- The committer thread.

void stop(commit_pipeline& p)
{
    p.stopping = true;
    p.work.notify_all();
    p.room.notify_all();
    p.reader_room.notify_all();
    p.drained.notify_all();
    p.committer.notify_all();
}

void run_committer(commit_pipeline& p)
{
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        p.committer.wait(hold, [&] { return p.first != nullptr || p.finishing; });
        commit_entry* e = p.first;
        if (e == nullptr)
            break;
        hold.unlock();
        const bool ok = commit_one(p, *e);
        hold.lock();
        if (!ok) {
            // A worker may still hold the entry: it is freed once they are joined.
            p.failed = true;
            break;
        }
        p.first = e->next;
        if (p.first == nullptr) {
            p.last = nullptr;
            p.drained.notify_all();
        }
        if (e->kind == entry_kind::image)
            ++p.committing;
        wake(p, entry_committed(p.money, e->own_cost));
        free_entry(e);
    }
    p.committer_done = true;
    stop(p);
}

// Once they have been told to stop.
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

// ---- The reader's side.

void append(commit_pipeline& p, commit_entry* e)
{
    e->next = nullptr;
    if (p.last != nullptr)
        p.last->next = e;
    else
        p.first = e;
    p.last = e;
    entry_queued(p.money);
    if (p.first == e)
        p.committer.notify_one();
}

// Waits until `need` bytes may be queued; false when an image before
// failed. Caller holds the lock.
bool wait_for_reader_room(commit_pipeline& p, std::unique_lock<std::mutex>& hold, uint64_t need)
{
    if (!p.failed && !reader_may_enter(p.money, need)) {
        p.money.reader_waiting = true;
        p.money.reader_need = need;
        p.reader_room.wait(hold, [&] { return p.failed || reader_may_resume(p.money, need); });
        p.money.reader_waiting = false;
    }
    return !p.failed;
}

// Until everything queued is written: what the reader does when it cannot
// get memory to queue the next entry, which it then commits itself.
bool wait_until_drained(commit_pipeline& p)
{
    std::unique_lock<std::mutex> hold(p.lock);
    p.drained.wait(hold, [&] { return p.failed || p.first == nullptr; });
    return !p.failed;
}

bool text_now(commit_pipeline& p, bool to_error, const char* text, size_t size)
{
    (to_error ? emit_error : emit_out)(*p.setup.text, text, size);
    return true;
}

}  // namespace

void start_commits(commit_pipeline& p, const commit_setup& setup)
{
    p.setup = setup;
    p.money = make_budget(setup.budget);
    p.first = p.last = p.encode_first = p.encode_last = nullptr;
    p.next_sequence = p.committing = 0;
    p.failed = p.stopping = p.finishing = p.committer_done = false;
    p.workers = nullptr;
    p.worker_count = 0;
    if (setup.jobs <= 1)
        return;
    p.workers = static_cast<std::thread*>(allocate_or_null(uint64_t(setup.jobs) * sizeof(std::thread)));
    if (p.workers == nullptr)
        return;
    // Threads that cannot be started leave the run with fewer workers, or
    // with none, one image at a time.
    try {
        for (; p.worker_count < setup.jobs; ++p.worker_count)
            new (&p.workers[p.worker_count]) std::thread(run_worker, std::ref(p));
        if (p.worker_count != 0)
            p.committer_thread = std::thread(run_committer, std::ref(p));
    } catch (...) {
    }
    if (!threaded(p)) {
        {
            std::lock_guard<std::mutex> hold(p.lock);
            stop(p);
        }
        join_workers(p);
        p.stopping = false;
    }
}

uint64_t queued_text_cost(size_t size)
{
    return uint64_t(sizeof(commit_entry)) + size;
}

uint64_t queued_image_cost(uint64_t stored_size)
{
    return uint64_t(sizeof(commit_entry)) + stored_size;
}

bool commit_text(commit_pipeline& p, bool to_error, const char* text, size_t size)
{
    if (!threaded(p))
        return !p.failed && text_now(p, to_error, text, size);
    const uint64_t cost = queued_text_cost(size);
    {
        // Lines queue up behind a slow image only as far as the budget goes.
        std::unique_lock<std::mutex> hold(p.lock);
        if (!wait_for_reader_room(p, hold, cost))
            return false;
        charge(p.money, cost);
    }
    auto* e = static_cast<commit_entry*>(allocate_or_null(cost));
    std::unique_lock<std::mutex> hold(p.lock);
    if (e == nullptr || p.failed) {
        const bool no_memory = e == nullptr;
        give_back_bytes(p, cost);
        hold.unlock();
        std::free(e);
        // Without room to queue the line, everything before it is written first.
        return no_memory && wait_until_drained(p) && text_now(p, to_error, text, size);
    }
    *e = commit_entry{};
    e->kind = to_error ? entry_kind::text_error : entry_kind::text_out;
    e->text_size = size;
    e->own_cost = cost;
    std::memcpy(entry_text(e), text, size);
    append(p, e);
    return true;
}

bool commit_line(commit_pipeline& p, bool to_error, const char* format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    const size_t size = length < 0 ? 0 : size_t(length);
    if (size < sizeof small)
        return commit_text(p, to_error, small, size);
    // Long input paths make long lines; without the memory for one, it is
    // written straight out once everything before it is.
    auto* text = static_cast<char*>(allocate_or_null(uint64_t(size) + 1));
    if (text == nullptr) {
        if (threaded(p) ? !wait_until_drained(p) : p.failed)
            return false;
        va_start(args, format);
        emit_vprintf(*p.setup.text, to_error, format, args);
        va_end(args);
        return true;
    }
    va_start(args, format);
    std::vsnprintf(text, size + 1, format, args);
    va_end(args);
    const bool ok = commit_text(p, to_error, text, size);
    std::free(text);
    return ok;
}

bool admit_image(commit_pipeline& p, uint64_t stored_size)
{
    const uint64_t need = queued_image_cost(stored_size);
    std::unique_lock<std::mutex> hold(p.lock);
    if (!wait_for_reader_room(p, hold, need))
        return false;
    charge(p.money, need);
    return true;
}

void withdraw_image(commit_pipeline& p, uint64_t stored_size)
{
    std::lock_guard<std::mutex> hold(p.lock);
    give_back_bytes(p, queued_image_cost(stored_size));
}

bool commit_image(commit_pipeline& p, image_request& request)
{
    const uint64_t stored_size = request.stored_size;
    auto* e = threaded(p) ? static_cast<commit_entry*>(allocate_or_null(sizeof(commit_entry))) : nullptr;
    if (e == nullptr) {
        // One image at a time, or without the memory to queue it: committed
        // here, once everything before it is written.
        commit_entry here{};
        here.kind = entry_kind::image;
        here.by_committer = true;
        here.request = request;
        request = image_request{};
        const bool ok = (threaded(p) ? wait_until_drained(p) : !p.failed) && commit_one_image(p, here);
        release_image_request(here.request);
        std::lock_guard<std::mutex> hold(p.lock);
        give_back_bytes(p, queued_image_cost(stored_size));
        if (!ok)
            p.failed = true;
        return ok;
    }
    *e = commit_entry{};
    e->kind = entry_kind::image;
    e->own_cost = sizeof(commit_entry);
    e->held = stored_size;
    e->stage = encoding_stage::queued;
    e->request = request;
    request = image_request{};

    std::lock_guard<std::mutex> hold(p.lock);
    if (p.failed) {
        give_back_bytes(p, e->own_cost + e->held);
        free_entry(e);
        return false;
    }
    e->sequence = p.next_sequence++;
    if (p.encode_last != nullptr)
        p.encode_last->next_to_encode = e;
    else
        p.encode_first = e;
    p.encode_last = e;
    p.work.notify_one();
    append(p, e);
    return true;
}

fault finish_commits(commit_pipeline& p)
{
    if (threaded(p)) {
        {
            std::unique_lock<std::mutex> hold(p.lock);
            p.finishing = true;
            p.committer.notify_all();
            p.drained.wait(hold, [&] { return p.committer_done; });
        }
        p.committer_thread.join();
        join_workers(p);
    }
    // What a failure left queued.
    while (p.first != nullptr) {
        commit_entry* next = p.first->next;
        free_entry(p.first);
        p.first = next;
    }
    p.last = p.encode_first = p.encode_last = nullptr;
    return p.failed ? make_fault(fault_kind::image) : fault{};
}
