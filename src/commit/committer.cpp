// Writing, on whichever thread commits: each line in its place, each image's
// file created, announced and written, from a worker's pieces or encoded
// here; and the committer thread that does it in frame order.
#include <cstdio>
#include <mutex>

#include "commit/pipeline.h"
#include "image/png_encoder.h"
#include "texture/rle.h"

namespace {

constexpr char png_failure[] = "failed while trying to generate PNG.\n";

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

// The file is open: the progress is told, and the image finished whatever it says.
bool tell_progress(void* context, uint64_t, uint64_t)
{
    progress_goes_on(*static_cast<commit_pipeline*>(context));
    return true;
}

// Without the memory for its buffers the image fails before its line, as
// the converter's does.
bool encode_here(commit_pipeline& p, commit_entry& e, void* file)
{
    direct_output out{&p, file};
    const png_target target{&out, direct_write, direct_flush, direct_message};
    const work_progress told{&p, tell_progress};
    const work_progress* progress = p.setup.progress.go_on != nullptr ? &told : nullptr;
    if (p.setup.indexed) {
        print_image_line(p, e.request);
        return encode_image(p.setup, e.request, target, progress) == image_outcome::done;
    }
    band_buffers bands{};
    if (!allocate_bands(e.request, bands))
        return false;
    print_image_line(p, e.request);
    rle_cursor stored = rle_start(e.request.stored, e.request.stored_size);
    const bool encoded = encode_png(e.request, bands, rle_texel_source(stored), target, progress);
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
    p.committer_step.wait(hold, [&] { return e.stage != encoding_stage::queued; });
    if (e.stage == encoding_stage::no_memory)
        return false;
    hold.unlock();
    print_image_line(p, e.request);
    for (;;) {
        hold.lock();
        p.committer_step.wait(hold, [&] { return e.first_piece != nullptr || e.stage == encoding_stage::done; });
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

}  // namespace

bool progress_goes_on(commit_pipeline& p)
{
    if (p.setup.progress.go_on == nullptr)
        return true;
    std::lock_guard<std::mutex> hold(p.progress_lock);
    if (!p.stop_asked && !p.setup.progress.go_on(p.setup.progress.context, p.images_written, 0))
        p.stop_asked = true;
    return !p.stop_asked;
}

namespace {

// False, with the run marked stopped, when the progress has said stop.
bool may_open(commit_pipeline& p, commit_entry& e)
{
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.stop_asked) {
        p.run_stopped = true;
        return false;
    }
    e.opened = true;
    return true;
}

// A stop said here takes effect at the next image.
void tell_written(commit_pipeline& p)
{
    ++p.images_written;
    progress_goes_on(p);
}

}  // namespace

// Creates the file, prints its line and writes it. The file is left on
// disk when it cannot be written. False without a word when a stop came
// before it was opened.
bool commit_one_image(commit_pipeline& p, commit_entry& e)
{
    if (!may_open(p, e))
        return false;
    void* file = p.setup.files.open(p.setup.files.context, e.request.output_name);
    bool ok = false;
    if (file != nullptr) {
        ok = e.encoded_where_committed ? encode_here(p, e, file) : write_encoded(p, e, file);
        ok = p.setup.files.close(file) && ok;
    }
    if (!ok)
        emit_error(*p.setup.text, png_failure, sizeof png_failure - 1);
    if (ok)
        tell_written(p);
    return ok;
}

namespace {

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

}  // namespace

void run_committer(commit_pipeline& p)
{
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        p.committer_step.wait(hold, [&] { return p.queue_first != nullptr || p.reader_finished; });
        commit_entry* e = p.queue_first;
        if (e == nullptr)
            break;
        hold.unlock();
        const bool ok = commit_one(p, *e);
        hold.lock();
        if (!ok) {
            // A worker may still hold the entry: it is freed once they are joined.
            p.image_failed = true;
            break;
        }
        p.queue_first = e->next;
        if (p.queue_first == nullptr) {
            p.queue_last = nullptr;
            p.queue_drained.notify_all();
        }
        if (e->kind == entry_kind::image)
            ++p.next_image_to_commit;
        wake_waiters(p, entry_committed(p.memory, e->charged_until_committed));
        free_entry(e);
    }
    p.committer_ended = true;
    stop_threads(p);
}
