#include "kit/counting_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/memory.h"
#include "common/sha256.h"
#include "common/call_stop.h"

namespace {

// What an image's last twelve bytes are when libpng has finished it.
constexpr unsigned char png_end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

struct counted_file {
    counted_files* files;
    output_file* file;  // null: the image exists already and is kept
    uint64_t bytes;
    unsigned char head[24];  // the signature and IHDR's width and height
    unsigned char tail[12];
    bool hashing;  // a tree's manifest hears of it
    sha256_state hash;
    char* name;  // while hashing: the final name
};

void* open_counted(void* context, const char* name)
{
    auto* files = static_cast<counted_files*>(context);
    // No image is begun once the run is interrupted.
    if (stop_said(files->b->options->stop))
        return nullptr;
    auto* handle = static_cast<counted_file*>(allocate_or_null(sizeof(counted_file)));
    if (handle == nullptr)
        return nullptr;
    *handle = counted_file{files, nullptr, 0, {}, {}, false, {}, nullptr};
    if (files->b->options->notes.file != nullptr) {
        handle->name = strdup(name);
        if (handle->name == nullptr) {
            std::free(handle);
            return nullptr;
        }
        handle->hashing = true;
        sha256_begin(handle->hash);
    }
    // An image that exists already under --no-clobber is kept without a
    // byte written, so a folder of kept images may be read-only; the link
    // into place still keeps out one that appears meanwhile.
    struct stat info {};
    if (files->mode == output_mode::no_clobber && lstat(name, &info) == 0)
        return handle;
    handle->file = open_output_file(name, files->mode);
    if (handle->file == nullptr) {
        if (files->unwritable == nullptr) {
            files->unwritable_error = errno;
            files->unwritable = strdup(name);
        }
        std::free(handle->name);
        std::free(handle);
        return nullptr;
    }
    return handle;
}

bool write_counted(void* h, const unsigned char* data, size_t size)
{
    auto* handle = static_cast<counted_file*>(h);
    if (stop_said(handle->files->b->options->stop))
        return false;
    if (handle->bytes < sizeof handle->head)
        std::memcpy(handle->head + handle->bytes, data, std::min<uint64_t>(size, sizeof handle->head - handle->bytes));
    if (size >= sizeof handle->tail) {
        std::memcpy(handle->tail, data + size - sizeof handle->tail, sizeof handle->tail);
    } else {
        std::memmove(handle->tail, handle->tail + size, sizeof handle->tail - size);
        std::memcpy(handle->tail + sizeof handle->tail - size, data, size);
    }
    handle->bytes += size;
    if (handle->hashing)
        sha256_add(handle->hash, data, size);
    return handle->file == nullptr || write_output_file(handle->file, data, size);
}

void flush_counted(void* h)
{
    auto* handle = static_cast<counted_file*>(h);
    if (handle->file != nullptr)
        flush_output_file(handle->file);
}

// An image comes out under its name only when libpng finished it: one it
// refuses, one cut short by a failed write or a signal never shows.
bool close_counted(void* h)
{
    auto* handle = static_cast<counted_file*>(h);
    counted_files& files = *handle->files;
    const bool whole = handle->bytes >= sizeof png_end &&
                       std::memcmp(handle->tail, png_end, sizeof png_end) == 0 && !stop_said(files.b->options->stop);
    const output_outcome outcome =
        handle->file != nullptr ? close_output_file(handle->file, whole) : output_outcome::skipped;
    files.written += outcome == output_outcome::written ? 1 : 0;
    files.skipped += outcome == output_outcome::skipped ? 1 : 0;
    ++files.closed;
    const uint64_t pixels =
        handle->bytes >= sizeof handle->head
            ? uint64_t(read_u32_be(handle->head + 16)) * read_u32_be(handle->head + 20)
            : 0;
    files.pixels += pixels;
    files.b->pixels_done += pixels;
    ++files.b->images_done;
    if (handle->hashing && outcome != output_outcome::failed) {
        const extract_notes& notes = files.b->options->notes;
        unsigned char digest[sha256_size];
        sha256_end(handle->hash, digest);
        notes.file(notes.context, files.input, handle->name, outcome == output_outcome::written ? digest : nullptr);
    }
    std::free(handle->name);
    std::free(handle);
    return outcome != output_outcome::failed;
}

}  // namespace

image_files counting_image_files(counted_files& files)
{
    return image_files{&files, open_counted, write_counted, flush_counted, close_counted};
}
