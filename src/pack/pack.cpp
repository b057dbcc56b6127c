// The run of one pack, step by step: the paths checked, the input read and
// walked, each present image put into an edit of it, then the palettes,
// then the new container written and reported.
#include "pack/pack.h"

#include <mirabon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/memory_stream.h"
#include "common/messages.h"
#include "common/output_names.h"
#include "common/temporary_files.h"
#include "container/container.h"
#include "pack/pack_checks.h"
#include "pack/pack_images.h"
#include "pack/pack_palettes.h"
#include "pack/pack_report.h"

namespace {

struct pack_context {
    const pack_request* request;
    unsigned char* data;  // the whole input
    size_t size;
    int version;
    pack_images images;
    mirabon_container* container;  // over `data`
    mirabon_edit* edit;
    mirabon_container_info info;
};

// The converter's words for a fault, each of its lines under the input's
// name, as the kit's other commands give them.
void complain_fault(const pack_context& c, const fault& f)
{
    char* text = fault_text(f, c.request->input_path);
    print_prefixed(c.request->err, c.request->input_path, text != nullptr ? text : "out of memory");
    std::free(text);
}

// Each present image into the edit, in frame order (images of one texture
// must agree with the first that changed it), the textures side by side on
// the request's threads. The stop is asked between images read (done and
// total: images read) and between runs of puts (images put), each run
// enough to keep every thread busy; the images left are not put, and the
// write that follows refuses.
void put_images(pack_context& c)
{
    const unsigned flags = (c.request->nearest ? MIRABON_EDIT_NEAREST : 0u) |
                           (c.request->keep_indices ? MIRABON_EDIT_KEEP_INDICES : 0u);
    auto* batch = static_cast<mirabon_edit_image*>(std::calloc(c.images.count + 1, sizeof(mirabon_edit_image)));
    auto* owner = static_cast<pack_image**>(std::calloc(c.images.count + 1, sizeof(pack_image*)));
    size_t count = 0;
    for (size_t i = 0; batch != nullptr && owner != nullptr && i < c.images.count &&
                       !stop_asked(c.request->stop, i, c.images.count);
         ++i) {
        pack_image& image = c.images.images[i];
        if (!image.present)
            continue;
        if (c.request->image_unchanged != nullptr && c.request->image_unchanged(c.request->image_context, image.path))
            continue;
        unsigned char* png = nullptr;
        size_t size = 0;
        if (!read_whole(image.path, c.request->err, png, size, true)) {
            fail_image(image, "cannot be read");
            continue;
        }
        mirabon_edit_image& put = batch[count];
        put.size = sizeof put;
        put.set = image.change.set_index;
        put.change = image.change_index;
        put.png = png;
        put.png_size = size;
        put.flags = flags;
        put.name = image.path;
        owner[count++] = &image;
    }
    if (batch == nullptr || owner == nullptr) {
        for (size_t i = 0; i < c.images.count; ++i)
            if (c.images.images[i].present)
                fail_image(c.images.images[i], "not enough memory to read it");
    }
    // A call that failed where no image of its run says why failed them
    // all, in the edit's words then: an image the batch never put is no
    // image taken. Runs in order put as one call does.
    const size_t run = std::max<size_t>(64, size_t(c.request->jobs) * 16);
    for (size_t from = 0; from < count && !stop_asked(c.request->stop, from, count); from += run) {
        const size_t n = std::min(run, count - from);
        const mirabon_status call = mirabon_edit_put_pngs(c.edit, batch + from, n, c.request->jobs);
        bool said = false;
        for (size_t k = from; k < from + n; ++k)
            said = said || batch[k].status != MIRABON_OK;
        for (size_t k = from; call != MIRABON_OK && !said && k < from + n; ++k) {
            batch[k].status = call;
            batch[k].message = strdup(mirabon_edit_message(c.edit));
        }
    }
    for (size_t k = 0; k < count; ++k) {
        pack_image& image = *owner[k];
        const mirabon_edit_image& put = batch[k];
        if (put.status != MIRABON_OK) {
            const char* message = put.message != nullptr ? put.message : "out of memory\n";
            size_t length = std::strlen(message);
            if (length != 0 && message[length - 1] == '\n')
                --length;
            // The nearest entries are offered only where they would change
            // no pixel but those missed.
            fail_image(image, "%.*s%s", int(length), message,
                       put.misses != 0 && put.nearest_fits != 0 ? " (--nearest takes the nearest)" : "");
        }
        image.changed = put.changed != 0;
        mirabon_free(put.message);
        std::free(const_cast<void*>(put.png));
    }
    std::free(batch);
    std::free(owner);
}

// Whether the edit changes a record. Without palette edits the images say;
// with them, only a build of the container does.
bool changes_anything(pack_context& c)
{
    for (size_t i = 0; i < c.images.count; ++i)
        if (c.images.images[i].changed)
            return true;
    if (c.request->palettes_dir == nullptr && !c.request->palettes_from_images)
        return false;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    const mirabon_status s = mirabon_edit_write_memory(c.edit, &bytes, &size);
    mirabon_free(bytes);
    for (int p = 0; s == MIRABON_OK && p < c.info.palette_count; ++p) {
        mirabon_edit_record_summary summary{};
        summary.size = sizeof summary;
        if (mirabon_edit_get_palette_summary(c.edit, p, &summary) == MIRABON_OK && summary.changed)
            return true;
    }
    // A build that failed says why when it is made again for the write.
    return s != MIRABON_OK;
}

bool write_new_container(pack_context& c)
{
    const pack_request& r = *c.request;
    if (stop_said(r.stop)) {
        complain(r.err, r.output_path, "interrupted, not written");
        return false;
    }
    mirabon_status s = MIRABON_OK;
    if (r.unchanged != nullptr && !changes_anything(c)) {
        *r.unchanged = true;
        return true;
    }
    if (r.dry_run) {
        // Every decision is made by building it; nothing is written.
        unsigned char* bytes = nullptr;
        size_t size = 0;
        s = mirabon_edit_write_memory(c.edit, &bytes, &size);
        mirabon_free(bytes);
    } else {
        s = mirabon_edit_write_path(c.edit, r.output_path, r.force ? 0u : MIRABON_WRITE_NO_CLOBBER);
    }
    if (s == MIRABON_OK) {
        report_kept_frames(r, c.edit, c.info.texture_count);
        report_changes(r, c.edit, c.info.texture_count, c.info.palette_count);
        return true;
    }
    if (s == MIRABON_ERROR_NO_MEMORY)
        complain(r.err, r.input_path, "not enough memory to pack it");
    else if (s == MIRABON_ERROR_CANCELLED)
        complain(r.err, r.output_path, "interrupted, not written");
    else if (s == MIRABON_ERROR_ARGUMENT)
        complain(r.err, r.output_path, "exists already (--force replaces it)");
    else if (s == MIRABON_ERROR_IMAGE)
        print_prefixed(r.err, r.output_path, mirabon_edit_message(c.edit));
    else
        print_prefixed(r.err, r.input_path, mirabon_edit_message(c.edit));
    return false;
}

bool begin(pack_context& c)
{
    const pack_request& r = *c.request;
    c.container = mirabon_create();
    c.info.size = sizeof c.info;
    if (c.container == nullptr || mirabon_open_memory(c.container, c.data, c.size, c.version) != MIRABON_OK ||
        mirabon_get_info(c.container, &c.info) != MIRABON_OK ||
        mirabon_edit_begin(c.container, &c.edit) != MIRABON_OK) {
        complain(r.err, r.input_path, "not enough memory to pack it");
        return false;
    }
    // A signal, or the caller, stops the write before the rename: nothing is left.
    mirabon_set_progress(
        c.container,
        [](void* stop, uint64_t done, uint64_t total) {
            return stop_asked(static_cast<call_stop*>(stop), done, total) ? 1 : 0;
        },
        r.stop);
    return true;
}

bool pack(pack_context& c)
{
    const pack_request& r = *c.request;
    if (!check_paths(r) || !read_whole(r.input_path, r.err, c.data, c.size, false))
        return false;
    c.version = 3;
    version_from_name(r.input_path, c.version);
    container_input input{r.input_path, open_memory_stream(c.data, c.size), c.version, {}};
    if (input.stream == nullptr) {
        complain(r.err, r.input_path, "cannot be read whole");
        return false;
    }
    char* stem = output_stem(r.input_path, r.images_dir);
    const fault f = stem != nullptr ? find_pack_images(input, stem, c.images) : fault{};
    std::fclose(input.stream);
    std::free(stem);
    if (stem == nullptr) {
        complain(r.err, r.input_path, "not enough memory to pack it");
        return false;
    }
    if (f) {
        complain_fault(c, f);
        return false;
    }
    if (!check_strays(r.input_path, r.images_dir, c.images, r.err) || !check_some_present(r, c.images) || !begin(c))
        return false;
    // A recolour in the images is the palette in force for their own
    // indices; palette files are colours for the images as they were.
    if (r.palettes_from_images && !put_palettes_from_images(r, c.container, c.edit, c.images))
        return false;
    put_images(c);
    if (!report_images(r, c.images))
        return false;
    if (r.palettes_dir != nullptr && !put_palette_files(r, c.container, c.edit, c.images))
        return false;
    return write_new_container(c);
}

}  // namespace

int run_pack(const pack_request& request)
{
    pack_context c{};
    c.request = &request;
    bool ok = pack(c);
    mirabon_edit_free(c.edit);
    mirabon_destroy(c.container);
    release_pack_images(c.images);
    std::free(c.data);
    // Its lines are what a pack says: lost, they fail it as any command.
    ok = flush_lines(request.out, request.err) && ok;
    return ok ? 0 : 1;
}
