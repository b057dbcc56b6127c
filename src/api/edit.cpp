// The public face of edits: the builder of edit/edit.h behind a handle of
// its own, with the caller's buffers checked, its words kept as whole
// lines, and the new container written whole to a path or to memory.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "api/handle.h"
#include "api/sizes.h"
#include "common/memory.h"
#include "common/output_file.h"
#include "edit/edit.h"
#include "mirabon.h"

// The state behind one edit. mirabon_edit_begin allocates it with calloc, so all zero bits must be
// a usable state for every field: no image name, no words yet, nothing put. The puts and palette
// setters record their changes in `edit`; the write calls then build the new container from it.
struct mirabon_edit {
    // Borrowed: mirabon_edit_free leaves it alone, but both write calls dereference it for the
    // progress callback, so the container must still exist whenever the edit is written.
    mirabon_container* container;  // for its progress callback
    container_edit edit;
    growing_text message;
    char* image_name;
    // The outcome of the latest single put, for mirabon_edit_get_put_result. A batch put leaves it
    // zeroed, because there the outcomes go into the images; the palette setters do not touch it.
    mirabon_edit_put_result last_put;
};

namespace {

// The smallest size accepted from a caller's struct, measured to the end of the last field it must
// have instead of by sizeof. A struct that stops right after `misses` still passes, and fields
// placed after it can be added without turning such callers away.
constexpr size_t put_result_size_0_3 = offsetof(mirabon_edit_put_result, misses) + sizeof(uint64_t);
constexpr size_t summary_size_0_3 = offsetof(mirabon_edit_record_summary, old_stored_size) + sizeof(uint64_t);

// The attribute has the compiler check the arguments against the format: the format is the third
// parameter and its values start at the fourth.
mirabon_status say(mirabon_edit& e, mirabon_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Replaces the message and hands back the status it was given, so a failing call can end in one
// return statement. The old message is cleared before the new one is formatted, so no argument may
// point into e.message.
mirabon_status say(mirabon_edit& e, mirabon_status status, const char* format, ...)
{
    text_clear(e.message);
    va_list args;
    va_start(args, format);
    text_vprintf(e.message, format, args);
    va_end(args);
    return status;
}

// The builder's outcome as a status, its words as a line of the message.
mirabon_status answer(mirabon_edit& e, const edit_result& r)
{
    text_clear(e.message);
    mirabon_status s = MIRABON_OK;
    switch (r.status) {
    case edit_status::ok: s = MIRABON_OK; break;
    case edit_status::container: s = status_of(r.container_fault.kind); break;
    case edit_status::argument: s = MIRABON_ERROR_ARGUMENT; break;
    case edit_status::edit: s = MIRABON_ERROR_EDIT; break;
    case edit_status::no_memory: s = MIRABON_ERROR_NO_MEMORY; break;
    case edit_status::cancelled: s = MIRABON_ERROR_CANCELLED; break;
    }
    if (r.status == edit_status::container && r.message != nullptr) {
        // The edit's own words, which say which record, over the fault's.
        text_printf(e.message, "%s\n", r.message);
    } else if (r.status == edit_status::container) {
        // The fault's words are allocated and must be freed here. They come back null when there
        // was no memory for them, which is why the fallback speaks of memory whatever the fault
        // was.
        char* text = fault_text(r.container_fault, "");
        text_printf(e.message, "%s", text != nullptr ? text : "out of memory\n");
        std::free(text);
    } else if (s != MIRABON_OK) {
        // The builder's words carry no line end, so it is added here. A result without words is
        // taken to have had no memory for them.
        text_printf(e.message, "%s\n", r.message != nullptr ? r.message : "out of memory");
    }
    // release_result needs something it can modify and r is const, so a copy of the struct is
    // released; both hold the same message pointer.
    edit_result owned = r;
    release_result(owned);
    return s;
}

// The container's bytes, read whole from the handle's stream.
bool read_container_bytes(FILE* stream, unsigned char*& data, size_t& size)
{
    data = nullptr;
    size = 0;
    size_t room = 0;
    if (std::fseek(stream, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        // Room must be made before reading: a read into a full buffer would ask for 0 bytes, get
        // 0, and look like the end of the stream. A length of exactly 65,536 therefore still grows
        // the buffer once.
        if (size == room) {
            const size_t grown = room == 0 ? size_t(1) << 16 : room * 2;
            // Doubling a size_t can wrap round to a smaller number; that counts as a failed
            // allocation, so the copy below cannot overrun the new buffer.
            auto* bigger = grown > room ? static_cast<unsigned char*>(allocate_or_null(grown)) : nullptr;
            if (bigger == nullptr) {
                std::free(data);
                data = nullptr;
                return false;
            }
            if (size != 0)
                std::memcpy(bigger, data, size);
            std::free(data);
            data = bigger;
            room = grown;
        }
        const size_t got = std::fread(data + size, 1, room - size, stream);
        size += got;
        // fread gives 0 both at the end and on an error, and ferror tells the two apart. A short
        // read that is not 0 just goes round again.
        if (got == 0)
            return !std::ferror(stream);
    }
}

// The common path of the three single puts; they differ in the kind and in whether flags are
// passed on.
mirabon_status put(mirabon_edit* edit, int set, size_t change, put_kind kind, const void* data, size_t size,
                   unsigned flags)
{
    if (edit == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_edit& e = *edit;
    // Reset before any check that can fail, so a refused put does not leave the previous put's
    // outcome to be read as its own.
    e.last_put = mirabon_edit_put_result{};
    if (data == nullptr)
        return say(e, MIRABON_ERROR_ARGUMENT, "no %s given\n", kind == put_kind::png ? "PNG" : "pixels");
    const put_request request{set,  change, kind, static_cast<const unsigned char*>(data), size,
                              (flags & MIRABON_EDIT_NEAREST) != 0, e.image_name, (flags & MIRABON_EDIT_KEEP_INDICES) != 0};
    put_answer a{};
    // answer has released the result by the time it returns; the counts are still good because
    // put_texture gives them separately, in `a`.
    const mirabon_status s = answer(e, put_texture(e.edit, request, a));
    e.last_put.changed = a.changed ? 1 : 0;
    e.last_put.misses = a.misses;
    e.last_put.nearest_fits = a.nearest_fits ? 1 : 0;
    return s;
}

// The bytes whole, or nothing; the handle's callback is asked once per
// texture coded.
mirabon_status build(mirabon_edit& e, const work_progress* progress, unsigned char*& bytes, uint64_t& size)
{
    const edit_result r = build_edit(e.edit, progress, bytes, size);
    // Cancelling is dealt with before answer, which would report "out of memory" for a result that
    // carries no words. The result still has to be released, as answer is not there to do it.
    if (r.status == edit_status::cancelled) {
        edit_result owned = r;
        release_result(owned);
        return say(e, MIRABON_ERROR_CANCELLED, "stopped by the caller\n");
    }
    return answer(e, r);
}

// Fills the summary of one texture or one palette from the changes recorded by a build. With no
// message set on failure, the status is all the caller gets, since the edit is const here.
mirabon_status summary_of(const mirabon_edit* edit, bool texture, int index, mirabon_edit_record_summary* summary)
{
    if (edit == nullptr || !size_accepted(summary, summary_size_0_3))
        return MIRABON_ERROR_ARGUMENT;
    const container_edit& ce = edit->edit;
    const int count = texture ? ce.input.directory.texture_count : ce.input.directory.palette_count;
    if (index < 0 || index >= count)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_edit_record_summary s{};
    s.note = "";
    // Until the edit has been built, the loop does not run and the record is reported as
    // unchanged, even if something was put into it.
    for (size_t i = 0; ce.built && i < ce.change_count; ++i) {
        const record_change& r = ce.changes[i];
        // The list holds the texture changes first and the palette changes after them. With
        // texture_changes 2 and change_count 3, entries 0 and 1 are textures and entry 2 is a
        // palette; asked for a palette, the first test skips 0 and 1, and the index decides on 2.
        // The index alone would not do, as texture 0 and palette 0 share it.
        if ((i < ce.texture_changes) != texture || r.index != index)
            continue;
        s.changed = 1;
        s.appended = r.appended ? 1 : 0;
        if (texture) {
            s.changed_images = ce.textures[index].changed_images;
            s.moved_pixels = ce.textures[index].note != nullptr ? ce.textures[index].moved : 0;
            // The pointer is passed on, not the text, so the summary's note is borrowed from the
            // edit and must not be freed by the caller. It is an empty string, not null, when
            // there is nothing to say.
            s.note = ce.textures[index].note != nullptr ? ce.textures[index].note : "";
            s.stored_size = r.stored_size;
            // The old length covers the whole record, so the header, whose length depends on the
            // format version, and 20 more bytes are taken off. A record 320 bytes longer than its
            // header gives 300.
            s.old_stored_size = r.old_length - record_header_length(ce.input.format_version) - 20;
        } else {
            s.changed_entries = ce.palettes[index].changed_entries;
        }
    }
    copy_out(s, summary);
    return MIRABON_OK;
}

}  // namespace

extern "C" {

// Reads the whole container into memory and hands it to the builder. There is no edit to ask when
// this fails, so the words go into the container's message.
mirabon_status mirabon_edit_begin(mirabon_container* container, mirabon_edit** edit)
{
    // Cleared before anything can fail, so the caller gets either a working edit or null.
    if (edit != nullptr)
        *edit = nullptr;
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    text_clear(c.message);
    if (edit == nullptr) {
        text_printf(c.message, "nowhere to put the edit given\n");
        return MIRABON_ERROR_ARGUMENT;
    }
    if (!c.is_open) {
        text_printf(c.message, "no container is open\n");
        return MIRABON_ERROR_ARGUMENT;
    }
    auto* e = static_cast<mirabon_edit*>(std::calloc(1, sizeof(mirabon_edit)));
    unsigned char* data = nullptr;
    size_t size = 0;
    if (e == nullptr || !read_container_bytes(c.input.stream, data, size)) {
        std::free(e);
        return no_memory(c);
    }
    e->container = container;
    edit_result r{};
    const bool begun = begin_edit(data, size, c.input.format_version, e->edit, r);
    // Freed whether or not the edit was begun, so nothing in e->edit may depend on this buffer
    // from here on.
    std::free(data);
    if (!begun) {
        // The order matters: answer writes the words into the new edit, they are copied to the
        // container, and only then is the edit freed. mirabon_edit_free also runs release_edit on
        // it, so a failed begin_edit must leave something that can be released.
        const mirabon_status s = answer(*e, r);
        text_printf(c.message, "%s", text_view(e->message));
        mirabon_edit_free(e);
        return s;
    }
    *edit = e;
    return MIRABON_OK;
}

void mirabon_edit_free(mirabon_edit* edit)
{
    if (edit == nullptr)
        return;
    release_edit(edit->edit);
    text_release(edit->message);
    std::free(edit->image_name);
    std::free(edit);
}

// The text belongs to the edit, and the next put, palette change or write replaces it; a caller
// that needs it longer must copy it.
const char* mirabon_edit_message(const mirabon_edit* edit)
{
    return edit != nullptr ? text_view(edit->message) : "";
}

// Names the image for the single puts that follow, until it is changed; null takes the name away.
// mirabon_edit_put_pngs uses the name in each image instead.
mirabon_status mirabon_edit_set_image_name(mirabon_edit* edit, const char* name)
{
    if (edit == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    text_clear(edit->message);
    // Copied before the old name is freed, so running out of memory leaves the old name in force.
    char* copy = name != nullptr ? strdup(name) : nullptr;
    if (name != nullptr && copy == nullptr)
        return say(*edit, MIRABON_ERROR_NO_MEMORY, "out of memory\n");
    std::free(edit->image_name);
    edit->image_name = copy;
    return MIRABON_OK;
}

// Takes no flags: indices are stored as given, so there is no colour matching to choose.
mirabon_status mirabon_edit_put_indices(mirabon_edit* edit, int set, size_t change, const unsigned char* indices,
                                        size_t size)
{
    return put(edit, set, change, put_kind::indices, indices, size, 0);
}

mirabon_status mirabon_edit_put_rgba(mirabon_edit* edit, int set, size_t change, const unsigned char* rgba,
                                     size_t size, unsigned flags)
{
    return put(edit, set, change, put_kind::rgba, rgba, size, flags);
}

mirabon_status mirabon_edit_put_png(mirabon_edit* edit, int set, size_t change, const void* png, size_t size,
                                    unsigned flags)
{
    return put(edit, set, change, put_kind::png, png, size, flags);
}

// Puts many PNGs with several jobs. Each image gets its own status and words, and the call returns
// the first failure in the order of the array, whichever job met it first. A failed image does not
// keep the others from being reported.
mirabon_status mirabon_edit_put_pngs(mirabon_edit* edit, mirabon_edit_image* images, size_t count, unsigned jobs)
{
    if (edit == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_edit& e = *edit;
    e.last_put = mirabon_edit_put_result{};
    // Tested before `images`, so a null array with a count of 0 succeeds.
    if (count == 0)
        return say(e, MIRABON_OK, "%s", "");
    if (images == nullptr)
        return say(e, MIRABON_ERROR_ARGUMENT, "no images given\n");
    // The first image's size field serves as the distance between all of them, so every image must
    // have the same size. The array is walked in bytes because the caller's struct may be smaller
    // or larger than the one known here: with a stride of 64, image 3 starts at byte 192, whatever
    // sizeof says.
    const size_t stride = size_field(images);
    if (stride < MIRABON_EDIT_IMAGE_SIZE_0_3)
        return say(e, MIRABON_ERROR_ARGUMENT, "the image's size, %zu, is below %zu, the smallest any version takes\n",
                   stride, MIRABON_EDIT_IMAGE_SIZE_0_3);
    // Keeps i * stride from wrapping round in the loops below.
    if (count > SIZE_MAX / stride)
        return say(e, MIRABON_ERROR_ARGUMENT, "%zu images of %zu bytes are more than memory holds\n", count, stride);
    if (jobs > MIRABON_MAX_JOBS)
        return say(e, MIRABON_ERROR_ARGUMENT, "%u jobs are more than %d\n", jobs, MIRABON_MAX_JOBS);
    auto* bytes = reinterpret_cast<unsigned char*>(images);
    auto* items = static_cast<put_item*>(std::calloc(count, sizeof(put_item)));
    if (items == nullptr) {
        // Nothing was put: each image says so, for a caller that reads
        // the images' outcomes rather than the call's.
        for (size_t i = 0; i < count; ++i) {
            mirabon_edit_image image = copy_in<mirabon_edit_image>(bytes + i * stride);
            image.status = MIRABON_ERROR_NO_MEMORY;
            image.changed = 0;
            image.misses = 0;
            image.message = strdup("out of memory\n");
            copy_out(image, bytes + i * stride);
        }
        return say(e, MIRABON_ERROR_NO_MEMORY, "out of memory\n");
    }
    for (size_t i = 0; i < count; ++i) {
        const mirabon_edit_image image = copy_in<mirabon_edit_image>(bytes + i * stride);
        items[i].request = put_request{image.set, image.change, put_kind::png, static_cast<const unsigned char*>(image.png),
                                       image.png_size, (image.flags & MIRABON_EDIT_NEAREST) != 0, image.name,
                                       (image.flags & MIRABON_EDIT_KEEP_INDICES) != 0};
    }
    const bool whole = put_textures(e.edit, items, count, jobs == 0 ? mirabon_default_jobs() : jobs);
    mirabon_status first = MIRABON_OK;
    growing_text first_words{};
    for (size_t i = 0; i < count; ++i) {
        mirabon_edit_image image = copy_in<mirabon_edit_image>(bytes + i * stride);
        // Whatever pointer the caller left here is dropped without being freed, so an array used a
        // second time must have had its messages released first. A message set below is a fresh
        // copy that passes to the caller.
        image.message = nullptr;
        const bool given = items[i].request.data != nullptr;
        if (!given) {
            // An image without data went through put_textures with the rest; its result is
            // released and replaced, so that it reads the same as a missing PNG does elsewhere.
            edit_result owned = items[i].result;
            release_result(owned);
            items[i].result = edit_result{edit_status::argument, {}, strdup("no PNG given")};
        }
        image.status = answer(e, items[i].result);
        image.changed = items[i].answer.changed ? 1 : 0;
        image.misses = items[i].answer.misses;
        image.nearest_fits = items[i].answer.nearest_fits ? 1 : 0;
        if (image.status != MIRABON_OK) {
            image.message = strdup(text_view(e.message));
            if (first == MIRABON_OK) {
                // answer clears e.message for the next image, so the first failure's words are
                // kept aside and put back after the loop.
                first = image.status;
                text_printf(first_words, "%s", text_view(e.message));
            }
        }
        copy_out(image, bytes + i * stride);
    }
    std::free(items);
    text_clear(e.message);
    // The batch as a whole can fail with no single image to blame; without this the call would
    // return success.
    if (!whole && first == MIRABON_OK) {
        first = MIRABON_ERROR_NO_MEMORY;
        text_printf(first_words, "out of memory\n");
    }
    text_printf(e.message, "%s", text_view(first_words));
    text_release(first_words);
    return first;
}

mirabon_status mirabon_edit_get_put_result(const mirabon_edit* edit, mirabon_edit_put_result* result)
{
    if (edit == nullptr || !size_accepted(result, put_result_size_0_3))
        return MIRABON_ERROR_ARGUMENT;
    copy_out(edit->last_put, result);
    return MIRABON_OK;
}

mirabon_status mirabon_edit_set_palette_rgba(mirabon_edit* edit, int palette, const unsigned char* rgba,
                                             size_t entries, unsigned flags)
{
    if (edit == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    if (rgba == nullptr)
        return say(*edit, MIRABON_ERROR_ARGUMENT, "no colours given\n");
    // The entry count is handed on for set_palette_rgba to judge; of the flags, only the nearest
    // one has a meaning here.
    return answer(*edit, set_palette_rgba(edit->edit, palette, rgba, entries, (flags & MIRABON_EDIT_NEAREST) != 0));
}

mirabon_status mirabon_edit_set_palette_values(mirabon_edit* edit, int palette, const uint16_t* values,
                                               size_t entries)
{
    if (edit == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    if (values == nullptr)
        return say(*edit, MIRABON_ERROR_ARGUMENT, "no values given\n");
    return answer(*edit, set_palette_words(edit->edit, palette, values, entries));
}

// Builds the container and gives the buffer to the caller, who then owns it. Both outputs are
// cleared first, so a failure leaves null and 0.
mirabon_status mirabon_edit_write_memory(mirabon_edit* edit, unsigned char** data, size_t* size)
{
    if (data != nullptr)
        *data = nullptr;
    if (size != nullptr)
        *size = 0;
    if (edit == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    if (data == nullptr || size == nullptr)
        return say(*edit, MIRABON_ERROR_ARGUMENT, "nowhere to put the container given\n");
    unsigned char* bytes = nullptr;
    uint64_t length = 0;
    // Both locals must stay in scope until the build returns, because the progress pointer handed
    // to it may point into them.
    call_progress asked = progress_of(*edit->container);
    work_progress storage{};
    const mirabon_status s = build(*edit, as_work_progress(asked, storage), bytes, length);
    if (s != MIRABON_OK)
        return s;
    *data = bytes;
    *size = size_t(length);
    return MIRABON_OK;
}

// Builds everything in memory before opening the file, so a failed or cancelled build never
// touches the path.
mirabon_status mirabon_edit_write_path(mirabon_edit* edit, const char* path, unsigned flags)
{
    if (edit == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_edit& e = *edit;
    if (path == nullptr)
        return say(e, MIRABON_ERROR_ARGUMENT, "no path given\n");
    unsigned char* bytes = nullptr;
    uint64_t size = 0;
    call_progress asked = progress_of(*e.container);
    work_progress storage{};
    const work_progress* progress = as_work_progress(asked, storage);
    // Relies on MIRABON_OK being zero: any other status enters the branch and is returned with the
    // message build has set.
    if (const mirabon_status s = build(e, progress, bytes, size))
        return s;
    const output_mode mode = (flags & MIRABON_WRITE_NO_CLOBBER) != 0 ? output_mode::no_clobber : output_mode::temporary;
    output_file* file = open_output_file(path, mode);
    bool ok = file != nullptr;
    if (ok)
        file->durable = true;
    bool stopped = false;
    // In pieces, so that the caller can stop a large one before it is in
    // place; asked with the bytes written.
    for (uint64_t done = 0; ok && !stopped && done < size;) {
        // Pieces of at most 16 MiB: a container of 40 MiB goes out as 16, 16 and 8, and the caller
        // is asked at 16, 32 and 40.
        const size_t piece = size_t(size - done < (uint64_t(1) << 24) ? size - done : uint64_t(1) << 24);
        ok = write_output_file(file, bytes + done, piece);
        done += piece;
        // Asked after the last piece too, so the caller can still refuse once all bytes are
        // written but before the file is closed as good.
        stopped = !keep_going(progress, done, size);
    }
    std::free(bytes);
    output_outcome outcome = output_outcome::failed;
    // The flag tells the close whether to keep the file; a failed or stopped write is still closed
    // here, as nothing else would do it.
    if (file != nullptr)
        outcome = close_output_file(file, ok && !stopped);
    const int error = errno;
    // Tested before the outcome, since a stopped file is closed as not wanted and would otherwise
    // be reported as one that cannot be written.
    if (stopped)
        return say(e, MIRABON_ERROR_CANCELLED, "stopped by the caller\n");
    if (outcome == output_outcome::skipped)
        return say(e, MIRABON_ERROR_ARGUMENT, "exists already\n");
    if (outcome != output_outcome::written)
        return say(e, MIRABON_ERROR_IMAGE, "cannot be written: %s\n", std::strerror(error));
    // The message is already empty here: answer cleared it when the build succeeded.
    return MIRABON_OK;
}

mirabon_status mirabon_edit_get_texture_summary(const mirabon_edit* edit, int texture,
                                                mirabon_edit_record_summary* summary)
{
    return summary_of(edit, true, texture, summary);
}

mirabon_status mirabon_edit_get_palette_summary(const mirabon_edit* edit, int palette,
                                                mirabon_edit_record_summary* summary)
{
    return summary_of(edit, false, palette, summary);
}

}  // extern "C"
