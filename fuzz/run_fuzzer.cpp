/*
 * Runs one input through the whole conversion in memory and aborts as soon as a result breaks a
 * rule, since an abort is what the fuzzer records. The first byte picks the settings and the rest
 * is the container. Text and images go to sinks that keep only counts and a few edge bytes, enough
 * to judge the run once its streams are closed. The same bytes then go through the library's
 * random access, which is held to stricter rules when the conversion succeeded. If the first byte
 * asks for it, a successful input is also written to disk, edited, packed and converted again.
 */
#include "run_fuzzer.h"

#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory_stream.h"
#include "mirabon.h"
#include "pack/pack.h"
#include "run/run.h"

namespace {

// What a text stream kept: how much was written and how it ended.
struct text_tail {
    // Counts every byte written, not just those kept, so it also tells how much of `last` is real
    // text rather than initial zeros.
    size_t size;
    char last[8];
};

// Slides an 8-byte window over the text. Only the end of a large write can survive, so a 20-byte
// write starts at i = 12. The full size is returned because stdio takes a short count as a write
// error.
ssize_t keep_tail(void* cookie, const char* data, size_t size)
{
    auto* tail = static_cast<text_tail*>(cookie);
    for (size_t i = size > sizeof tail->last ? size - sizeof tail->last : 0; i < size; ++i) {
        std::memmove(tail->last, tail->last + 1, sizeof tail->last - 1);
        tail->last[sizeof tail->last - 1] = data[i];
    }
    tail->size += size;
    return ssize_t(size);
}

// The stream holds a pointer to `tail`, so `tail` must outlive it. Output is buffered, so the tail
// is complete only after fclose.
FILE* open_tail(text_tail& tail)
{
    tail = text_tail{};
    return fopencookie(&tail, "w", cookie_io_functions_t{nullptr, keep_tail, nullptr, nullptr});
}

// `text` may be at most 8 bytes long, the size of the window. For the 6 bytes of "Done!\n" the
// comparison starts at last + 2.
bool ends_with(const text_tail& tail, const char* text)
{
    const size_t n = std::strlen(text);
    return tail.size >= n && std::memcmp(tail.last + sizeof tail.last - n, text, n) == 0;
}

// The images of one run: only enough of each to tell a whole PNG.
struct image_tally {
    unsigned opened;
    unsigned closed;
    unsigned cut;  // closed without the signature first and IEND last
};

// One per open image, allocated in open_image and freed in close_image. It points back to the
// tally of its run.
struct image_tail {
    image_tally* tally;
    uint64_t size;
    unsigned char first[8];
    unsigned char last[12];
};

const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The IEND chunk carries no data, so its length, type and checksum are the same 12 bytes in every
// PNG.
const unsigned char png_end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// A failed allocation returns null before anything is counted, so the opened and closed counts
// still match.
void* open_image(void* context, const char*)
{
    auto* image = static_cast<image_tail*>(std::calloc(1, sizeof(image_tail)));
    if (image == nullptr)
        return nullptr;
    image->tally = static_cast<image_tally*>(context);
    ++image->tally->opened;
    return image;
}

bool write_image(void* handle, const unsigned char* data, size_t size)
{
    auto* image = static_cast<image_tail*>(handle);
    // The signature may arrive split over several writes. With 5 bytes already seen, the next
    // write fills first[5] to first[7] and the rest is passed over. This relies on `size` still
    // holding the total before this write.
    for (size_t i = 0; i < size; ++i) {
        const uint64_t at = image->size + i;
        if (at < sizeof image->first)
            image->first[at] = data[i];
    }
    for (size_t i = size > sizeof image->last ? size - sizeof image->last : 0; i < size; ++i) {
        std::memmove(image->last, image->last + 1, sizeof image->last - 1);
        image->last[sizeof image->last - 1] = data[i];
    }
    image->size += size;
    return true;
}

void flush_image(void*) {}

bool close_image(void* handle)
{
    auto* image = static_cast<image_tail*>(handle);
    // Requiring 20 bytes keeps the signature and the end chunk from overlapping in a very short
    // file.
    const bool whole = image->size >= sizeof image->first + sizeof image->last &&
                       std::memcmp(image->first, png_signature, sizeof png_signature) == 0 &&
                       std::memcmp(image->last, png_end, sizeof png_end) == 0;
    // A cut image still counts as closed, so a truncated file and a leaked handle are reported as
    // different failures.
    ++image->tally->closed;
    if (!whole)
        ++image->tally->cut;
    std::free(image);
    return true;
}

[[noreturn]] void broken(const char* what, int status)
{
    std::fprintf(stderr, "run_fuzzer: %s (status %d)\n", what, status);
    std::abort();
}

// ---- The round trip, through files in a folder of this process's own.

constexpr unsigned most_round_trip_images = 8;

// Wraps the real file callbacks to count opens. Handles come straight from the wrapped `open`, so
// write, flush and close can be used unwrapped.
struct counted_files {
    image_files files;
    unsigned opened;
};

// Files on disk, but no more than a few: a container that writes many is
// not worth the disk for a round trip.
void* open_counted(void* context, const char* name)
{
    auto* counted = static_cast<counted_files*>(context);
    // Refused opens are counted too: the ninth call returns null and the count still becomes 9.
    if (++counted->opened > most_round_trip_images)
        return nullptr;
    return counted->files.open(counted->files.context, name);
}

// Made on the first call and reused for the life of the process. The process id keeps fuzzers
// running side by side apart, and a folder left over under the same id is accepted. The rmdir at
// exit works only on an empty folder, and it does not run after an abort.
const char* scratch_folder()
{
    static char folder[64];
    if (folder[0] == '\0') {
        std::snprintf(folder, sizeof folder, "/dev/shm/mirabon-fuzz-%d", int(getpid()));
        if (mkdir(folder, 0700) != 0 && errno != EEXIST)
            broken("cannot make the round trip's folder", -1);
        std::atexit([] { rmdir(folder); });
    }
    return folder;
}

// Removes plain files only and does not descend into folders. Names starting with a dot are
// skipped, which covers "." and "..".
void empty_folder(const char* folder)
{
    DIR* dir = opendir(folder);
    if (dir == nullptr)
        return;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char path[512];
        std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        unlink(path);
    }
    closedir(dir);
}

