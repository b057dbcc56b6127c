// The public face of the core: one handle per open container, each call
// reading through the same stages, with the same checks, as a run does.
// The PNG sink is png_memory.cpp, conversions are convert.cpp.
#include "mirabon.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/handle.h"
#include "api/png_memory.h"
#include "api/sizes.h"
#include "common/input_file.h"
#include "common/memory_stream.h"
#include "common/output_names.h"
#include "container/change_index.h"
#include "container/container.h"
#include "container/timeline.h"
#include "image/indices.h"
#include "image/raster.h"
#include "image/untile.h"
#include "run/jobs.h"
#include "run/run.h"
#include "texture/render.h"
#include "texture/rle.h"
#include "texture/texture_record.h"

// Implements the C entry points that open a container from a path or from memory, describe it, and
// render or encode the images its sets refer to. A request for an image goes through
// prepare_image, which checks the handle, loads the set, finds the change and reads its texels and
// palette; the result then goes to render_into or encode_in_memory. The handle keeps the open
// stream, the set read last, that set's change index and the message text. Queries change this
// state too, and no lock is taken here, so calls on one handle must not overlap. Failures come
// back as a status, with the words left in the handle's message.
static_assert(max_jobs == MIRABON_MAX_JOBS, "the header's bound is the run's");

// Several fault kinds can share one public status, as the two expansion kinds do. The switch has
// no default, so a compiler that warns about unhandled enumerators can point out a new kind; a
// value outside the enumeration falls through to the container status.
mirabon_status status_of(fault_kind kind)
{
    switch (kind) {
    case fault_kind::none: return MIRABON_OK;
    case fault_kind::cannot_open: return MIRABON_ERROR_OPEN;
    case fault_kind::no_chunks: return MIRABON_ERROR_NO_CHUNKS;
    case fault_kind::container: return MIRABON_ERROR_CONTAINER;
    case fault_kind::render: return MIRABON_ERROR_RENDER;
    case fault_kind::texture: return MIRABON_ERROR_TEXTURE;
    case fault_kind::expansion:
    case fault_kind::expansion_sizes: return MIRABON_ERROR_EXPANSION;
    case fault_kind::image: return MIRABON_ERROR_IMAGE;
    case fault_kind::output: return MIRABON_ERROR_OUTPUT;
    case fault_kind::stopped: return MIRABON_ERROR_CANCELLED;
    }
    return MIRABON_ERROR_CONTAINER;
}

mirabon_status fail(mirabon_container& c, const fault& f)
{
    const char* path = c.path != nullptr ? c.path : "";
    // The first call has no buffer and measures the text; the second writes it into the reserved
    // room. The extra byte in needed + 1 is for the NUL, which text_commit does not count.
    const size_t needed = describe_fault(f, path, nullptr, 0);
    if (char* at = text_reserve(c.message, needed)) {
        describe_fault(f, path, at, needed + 1);
        text_commit(c.message, needed);
    }
    // The status does not depend on the words: if text_reserve got no memory, the message reads
    // "out of memory" while the caller still receives the fault's own status.
    return status_of(f.kind);
}

namespace {

// Adapts the caller's callback, where non-zero means stop, to the stages' question, where true
// means carry on. A stop is latched in `stopped`: later questions are answered false without
// calling the callback again, and render_into can tell a stop from another failure afterwards.
bool ask_caller(void* context, uint64_t done, uint64_t total)
{
    auto& p = *static_cast<call_progress*>(context);
    if (!p.stopped && p.progress(p.context, done, total) != 0)
        p.stopped = true;
    return !p.stopped;
}

}  // namespace

call_progress progress_of(const mirabon_container& c)
{
    return call_progress{c.progress, c.progress_context, false};
}

// The result points into `storage`, which in turn points to `p`, so both must outlive the stage
// that is given it. render_into keeps them as locals for that reason.
const work_progress* as_work_progress(call_progress& p, work_progress& storage)
{
    if (p.progress == nullptr)
        return nullptr;
    storage = work_progress{&p, ask_caller};
    return &storage;
}

mirabon_status cancelled(mirabon_container& c)
{
    text_clear(c.message);
    text_printf(c.message, "stopped by the caller\n");
    return MIRABON_ERROR_CANCELLED;
}

