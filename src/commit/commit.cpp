#include "commit/commit.h"

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/memory.h"
#include "common/report.h"
#include "image/png_encoder.h"

namespace {

constexpr char png_failure[] = "failed while trying to generate PNG.\n";

// In flight at once, beside the next image to commit. With the largest
// encoding at under 4 MiB and that image's own unwritten bytes held to
// `head_backlog`, a run stays under 64 MiB plus the largest stored size.
constexpr uint64_t budget = 32u << 20;
constexpr uint64_t head_backlog = 4u << 20;
// What keeping one piece costs beside its bytes.
constexpr uint64_t piece_overhead = 64;

[[noreturn]] void fail_png()
{
    fail_with(png_failure);
}

void print_image_line(const image_request& request)
{
    std::printf("%s: %ux%u %u bpp %s\n", request.output_name, request.width, request.height,
                request.format.bits_per_texel, request.format.indexed ? "indexed" : "");
}

void release_request(image_request& request)
{
    std::free(request.output_name);
    std::free(request.stored);
    request.output_name = nullptr;
    request.stored = nullptr;
}

// Straight to the file, as libpng's own writer does it.
write_result write_to_file(FILE* file, const unsigned char* data, size_t size)
{
    return std::fwrite(data, 1, size, file) == size ? write_result::written : write_result::failed;
}

void print_png_failure()
{
    emit_error(png_failure, sizeof png_failure - 1);
}

void print_png_message(const char* prefix, const char* text)
{
    emit_error(prefix, std::strlen(prefix));
    emit_error(text, std::strlen(text));
    emit_error("\n", 1);
}

// ---- One image at a time, on the reading thread.

write_result direct_write(void* context, const unsigned char* data, size_t size)
{
    return write_to_file(static_cast<FILE*>(context), data, size);
}

void direct_flush(void* context)
{
    std::fflush(static_cast<FILE*>(context));
}

void direct_message(void*, const char* prefix, const char* text)
{
    print_png_message(prefix, text);
}

void write_image_now(image_request& request)
{
    band_buffers bands{};
    const bool have_bands = allocate_bands(request, bands);
    FILE* file = std::fopen(request.output_name, "wb");
    if (file == nullptr || !have_bands)
        fail_png();
    print_image_line(request);
    const png_target target{file, direct_write, direct_flush, direct_message};
    if (!encode_png(request, bands, target))
        fail_png();
    release_bands(bands);
    if (std::fclose(file) != 0)
        fail_png();
    release_request(request);
}

// ---- Several at once.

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

enum class entry_kind { text_out, text_error, image, finish };

// How far the encoding of an image has come.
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
    encoding_stage stage;
    bool encoded;     // done: the whole PNG went out
    bool lost_bytes;  // a piece could not be kept: the image fails
    piece* first_piece;
    piece* last_piece;
    uint64_t backlog;  // bytes in its pieces, not yet written
    uint64_t held;     // charged to the budget beside its pieces
};

char* entry_text(commit_entry* e)
{
    return reinterpret_cast<char*>(e + 1);
}

struct pipeline {
    std::mutex lock;
    std::condition_variable work;         // workers wait for an image
    std::condition_variable room;         // workers wait for the budget or their turn
    std::condition_variable reader_room;  // the reader waits for the budget
    std::condition_variable committer;    // the committer waits for its next step
    std::condition_variable drained;      // the reader waits for the committer's end

    commit_entry* first;  // next to commit
    commit_entry* last;
    commit_entry* encode_first;
    commit_entry* encode_last;
    commit_entry finish_marker;

    uint64_t next_sequence;
    uint64_t committing;  // sequence of the next image to commit
    uint64_t uncommitted;
    uint64_t in_flight;
    uint64_t reserved;  // stored bytes charged for the next image
    unsigned room_waiters;
    bool reader_waiting;
    bool failed;
    bool stopping;
    bool committer_done;

    std::thread committer_thread;
    std::thread* workers;
    unsigned worker_count;
};

// Only the reading thread starts and finishes it.
pipeline* active = nullptr;

bool is_next_to_commit(const pipeline& p, const commit_entry& e)
{
    return e.sequence == p.committing;
}

// Caller holds the lock.
void wait_for_room(pipeline& p, std::unique_lock<std::mutex>& hold, auto fits)
{
    if (fits())
        return;
    ++p.room_waiters;
    p.room.wait(hold, [&] { return p.stopping || p.failed || fits(); });
    --p.room_waiters;
}