// Swaps the first and the last pixel of an image written: both are colours
// its frame shows, so the pack must take it.
bool change_first_image(const char* folder)
{
    char path[512];
    DIR* dir = opendir(folder);
    bool found = false;
    while (dir != nullptr && !found) {
        // Takes the first PNG in directory order, which need not be name order.
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const size_t n = std::strlen(entry->d_name);
        if (n > 4 && std::strcmp(entry->d_name + n - 4, ".png") == 0) {
            std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
            found = true;
        }
    }
    if (dir != nullptr)
        closedir(dir);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!found || !png_image_begin_read_from_file(&image, path))
        return false;
    image.format = PNG_FORMAT_RGBA;
    const size_t bytes = PNG_IMAGE_SIZE(image);
    auto* pixels = static_cast<unsigned char*>(std::malloc(bytes));
    bool ok = pixels != nullptr && png_image_finish_read(&image, nullptr, pixels, 0, nullptr);
    // Two RGBA pixels take 8 bytes. A one-pixel image has nothing to swap, so it is left as it is
    // and still counts as a success.
    if (ok && bytes >= 8) {
        unsigned char first[4];
        std::memcpy(first, pixels, 4);
        std::memcpy(pixels, pixels + bytes - 4, 4);
        std::memcpy(pixels + bytes - 4, first, 4);
        ok = png_image_write_to_file(&image, path, 0, pixels, 0, nullptr) != 0;
    }
    png_image_free(&image);
    std::free(pixels);
    return ok;
}

// Only the last step can report a breakage. If the first conversion, the edit or the pack does not
// succeed, the trip ends quietly, but a container that was packed must convert.
void round_trip(const uint8_t* data, size_t size, const fuzz_choice& choice)
{
    const char* folder = scratch_folder();
    empty_folder(folder);
    char input[128];
    char output[128];
    std::snprintf(input, sizeof input, "%s/%s", folder, choice.input_path);
    std::snprintf(output, sizeof output, "%s/packed%s", folder, std::strrchr(choice.input_path, '.'));
    FILE* file = std::fopen(input, "wb");
    // The file is closed before the conversion opens it by name, so no bytes are still waiting in
    // a buffer.
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        broken("cannot write the round trip's input", -1);
    FILE* null = std::fopen("/dev/null", "w");
    counted_files counted{stdio_image_files(), 0};
    const image_files files{&counted, open_counted, counted.files.write, counted.files.flush, counted.files.close};
    if (run_conversion(run_request{input, nullptr, null, null, files, 1, choice.budget}) == 0 && counted.opened > 0 &&
        change_first_image(folder) &&
        run_pack(pack_request{input, output, nullptr, false, true, false, choice.jobs, null, null}) == 0) {
        // The packed container converts into memory sinks, and only its status is checked.
        image_tally tally{};
        const image_files none{&tally, open_image, write_image, flush_image, close_image};
        if (run_conversion(run_request{output, nullptr, null, null, none, choice.jobs, choice.budget}) != 0)
            broken("a packed container does not convert", 1);
    }
    std::fclose(null);
    empty_folder(folder);
}