// Needs no memory to succeed: if the text_printf here fails as well, the text is marked lost and
// text_view returns the same words.
mirabon_status no_memory(mirabon_container& c)
{
    text_clear(c.message);
    text_printf(c.message, "out of memory\n");
    return MIRABON_ERROR_NO_MEMORY;
}

namespace {

// Every call starts with an empty message.
void clear_message(mirabon_container& c)
{
    text_clear(c.message);
}

// The caller's mistakes, which the converter cannot make, in words of ours.
mirabon_status refuse(mirabon_container& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Clears before it writes, so a refusal's words stand alone, whereas fail appends to what is
// there. The format attribute on the declaration has the compiler check the arguments; `%zu` and
// `%llu` must match their types exactly.
mirabon_status refuse(mirabon_container& c, const char* format, ...)
{
    text_clear(c.message);
    va_list args;
    va_start(args, format);
    text_vprintf(c.message, format, args);
    va_end(args);
    return MIRABON_ERROR_ARGUMENT;
}

mirabon_status not_open(mirabon_container& c)
{
    return refuse(c, "no container is open\n");
}

mirabon_status size_refused(mirabon_container& c, const char* what, size_t size, size_t smallest)
{
    return refuse(c, "the %s's size, %zu, is below %zu, the smallest any version takes\n", what, size, smallest);
}

// After open: the chunks, the directory and the set count, read as a run
// reads them before its first set.
fault read_container(mirabon_container& c)
{
    FILE* stream = c.input.stream;
    chunk_index chunks{};
    // The head must be read first, because it finds the chunk position that read_set_count starts
    // from. The body position and the set count are stored in the handle once both reads have
    // succeeded.
    if (const fault f = read_container_head(stream, chunks, c.input.directory))
        return f;
    uint32_t stored_count = 0;
    if (const fault f = read_set_count(stream, chunks.gtpa_body, stored_count))
        return f;
    c.gtpa_body = chunks.gtpa_body;
    c.set_count = int32_t(stored_count);
    return {};
}

// Closes what is open; the message stays, for a failed open's words.
void close_input(mirabon_container& c)
{
    release_texture_set(c.loaded);
    // -1 and not 0, since 0 is a valid set: load_set would otherwise take the released record for
    // set 0 of the next container.
    c.loaded_index = -1;
    release_change_index(c.changes);
    if (c.input.stream != nullptr)
        std::fclose(c.input.stream);
    std::free(c.path);
    c.path = nullptr;
    // input.path is the same pointer as c.path, without ownership, so it has to be dropped along
    // with the string just freed.
    c.input = container_input{};
    c.is_open = false;
    c.gtpa_body = 0;
    c.set_count = 0;
}

mirabon_status finish_open(mirabon_container& c, FILE* stream, int version)
{
    // The handle takes the stream over before anything can fail, so that close_input closes it on
    // the failure path as well. Callers must not close it themselves after this call.
    c.input.stream = stream;
    c.input.format_version = version;
    if (const fault f = read_container(c)) {
        // The words are made before closing, because fail quotes c.path and close_input frees it.
        // The message itself outlives the close.
        const mirabon_status s = fail(c, f);
        close_input(c);
        return s;
    }
    c.is_open = true;
    return MIRABON_OK;
}

// The set's record, read as a run reads it when it comes to the set.
fault load_set(mirabon_container& c, int set)
{
    if (c.loaded_index == set)
        return {};
    release_texture_set(c.loaded);
    // Marked as none before the read: if it fails, the partly filled record is not mistaken for a
    // loaded set, and the next request reads it anew.
    c.loaded_index = -1;
    if (const fault f = read_set_record(c.input, c.gtpa_body, uint32_t(set), c.loaded))
        return f;
    c.loaded_index = set;
    return {};
}

// The changes of the loaded set from number `first` on, in frame order, to
// `take` until it returns false: the one place a change is found, from the
// set's index; walked to when there is no memory for one.
template <typename take_fn>
void visit_changes(mirabon_container& c, size_t first, take_fn take)
{
    // load_set does not touch the index, so it may still belong to the set loaded before.
    // Comparing set_index with loaded_index finds this out, and the index is built when first
    // needed. A set must be loaded before this is called.
    if (c.changes.changes == nullptr || c.changes.set_index != c.loaded_index)
        build_change_index(c.loaded, c.loaded_index, c.changes);
    if (c.changes.changes != nullptr) {
        for (size_t i = first; i < c.changes.count; ++i)
            if (!take(c.changes.changes[i]))
                return;
        return;
    }
    // The walk starts at the set's beginning, since a change is reached by stepping through those
    // before it; changes below `first` are stepped over without being passed to `take`. With first
    // = 2 and changes 0 to 3, `take` sees 2 and then 3, just as with the index.
    timeline_cursor at = start_timeline();
    frame_change change{};
    for (size_t i = 0; next_change(c.loaded, c.loaded_index, at, change); ++i)
        if (i >= first && !take(change))
            return;
}

// Change number `index` of the loaded set.
bool find_change(mirabon_container& c, size_t index, frame_change& change)
{
    bool found = false;
    // Starts the visit at `index` and stops it after one change. If the set has no change of that
    // number, the lambda never runs, `found` stays false and `change` keeps its old value.
    visit_changes(c, index, [&](const frame_change& at) {
        change = at;
        found = true;
        return false;
    });
    return found;
}

// A texture of width or height 0 cannot be an image: it fails as its
// encoding fails, with libpng's lines.
mirabon_status refuse_empty_image(mirabon_container& c, const image_request& request)
{
    unsigned char* png = nullptr;
    size_t png_size = 0;
    // The encoder is run for the words it leaves in the message when it fails. Should it succeed
    // after all, its output is freed and an image fault is returned, so the caller never gets
    // MIRABON_OK for an empty image.
    const mirabon_status s = encode_in_memory(c, request, png_form::rgba, &png, &png_size);
    std::free(png);
    return s != MIRABON_OK ? s : fail(c, make_fault(fault_kind::image));
}

// The set's record loaded, after the handle and the index are checked.
mirabon_status check_set(mirabon_container& c, int set)
{
    if (!c.is_open)
        return not_open(c);
    if (set < 0 || set >= c.set_count)
        return refuse(c, "set %d is not in the container, which has %d\n", set, c.set_count < 0 ? 0 : c.set_count);
    if (const fault f = load_set(c, set))
        return fail(c, f);
    return MIRABON_OK;
}

// The change's image request with its stored texels and palette read, as a
// run builds it; the caller releases it whatever the outcome.
mirabon_status prepare_image(mirabon_container& c, int set, size_t index, image_request& request)
{
    // Reset before the first return, so that the caller can pass the request to
    // release_image_request even when nothing was read into it.
    request = image_request{};
    if (const mirabon_status s = check_set(c, set))
        return s;
    frame_change change{};
    if (!find_change(c, index, change))
        return refuse(c, "set %d has no change %zu\n", set, index);
    // A texture of -1 marks a change without a picture. It still counts in the numbering and
    // appears in the change list, so the request is refused here and the numbers are not shifted.
    if (change.texture == -1)
        return refuse(c, "change %zu of set %d has no texture, and so no image\n", index, set);
    if (const fault f = read_image_request(c.input, change, request))
        return fail(c, f);
    return MIRABON_OK;
}

// The change's pixels, RGBA or indices, into the caller's buffer, which
// is large enough; on a stop or a failure its contents are unsaid.
mirabon_status render_into(mirabon_container& c, const image_request& request, unsigned char* out, bool indices)
{
    call_progress asked = progress_of(c);
    work_progress storage{};
    const work_progress* progress = as_work_progress(asked, storage);
    rle_cursor stored = rle_start(request.stored, request.stored_size);
    bool done = false;
    if (indices)
        done = render_indices(request, rle_texel_source(stored), out, progress) == image_outcome::done;
    else
        done = render_rgba(request, rle_texel_source(stored), out, progress);
    if (done)
        return MIRABON_OK;
    // The renderers report just that they did not finish, so the latched flag decides: a stop
    // becomes the cancelled status, and any other failure is reported as lack of memory.
    return asked.stopped ? cancelled(c) : no_memory(c);
}

mirabon_status encode_change(mirabon_container& c, int set, size_t change, png_form form, unsigned char** png,
                             size_t* png_size)
{
    image_request request{};
    mirabon_status s = prepare_image(c, set, change, request);
    if (s == MIRABON_OK)
        s = encode_in_memory(c, request, form, png, png_size);
    // Runs on both outcomes, as prepare_image may fail after part of the request was read. The
    // encoded PNG is separate memory and stays with the caller.
    release_image_request(request);
    return s;
}

}  // namespace

extern "C" {

const char* mirabon_version(void)
{
    return MIRABON_VERSION;
}

// Returns string literals, which the caller must not free and which stay valid without a handle. A
// number not listed gives "unknown status", never null.
const char* mirabon_status_string(mirabon_status status)
{
    // A C caller may pass any int; its bytes are read as one, not as an
    // enumeration of this version's values.
    static_assert(sizeof status == sizeof(int), "the status is an int");
    int value = 0;
    std::memcpy(&value, &status, sizeof value);
    switch (value) {
    case MIRABON_OK: return "success";
    case MIRABON_ERROR_OPEN: return "the input cannot be opened";
    case MIRABON_ERROR_NO_CHUNKS: return "no texture directory or no set table";
    case MIRABON_ERROR_CONTAINER: return "a damaged chunk, directory, set table or set";
    case MIRABON_ERROR_RENDER: return "a directory entry a change needs is missing";
    case MIRABON_ERROR_TEXTURE: return "a texture or palette record is damaged";
    case MIRABON_ERROR_EXPANSION: return "the compressed texels are malformed";
    case MIRABON_ERROR_IMAGE: return "an image could not be encoded or written";
    case MIRABON_ERROR_OUTPUT: return "the progress stream could not be written";
    case MIRABON_ERROR_ARGUMENT: return "the caller's arguments cannot be used";
    case MIRABON_ERROR_NO_MEMORY: return "the library's own memory cannot be had";
    case MIRABON_ERROR_CANCELLED: return "the caller's progress callback asked to stop";
    case MIRABON_ERROR_EDIT: return "an edit does not fit the container";
    }
    return "unknown status";
}

unsigned mirabon_default_jobs(void)
{
    return available_processors();
}

mirabon_container* mirabon_create(void)
{
    // No constructor runs, so the struct has to stay valid as plain zero bytes: a closed handle
    // with no path, stream, message or callback. A new field whose empty state is not zero must be
    // set below, as loaded_index is. Null is returned when memory runs out.
    auto* c = static_cast<mirabon_container*>(std::calloc(1, sizeof(mirabon_container)));
    if (c != nullptr)
        c->loaded_index = -1;
    return c;
}

void mirabon_destroy(mirabon_container* container)
{
    if (container == nullptr)
        return;
    close_input(*container);
    text_release(container->message);
    std::free(container);
}

// The text may be the handle's own buffer, so it should be read or copied before the next call on
// the handle, which can empty or replace it. A null handle gives an empty string.
const char* mirabon_last_message(const mirabon_container* container)
{
    return container != nullptr ? text_view(container->message) : "";
}

// Empties the message as well, which close_input leaves alone. The handle stays usable and can
// open another container.
void mirabon_close(mirabon_container* container)
{
    if (container == nullptr)
        return;
    clear_message(*container);
    close_input(*container);
}

mirabon_status mirabon_open_path(mirabon_container* container, const char* path)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    // Closes first, so a call that is then refused, even for a null path, still leaves the earlier
    // container closed.
    close_input(c);
    clear_message(c);
    if (path == nullptr)
        return refuse(c, "no path given\n");
    c.path = strdup(path);
    if (c.path == nullptr)
        return no_memory(c);
    c.input.path = c.path;
    // Version 3 is the starting value given to version_from_name; `named` tells whether the file
    // name settled the version or it remains a guess.
    int version = 3;
    const bool named = version_from_name(path, version);
    FILE* stream = open_input_file(path);
    if (stream == nullptr) {
        // As in finish_open, the fault is described while c.path still exists, and the handle is
        // closed after that.
        const mirabon_status s = fail(c, make_fault(fault_kind::cannot_open));
        close_input(c);
        return s;
    }
    const mirabon_status s = finish_open(c, stream, version);
    // The guess is the converter's first line; a failure's words replace it.
    if (s == MIRABON_OK && !named)
        text_printf(c.message, "%s", version_guess_line);
    return s;
}

// There is no file name to tell the version from, so the caller must give it. A null pointer is
// accepted with size 0 and goes on to fail or succeed by what the reader finds.
mirabon_status mirabon_open_memory(mirabon_container* container, const void* data, size_t size, int version)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    close_input(c);
    clear_message(c);
    if (data == nullptr && size != 0)
        return refuse(c, "no data given\n");
    if (version != 2 && version != 3)
        return refuse(c, "version %d is neither 2 nor 3\n", version);
    // Allocated even though it is empty, because close_input passes path to free; a literal here
    // would break that.
    c.path = strdup("");
    if (c.path == nullptr)
        return no_memory(c);
    c.input.path = c.path;
    FILE* stream = open_memory_stream(data, size);
    if (stream == nullptr) {
        close_input(c);
        return no_memory(c);
    }
    return finish_open(c, stream, version);
}

