// The reader's side: lines and images queued in frame order as far as the
// budget goes, committed here when there are no threads or no memory to
// queue them, and the end of the run.
#include "commit/commit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "commit/pipeline.h"
#include "common/memory.h"
#include "texture/render.h"

namespace {

void append(commit_pipeline& p, commit_entry* e)
{
    e->next = nullptr;
    if (p.queue_last != nullptr)
        p.queue_last->next = e;
    else
        p.queue_first = e;
    p.queue_last = e;
    entry_queued(p.memory);
    if (p.queue_first == e)
        p.committer_step.notify_one();
}

// Waits until `need` bytes may be queued; false when an image before
// failed. Caller holds the lock.
bool wait_for_reader_room(commit_pipeline& p, std::unique_lock<std::mutex>& hold, uint64_t need)
{
    if (!p.image_failed && !reader_may_enter(p.memory, need)) {
        p.memory.reader_waiting = true;
        p.memory.reader_need = need;
        p.reader_room.wait(hold, [&] { return p.image_failed || reader_may_resume(p.memory, need); });
        p.memory.reader_waiting = false;
    }
    return !p.image_failed;
}

// Until everything queued is written: what the reader does when it cannot
// get memory to queue the next entry, which it then commits itself.
bool wait_until_drained(commit_pipeline& p)
{
    std::unique_lock<std::mutex> hold(p.lock);
    p.queue_drained.wait(hold, [&] { return p.image_failed || p.queue_first == nullptr; });
    return !p.image_failed;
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
    p.memory = make_budget(setup.budget);
    p.queue_first = p.queue_last = p.unencoded_first = p.unencoded_last = nullptr;
    p.next_sequence = p.next_image_to_commit = 0;
    p.image_failed = p.threads_stopping = p.reader_finished = p.committer_ended = false;
    p.stop_asked = false;
    p.images_written = 0;
    p.run_stopped = false;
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
            stop_threads(p);
        }
        join_workers(p);
        p.threads_stopping = false;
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
        return !p.image_failed && text_now(p, to_error, text, size);
    const uint64_t cost = queued_text_cost(size);
    {
        // Lines queue up behind a slow image only as far as the budget goes.
        std::unique_lock<std::mutex> hold(p.lock);
        if (!wait_for_reader_room(p, hold, cost))
            return false;
        charge(p.memory, cost);
    }
    auto* e = static_cast<commit_entry*>(allocate_or_null(cost));
    std::unique_lock<std::mutex> hold(p.lock);
    if (e == nullptr || p.image_failed) {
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
    e->charged_until_committed = cost;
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
        if (threaded(p) ? !wait_until_drained(p) : p.image_failed)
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
    // After a stop nothing more is read: what is queued is written up to
    // the first image, which the stop leaves out.
    if (p.stop_asked) {
        p.run_stopped = true;
        return false;
    }
    if (!wait_for_reader_room(p, hold, need))
        return false;
    charge(p.memory, need);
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
        here.encoded_where_committed = true;
        here.request = request;
        request = image_request{};
        const bool ok = (threaded(p) ? wait_until_drained(p) : !p.image_failed) && commit_one_image(p, here);
        release_image_request(here.request);
        std::lock_guard<std::mutex> hold(p.lock);
        give_back_bytes(p, queued_image_cost(stored_size));
        if (!ok)
            p.image_failed = true;
        return ok;
    }
    *e = commit_entry{};
    e->kind = entry_kind::image;
    e->charged_until_committed = sizeof(commit_entry);
    e->charged_beside_pieces = stored_size;
    e->stage = encoding_stage::queued;
    e->request = request;
    request = image_request{};

    std::lock_guard<std::mutex> hold(p.lock);
    if (p.image_failed) {
        give_back_bytes(p, e->charged_until_committed + e->charged_beside_pieces);
        free_entry(e);
        return false;
    }
    e->sequence = p.next_sequence++;
    if (p.unencoded_last != nullptr)
        p.unencoded_last->next_to_encode = e;
    else
        p.unencoded_first = e;
    p.unencoded_last = e;
    p.image_queued.notify_one();
    append(p, e);
    return true;
}

fault finish_commits(commit_pipeline& p)
{
    if (threaded(p)) {
        {
            std::unique_lock<std::mutex> hold(p.lock);
            p.reader_finished = true;
            p.committer_step.notify_all();
            p.queue_drained.wait(hold, [&] { return p.committer_ended; });
        }
        p.committer_thread.join();
        join_workers(p);
    }
    // What a failure left queued.
    while (p.queue_first != nullptr) {
        commit_entry* next = p.queue_first->next;
        free_entry(p.queue_first);
        p.queue_first = next;
    }
    p.queue_last = p.unencoded_first = p.unencoded_last = nullptr;
    if (p.run_stopped)
        return make_fault(fault_kind::stopped);
    return p.image_failed ? make_fault(fault_kind::image) : fault{};
}