// ---- The library's random access, on the same bytes.

// Renders no image larger than this: a tiny stream may stand for a huge
// texture, and the point is the reading, not the memory.
constexpr uint64_t most_rendered_pixels = 256 * 256;
// Size of the array on the stack. A set may hold more changes than this, so the loop below is
// bound by both the count and this limit.
constexpr size_t most_changes = 64;

// Opens the bytes through the library, lists every set's changes and
// renders each as pixels and as PNG bytes. Whatever the bytes, only
// statuses come back; after a conversion that succeeded every one of them
// must succeed too.
void random_access(const uint8_t* data, size_t size, int version, bool converted)
{
    mirabon_container* c = mirabon_create();
    if (c == nullptr)
        return;
    mirabon_container_info info{};
    info.size = sizeof info;
    const bool opened = mirabon_open_memory(c, data, size, version) == MIRABON_OK &&
                        mirabon_get_info(c, &info) == MIRABON_OK;
    if (converted && !opened)
        broken("a container that converts does not open in the library", 0);
    for (int set = 0; opened && set < info.set_count && set < 64; ++set) {
        mirabon_change changes[most_changes];
        size_t count = 0;
        const mirabon_status listed = mirabon_get_changes(c, set, changes, most_changes, &count);
        if (converted && listed != MIRABON_OK)
            broken("a set of a container that converts does not list", 0);
        for (size_t k = 0; listed == MIRABON_OK && k < count && k < most_changes; ++k) {
            mirabon_texture_info texture{};
            texture.size = sizeof texture;
            // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and slip
            // under the limit.
            if (changes[k].texture < 0 || mirabon_get_texture_info(c, changes[k].texture, &texture) != MIRABON_OK ||
                uint64_t(texture.width) * texture.height > most_rendered_pixels)
                continue;
            const size_t bytes = size_t(texture.width) * texture.height * 4;
            // The extra byte keeps an image of zero area from asking malloc for 0 bytes, which may
            // return null.
            auto* rgba = static_cast<unsigned char*>(std::malloc(bytes + 1));
            unsigned char* png = nullptr;
            size_t png_size = 0;
            const bool rendered = rgba != nullptr && mirabon_render_rgba(c, set, k, rgba, bytes) == MIRABON_OK;
            const bool encoded = mirabon_encode_png(c, set, k, &png, &png_size) == MIRABON_OK;
            // Images with a zero side are exempt, even after a successful conversion.
            if (converted && texture.width != 0 && texture.height != 0 && (!rendered || !encoded))
                broken("an image of a container that converts does not render", 0);
            std::free(rgba);
            mirabon_free(png);
        }
    }
    mirabon_destroy(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The container starts at data + 1, and every later use of the input skips this byte as well.
    const fuzz_choice choice = choose_from_byte(data[0]);
    FILE* input = open_memory_stream(data + 1, size - 1);
    if (input == nullptr)
        broken("cannot open the input as a memory stream", -1);

    text_tail out_tail;
    text_tail err_tail;
    FILE* out = open_tail(out_tail);
    FILE* err = open_tail(err_tail);
    if (out == nullptr || err == nullptr)
        broken("cannot open the text streams", -1);
    image_tally tally{};
    const image_files files{&tally, open_image, write_image, flush_image, close_image};

    const int status = run_conversion(run_request{choice.input_path, input, out, err, files, choice.jobs, choice.budget});

    // Closing flushes the last buffered text into the tails, so this has to come before the checks
    // that read them.
    std::fclose(input);
    std::fclose(out);
    std::fclose(err);
    if (status != 0 && status != 1)
        broken("the run returned neither 0 nor 1", status);
    if (tally.opened != tally.closed)
        broken("an image was opened and never closed", status);
    // Success means an empty error stream, "Done!" as the last line and every closed image whole.
    // A failed run may leave cut images, but it must print a message.
    if (status == 0 && (err_tail.size != 0 || !ends_with(out_tail, "Done!\n") || tally.cut != 0))
        broken("a run that succeeded printed a message, did not end with Done!, or cut an image", status);
    if (status == 1 && err_tail.size == 0)
        broken("a run that failed printed no message", status);
    // The last character of the path is the version digit, so a path ending in "gfo3" gives '3' -
    // '0' = 3.
    random_access(data + 1, size - 1, choice.input_path[std::strlen(choice.input_path) - 1] - '0', status == 0);
    if (choice.round_trip && status == 0)
        round_trip(data + 1, size - 1, choice);
    return 0;
}