mirabon_status mirabon_get_info(mirabon_container* container, mirabon_container_info* info)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (info == nullptr)
        return refuse(c, "no info given\n");
    // The caller must fill in the structure's size field before the call, since it is read here to
    // learn which layout the caller was built with. The answer is put together in a local and
    // copied out at the end, so an error leaves the caller's fields as they were.
    if (!size_accepted(info, MIRABON_CONTAINER_INFO_SIZE_0_1))
        return size_refused(c, "info", size_field(info), MIRABON_CONTAINER_INFO_SIZE_0_1);
    if (!c.is_open)
        return not_open(c);
    mirabon_container_info answer{};
    answer.version = c.input.format_version;
    answer.palette_count = c.input.directory.palette_count;
    answer.texture_count = c.input.directory.texture_count;
    answer.set_count = c.set_count;
    copy_out(answer, info);
    return MIRABON_OK;
}

// Works from the directory and the texture's header alone: no set is loaded, and the set and index
// the handle keeps stay as they are.
mirabon_status mirabon_get_texture_info(mirabon_container* container, int texture, mirabon_texture_info* info)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (info == nullptr)
        return refuse(c, "no info given\n");
    if (!size_accepted(info, MIRABON_TEXTURE_INFO_SIZE_0_1))
        return size_refused(c, "info", size_field(info), MIRABON_TEXTURE_INFO_SIZE_0_1);
    if (!c.is_open)
        return not_open(c);
    if (texture < 0 || texture >= c.input.directory.texture_count)
        return refuse(c, "texture %d is not in the container, which has %d\n", texture,
                      c.input.directory.texture_count);
    uint32_t offset = 0;
    // The converter reads a texture only for a frame, and names the frame;
    // alone, the texture is named.
    if (!read_texture_offset(c.input, texture, offset)) {
        text_printf(c.message, "failed reading the directory entry of texture %d\n", texture);
        return MIRABON_ERROR_RENDER;
    }
    image_request request{};
    texture_source source{};
    // Fills width, height and format in the request. No texels are read, so there is no
    // release_image_request here as there is in the image calls.
    if (const fault f = read_texture_header(c.input, offset, request, source))
        return fail(c, f);
    mirabon_texture_info answer{};
    answer.width = request.width;
    answer.height = request.height;
    answer.bits_per_texel = request.format.bits_per_texel;
    answer.indexed = request.format.indexed ? 1 : 0;
    copy_out(answer, info);
    return MIRABON_OK;
}