// The reader, once the budget is full, is woken only when half of it has
// drained: a queue of small entries then costs a wake-up per half budget,
// not one per entry. Caller holds the lock.
void wait_for_reader_room(pipeline& p, std::unique_lock<std::mutex>& hold, auto fits)
{
    if (fits())
        return;
    p.reader_waiting = true;
    p.reader_room.wait(hold, [&] { return p.stopping || p.failed || fits(); });
    p.reader_waiting = false;
}

// Caller holds the lock.
void give_back(pipeline& p, uint64_t bytes)
{
    p.in_flight -= bytes;
    if (p.room_waiters != 0)
        p.room.notify_all();
    if (p.reader_waiting && p.in_flight <= budget / 2)
        p.reader_room.notify_one();
}

void append(pipeline& p, commit_entry* e)
{
    e->next = nullptr;
    if (p.last != nullptr)
        p.last->next = e;
    else
        p.first = e;
    p.last = e;
    if (p.first == e)
        p.committer.notify_one();
}

// ---- The encoding side: pieces kept until the committer writes them.

// What one encoding has made and not yet handed to the committer: kept on
// the worker's side until there is enough of it, so that a small image costs
// one hand-over, not one per write.
struct capture {
    pipeline* p;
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

// What was kept, when the run ends before the committer can have it.
void drop(capture& c)
{
    while (c.first != nullptr) {
        piece* next = c.first->next;
        std::free(c.first);
        c.first = next;
    }
    c.last = nullptr;
    c.cost = 0;
}

// Hands what was kept to the committer, in order. The next image to commit
// is written as it comes, so its own backlog is what bounds it; any other
// waits for the budget. False when the run is ending. Caller holds the lock.
bool hand_over(capture& c, std::unique_lock<std::mutex>& hold)
{
    pipeline& p = *c.p;
    commit_entry& e = *c.e;
    wait_for_room(p, hold, [&] {
        return is_next_to_commit(p, e) ? e.backlog <= head_backlog : p.in_flight + c.cost <= budget;
    });
    if (p.stopping || p.failed) {
        drop(c);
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
    p.in_flight += c.cost;
    c.first = c.last = nullptr;
    c.cost = 0;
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

void capture_message(void* context, const char* prefix, const char* text)
{
    capture& c = *static_cast<capture*>(context);
    const size_t prefix_size = std::strlen(prefix);
    const size_t text_size = std::strlen(text);
    piece* kept = new_piece(piece_kind::message, prefix_size + text_size + 1);
    if (kept == nullptr) {
        c.e->lost_bytes = true;
        return;
    }
    unsigned char* line = piece_data(kept);
    std::memcpy(line, prefix, prefix_size);
    std::memcpy(line + prefix_size, text, text_size);
    line[prefix_size + text_size] = '\n';
    keep(c, kept);
}

// Caller holds the lock, and holds it again on return.
void encode_entry(pipeline& p, commit_entry& e, std::unique_lock<std::mutex>& hold)
{
    const uint64_t need = encoding_bytes(e.request);
    wait_for_room(p, hold, [&] { return is_next_to_commit(p, e) || p.in_flight + need <= budget; });
    if (p.stopping || p.failed)
        return;
    p.in_flight += need;
    e.held += need;
    hold.unlock();

    band_buffers bands{};
    if (!allocate_bands(e.request, bands)) {
        hold.lock();
        e.stage = encoding_stage::no_memory;
        give_back(p, e.held);
        e.held = 0;
        if (is_next_to_commit(p, e))
            p.committer.notify_one();
        return;
    }
    capture c{&p, &e, nullptr, nullptr, 0};
    const png_target target{&c, capture_write, capture_flush, capture_message};
    const bool encoded = encode_png(e.request, bands, target);
    release_bands(bands);
    std::free(e.request.stored);
    e.request.stored = nullptr;

    hold.lock();
    if (!hand_over(c, hold))
        return;
    e.encoded = encoded;
    e.stage = encoding_stage::done;
    give_back(p, e.held);
    e.held = 0;
    if (is_next_to_commit(p, e))
        p.committer.notify_one();
}

// Small images are taken a few at a time: one wake-up, one turn of the lock.
constexpr unsigned batch_most = 16;
constexpr uint64_t small_image_pixels = 128 * 128;

bool is_small(const commit_entry& e)
{
    return uint64_t(e.request.width) * e.request.height <= small_image_pixels;
}

void run_worker(pipeline& p)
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

// ---- The committer: files, lines and bytes in frame order.

// Writes what the encoder gave so far; false when the image fails.
bool replay(pipeline& p, commit_entry& e, FILE* file, piece* pieces)
{
    uint64_t written = 0;
    bool ok = true;
    while (pieces != nullptr) {
        piece* next = pieces->next;
        if (ok) {
            switch (pieces->kind) {
            case piece_kind::bytes:
                if (write_to_file(file, piece_data(pieces), pieces->size) != write_result::written) {
                    print_png_message("PNG Error: ", "Write Error");
                    ok = false;
                }
                break;
            case piece_kind::flush:
                std::fflush(file);
                break;
            case piece_kind::message:
                emit_error(reinterpret_cast<const char*>(piece_data(pieces)), pieces->size);
                break;
            }
        }
        written += pieces->size + piece_overhead;
        std::free(pieces);
        pieces = next;
    }
    std::lock_guard<std::mutex> hold(p.lock);
    e.backlog -= written;
    give_back(p, written);
    return ok;
}

bool commit_entry_image(pipeline& p, commit_entry& e)
{
    FILE* file = std::fopen(e.request.output_name, "wb");
    if (file == nullptr) {
        print_png_failure();
        return false;
    }
    std::unique_lock<std::mutex> hold(p.lock);
    p.committer.wait(hold, [&] { return e.stage != encoding_stage::queued; });
    if (e.stage == encoding_stage::no_memory) {
        hold.unlock();
        print_png_failure();
        return false;
    }
    hold.unlock();
    print_image_line(e.request);

    for (;;) {
        hold.lock();
        p.committer.wait(hold, [&] { return e.first_piece != nullptr || e.stage == encoding_stage::done; });
        piece* pieces = e.first_piece;
        e.first_piece = e.last_piece = nullptr;
        const bool done = e.stage == encoding_stage::done;
        hold.unlock();
        if (!replay(p, e, file, pieces)) {
            print_png_failure();
            return false;
        }
        if (done)
            break;
    }
    if (!e.encoded || e.lost_bytes || std::fclose(file) != 0) {
        print_png_failure();
        return false;
    }
    std::free(e.request.output_name);
    e.request.output_name = nullptr;
    return true;
}

void run_committer(pipeline& p)
{
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        p.committer.wait(hold, [&] { return p.first != nullptr; });
        commit_entry* e = p.first;
        if (e->kind == entry_kind::finish)
            break;
        hold.unlock();
        bool ok = true;
        if (e->kind == entry_kind::image)
            ok = commit_entry_image(p, *e);
        else if (e->kind == entry_kind::text_out)
            emit_out(entry_text(e), e->text_size);
        else
            emit_error(entry_text(e), e->text_size);
        hold.lock();
        if (!ok) {
            // The worker may still hold the entry; the run ends soon anyway.
            p.failed = true;
            break;
        }
        p.first = e->next;
        if (p.first == nullptr)
            p.last = nullptr;
        if (e->kind == entry_kind::image) {
            ++p.committing;
            --p.uncommitted;
        }
        give_back(p, e->own_cost);
        std::free(e);
    }
    p.committer_done = true;
    p.stopping = true;
    p.work.notify_all();
    p.room.notify_all();
    p.reader_room.notify_all();
    p.drained.notify_all();
}

// ---- The reading thread's side.

// Everything committed (or the run failed), threads joined, reports straight
// out again; ends the run on a failure.
void finish_pipeline(void*)
{
    pipeline& p = *active;
    {
        std::unique_lock<std::mutex> hold(p.lock);
        if (!p.committer_done) {
            p.finish_marker.kind = entry_kind::finish;
            append(p, &p.finish_marker);
            p.drained.wait(hold, [&] { return p.committer_done; });
        }
    }
    p.committer_thread.join();
    for (unsigned i = 0; i < p.worker_count; ++i)
        p.workers[i].join();
    route_reports(nullptr);
    active = nullptr;
    // A failed run may leave entries that workers held; it ends here.
    if (p.failed)
        std::exit(1);
    for (unsigned i = 0; i < p.worker_count; ++i)
        p.workers[i].~thread();
    std::free(p.workers);
    delete &p;
}

[[noreturn]] void end_failed_run()
{
    finish_pipeline(nullptr);
    std::exit(1);
}

// When an image before this point failed, the run ends here. Caller holds
// the lock.
void end_if_failed(pipeline& p, std::unique_lock<std::mutex>& hold)
{
    if (!p.failed)
        return;
    hold.unlock();
    end_failed_run();
}

void route_text(void*, bool to_error, const char* text, size_t size)
{
    pipeline& p = *active;
    const uint64_t cost = uint64_t(sizeof(commit_entry)) + size;
    {
        // Lines queue up behind a slow image only as far as the budget goes.
        std::unique_lock<std::mutex> hold(p.lock);
        wait_for_reader_room(p, hold, [&] { return p.first == nullptr || p.in_flight + cost <= budget; });
        end_if_failed(p, hold);
        p.in_flight += cost;
    }
    auto* e = static_cast<commit_entry*>(allocate_or_null(cost));
    if (e == nullptr) {
        // Without room to queue the line, write everything before it first.
        {
            std::lock_guard<std::mutex> hold(p.lock);
            give_back(p, cost);
        }
        finish_pipeline(nullptr);
        (to_error ? emit_error : emit_out)(text, size);
        return;
    }
    e->kind = to_error ? entry_kind::text_error : entry_kind::text_out;
    e->text_size = size;
    e->own_cost = cost;
    std::memcpy(entry_text(e), text, size);
    std::unique_lock<std::mutex> hold(p.lock);
    if (p.failed) {
        hold.unlock();
        std::free(e);
        end_failed_run();
    }
    append(p, e);
}

const report_route pipeline_route{nullptr, route_text, finish_pipeline};

}  // namespace

void start_commits(unsigned jobs)
{
    if (jobs <= 1)
        return;
#ifdef M_ARENA_MAX
    // What a thread frees stays resident in its own malloc arena; with a few
    // hundred threads that alone would pass the memory bound, so beyond 16
    // they share 16 arenas. Each image allocates only a handful of blocks.
    if (jobs > 16)
        mallopt(M_ARENA_MAX, 16);
#endif
    auto* p = new (std::nothrow) pipeline{};
    auto* workers = static_cast<std::thread*>(allocate_or_null(uint64_t(jobs) * sizeof(std::thread)));
    if (p == nullptr || workers == nullptr) {
        // Not enough memory to share the work: one image at a time.
        delete p;
        std::free(workers);
        return;
    }
    p->workers = workers;
    // Threads that cannot be started leave the run with fewer workers, or
    // with none, one image at a time.
    try {
        for (; p->worker_count < jobs; ++p->worker_count)
            new (&workers[p->worker_count]) std::thread(run_worker, std::ref(*p));
        if (p->worker_count != 0)
            p->committer_thread = std::thread(run_committer, std::ref(*p));
    } catch (...) {
    }
    if (!p->committer_thread.joinable()) {
        {
            std::lock_guard<std::mutex> hold(p->lock);
            p->stopping = true;
        }
        p->work.notify_all();
        for (unsigned i = 0; i < p->worker_count; ++i) {
            workers[i].join();
            workers[i].~thread();
        }
        std::free(workers);
        delete p;
        return;
    }
    active = p;
    route_reports(&pipeline_route);
}

void reserve_stored(uint64_t stored_size)
{
    if (active == nullptr)
        return;
    pipeline& p = *active;
    std::unique_lock<std::mutex> hold(p.lock);
    // Alone, it is the next image to commit and goes through whatever its size.
    wait_for_reader_room(p, hold, [&] { return p.uncommitted == 0 || p.in_flight + stored_size <= budget; });
    end_if_failed(p, hold);
    p.in_flight += stored_size;
    p.reserved += stored_size;
}

void commit_image(image_request& request)
{
    if (active == nullptr) {
        write_image_now(request);
        return;
    }
    pipeline& p = *active;
    constexpr uint64_t cost = sizeof(commit_entry);
    std::unique_lock<std::mutex> hold(p.lock);
    wait_for_reader_room(p, hold, [&] { return p.uncommitted == 0 || p.in_flight + cost <= budget; });
    end_if_failed(p, hold);
    hold.unlock();
    auto* e = static_cast<commit_entry*>(allocate_or_null(cost));
    if (e == nullptr) {
        finish_pipeline(nullptr);
        write_image_now(request);
        return;
    }
    *e = commit_entry{};
    e->kind = entry_kind::image;
    e->own_cost = cost;
    e->request = request;
    request = image_request{};

    hold.lock();
    end_if_failed(p, hold);
    p.in_flight += cost;
    e->held = p.reserved;
    p.reserved = 0;
    e->sequence = p.next_sequence++;
    ++p.uncommitted;
    if (p.encode_last != nullptr)
        p.encode_last->next_to_encode = e;
    else
        p.encode_first = e;
    p.encode_last = e;
    p.work.notify_one();
    append(p, e);
}

void finish_commits()
{
    if (active != nullptr)
        finish_pipeline(nullptr);
}