// The published signature has six parameters.
// NOLINTNEXTLINE(readability-function-size)
mirabon_status mirabon_get_change_list(mirabon_container* container, int set, void* changes, size_t element_size,
                                       size_t capacity, size_t* count)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (count == nullptr || (changes == nullptr && capacity != 0))
        return refuse(c, "no room for the changes given\n");
    *count = 0;
    if (element_size < MIRABON_CHANGE_SIZE_0_1)
        return size_refused(c, "change", element_size, MIRABON_CHANGE_SIZE_0_1);
    // Dividing avoids the overflow that capacity * element_size could have. With 32-byte elements
    // and a 64-bit size_t the limit is 2^59 - 1, so a capacity of 2^59 is refused.
    if (capacity > SIZE_MAX / element_size)
        return refuse(c, "%zu changes of %zu bytes are more than memory holds\n", capacity, element_size);
    if (const mirabon_status s = check_set(c, set))
        return s;
    // The smaller of the two sizes: a shorter caller element gets the leading fields, and in a
    // longer one the bytes past this library's fields are left untouched.
    const size_t written = element_size < sizeof(mirabon_change) ? element_size : sizeof(mirabon_change);
    size_t found = 0;
    visit_changes(c, 0, [&](const frame_change& change) {
        if (found < capacity) {
            mirabon_change element{};
            element.frame = change.frame;
            element.palette = change.palette;
            element.texture = change.texture;
            std::memcpy(static_cast<unsigned char*>(changes) + found * element_size, &element, written);
        }
        // Counts past the capacity too, and the visit always runs to the end. With capacity 2 and
        // 5 changes, the first two are written and *count becomes 5, so a caller sees a cut list
        // by comparing the two.
        ++found;
        return true;
    });
    *count = found;
    return MIRABON_OK;
}

mirabon_status mirabon_get_changes(mirabon_container* container, int set, mirabon_change* changes,
                                   size_t capacity, size_t* count)
{
    // 0.1's elements, whatever mirabon_change grows to.
    return mirabon_get_change_list(container, set, changes, MIRABON_CHANGE_SIZE_0_1, capacity, count);
}

mirabon_status mirabon_render_rgba(mirabon_container* container, int set, size_t change, unsigned char* rgba,
                                   size_t rgba_size)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    image_request request{};
    mirabon_status s = prepare_image(c, set, change, request);
    if (s == MIRABON_OK) {
        // Widened before multiplying so the product is not cut to 32 bits: 640 x 480 needs
        // 1,228,800 bytes, while 65,536 x 65,536 would need 17,179,869,184. The empty image is
        // dealt with before the buffer checks, so it gives the same failure with or without a
        // buffer.
        const uint64_t needed = uint64_t(request.width) * request.height * 4;
        if (needed == 0)
            s = refuse_empty_image(c, request);
        else if (rgba == nullptr)
            s = refuse(c, "no buffer given for the image's %llu bytes\n", static_cast<unsigned long long>(needed));
        else if (rgba_size < needed)
            s = refuse(c, "the image needs %llu bytes, not %zu\n", static_cast<unsigned long long>(needed),
                       rgba_size);
        else
            s = render_into(c, request, rgba, false);
    }
    release_image_request(request);
    return s;
}

mirabon_status mirabon_render_indices(mirabon_container* container, int set, size_t change, unsigned char* indices,
                                      size_t indices_size)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    image_request request{};
    mirabon_status s = prepare_image(c, set, change, request);
    if (s == MIRABON_OK) {
        // One byte for each index, whatever the texture's bits per texel: 640 x 480 needs 307,200
        // bytes. The order of the checks is that of mirabon_render_rgba.
        const uint64_t needed = uint64_t(request.width) * request.height;
        if (needed == 0)
            s = refuse_empty_image(c, request);
        else if (indices == nullptr)
            s = refuse(c, "no buffer given for the image's %llu indices\n", static_cast<unsigned long long>(needed));
        else if (indices_size < needed)
            s = refuse(c, "the image has %llu indices, not %zu\n", static_cast<unsigned long long>(needed),
                       indices_size);
        else
            s = render_into(c, request, indices, true);
    }
    release_image_request(request);
    return s;
}

// The published signature has six parameters.
// NOLINTNEXTLINE(readability-function-size)
mirabon_status mirabon_get_palette_values(mirabon_container* container, int set, size_t change, uint16_t* values,
                                          size_t capacity, size_t* entries)
{
    // Set before the handle is checked, so that even a null handle leaves 0 and not an old value.
    if (entries != nullptr)
        *entries = 0;
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (entries == nullptr)
        return refuse(c, "nowhere to put the number of entries given\n");
    image_request request{};
    mirabon_status s = prepare_image(c, set, change, request);
    // A texture that is not indexed has no palette; the call then succeeds with *entries at 0 and
    // `values` untouched.
    if (s == MIRABON_OK && request.format.indexed) {
        // The count follows from the texel depth: 4 bits give 16 entries and 8 bits give 256.
        // `capacity` is counted in entries here, and the refusal names the number needed.
        const size_t count = size_t(1) << request.format.bits_per_texel;
        if (values == nullptr || capacity < count) {
            s = refuse(c, "the palette has %zu entries, not %zu\n", count, values == nullptr ? size_t(0) : capacity);
        } else {
            for (size_t i = 0; i < count; ++i)
                values[i] = uint16_t(request.palette_entries[2 * i] << 8 | request.palette_entries[2 * i + 1]);
            *entries = count;
        }
    }
    release_image_request(request);
    return s;
}

// The published signature has six parameters.
// NOLINTNEXTLINE(readability-function-size)
mirabon_status mirabon_get_palette_rgba(mirabon_container* container, int set, size_t change, unsigned char* rgba,
                                        size_t rgba_size, size_t* entries)
{
    if (entries != nullptr)
        *entries = 0;
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (entries == nullptr)
        return refuse(c, "nowhere to put the number of entries given\n");
    image_request request{};
    mirabon_status s = prepare_image(c, set, change, request);
    if (s == MIRABON_OK && request.format.indexed) {
        const size_t count = size_t(1) << request.format.bits_per_texel;
        // Here the size is in bytes, four to an entry, unlike the entry count
        // mirabon_get_palette_values takes: 16 entries need 64 bytes and 256 need 1,024.
        if (rgba == nullptr || rgba_size < 4 * count) {
            s = refuse(c, "the palette needs %zu bytes, not %zu\n", 4 * count, rgba == nullptr ? size_t(0) : rgba_size);
        } else {
            palette_table table{};
            decode_palette(request.palette_entries, request.format.bits_per_texel, table);
            // Decoded into a full table first, of which just the entries this depth has are
            // copied, so nothing is written past 4 * count bytes.
            std::memcpy(rgba, table.rgba, 4 * count);
            *entries = count;
        }
    }
    release_image_request(request);
    return s;
}

mirabon_status mirabon_encode_png(mirabon_container* container, int set, size_t change, unsigned char** png,
                                  size_t* png_size)
{
    // Both outputs are cleared before any check can return, so a refused call leaves null and 0,
    // and passing that null to mirabon_free does nothing.
    if (png != nullptr)
        *png = nullptr;
    if (png_size != nullptr)
        *png_size = 0;
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (png == nullptr || png_size == nullptr)
        return refuse(c, "nowhere to put the PNG given\n");
    return encode_change(c, set, change, png_form::rgba, png, png_size);
}

// Keeps the same contract as mirabon_encode_png for outputs, message and ownership; the form
// passed on is what differs.
mirabon_status mirabon_encode_indexed_png(mirabon_container* container, int set, size_t change, unsigned char** png,
                                          size_t* png_size)
{
    if (png != nullptr)
        *png = nullptr;
    if (png_size != nullptr)
        *png_size = 0;
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (png == nullptr || png_size == nullptr)
        return refuse(c, "nowhere to put the PNG given\n");
    return encode_change(c, set, change, png_form::indexed, png, png_size);
}

// Stays in force until replaced, across closing and opening. progress_of copies the pair when a
// render starts, so a change made from within the callback applies from the next one. A null
// callback drops the context as well, and the message is not touched.
void mirabon_set_progress(mirabon_container* container, mirabon_progress_fn progress, void* context)
{
    if (container == nullptr)
        return;
    container->progress = progress;
    container->progress_context = progress != nullptr ? context : nullptr;
}

// A ready-made callback for mirabon_set_progress, whose context must point to an int that outlives
// the calls. Any non-zero value stops the work, and a null context never does. Relaxed order is
// enough because the flag's value is all that is read; it does not make other data written by the
// setting thread visible.
int mirabon_stop_when_set(void* context, uint64_t, uint64_t)
{
    if (context == nullptr)
        return 0;
    // Set by another thread or a signal handler: loaded anew each time. The
    // builtin, not std::atomic_ref, which the page's C++ library lacks.
    return __atomic_load_n(static_cast<const int*>(context), __ATOMIC_RELAXED) != 0 ? 1 : 0;
}

// Releases with the library's own allocator, which matters where the caller is linked to a
// different C runtime. Null is allowed.
void mirabon_free(void* memory)
{
    std::free(memory);
}

// Needs no handle. A null name is treated as a buffer of size 0 whatever size was given, and a
// null path as an empty one.
size_t mirabon_image_name(const char* input_path, int set, int frame, char* name, size_t name_size)
{
    if (name == nullptr)
        name_size = 0;
    return format_output_name(name, name_size, input_path != nullptr ? input_path : "", set, frame);
}

}  // extern "C"
