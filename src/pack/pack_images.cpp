/*
 * Lists the images an input's frames write, notes which of them exist on disk, and finds files
 * named like such images that belong to no frame. The walk goes set by set and change by change,
 * reading each image's request so that a bad record ends the pack before anything is edited. The
 * resulting list is what the stray check compares folder entries with, so it must be filled first.
 * It owns its paths and messages, and the caller releases it after a fault too, since the images
 * gathered until then stay in it.
 */
#include "pack/pack_images.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/input_file.h"
#include "common/memory.h"
#include "common/messages.h"
#include "common/output_names.h"
#include "container/container.h"
#include "container/timeline.h"
#include "texture/render.h"

namespace {

bool add_image(pack_images& all, const char* stem, const frame_change& change, size_t index)
{
    if (all.count == all.room) {
        // Room goes 64, 128, 256 and so on. The old array is freed after the copy, so a failed
        // allocation leaves the list whole for its release.
        const size_t room = all.room == 0 ? 64 : all.room * 2;
        auto* grown = static_cast<pack_image*>(allocate_or_null(uint64_t(room) * sizeof(pack_image)));
        if (grown == nullptr)
            return false;
        if (all.count != 0)
            std::memcpy(grown, all.images, all.count * sizeof(pack_image));
        std::free(all.images);
        all.images = grown;
        all.room = room;
    }
    pack_image& image = all.images[all.count];
    image = pack_image{};
    image.change = change;
    image.change_index = index;
    image.path = make_output_name(stem, change.set_index, change.frame);
    // The count has not risen yet, so a record without a path never becomes part of the list.
    if (image.path == nullptr)
        return false;
    struct stat info {};
    image.present = stat(image.path, &info) == 0;
    ++all.count;
    return true;
}

fault walk_set(const container_input& input, const char* stem, int set_index, const texture_set& set,
               pack_images& all)
{
    timeline_cursor at = start_timeline();
    frame_change change{};
    // The index also counts changes that show no texture, because the edit calls address a change
    // by its place in the set: textures 5, -1, 7 give images at 0 and 2.
    for (size_t index = 0; next_change(set, set_index, at, change); ++index) {
        if (change.texture == -1)
            continue;
        image_request request{};
        const fault f = read_image_request(input, change, request);
        // The read serves as a check alone. The request may hold memory on either outcome, so it
        // is released before the fault is looked at.
        release_image_request(request);
        if (f)
            return f;
        if (!add_image(all, stem, change, index))
            return make_fault(fault_kind::render, change.set_index, change.frame);
    }
    return {};
}

// A file name the converter would give an image of this input: the set and
// frame it names, or false.
bool parse_image_name(const char* name, const char* base, int& set_index, int& frame)
{
    const size_t base_size = std::strlen(base);
    if (std::strncmp(name, base, base_size) != 0 || name[base_size] != '_')
        return false;
    const char* at = name + base_size + 1;
    long numbers[2] = {0, 0};
    for (int n = 0; n < 2; ++n) {
        const char* start = at;
        // Ten digits at most are taken; an eleventh then fails the separator test below.
        while (*at >= '0' && *at <= '9' && at - start < 10)
            numbers[n] = numbers[n] * 10 + (*at++ - '0');
        if (at == start || *at != (n == 0 ? '_' : '.'))
            return false;
        ++at;
    }
    // The ranges are tested before the numbers are narrowed to int: a set up to 2147483647, a
    // frame up to 65535.
    if (std::strcmp(at, "png") != 0 || numbers[0] > 0x7FFFFFFF || numbers[1] > 0xFFFF)
        return false;
    char again[64];
    format_output_name(again, sizeof again, "", int(numbers[0]), int(numbers[1]));
    set_index = int(numbers[0]);
    frame = int(numbers[1]);
    // The numbers are formatted again and compared with the name's tail, so a spelling the
    // converter would not produce, such as one with extra zeros, is not taken for an image.
    return std::strcmp(again, name + base_size) == 0;
}

bool frame_writes(const pack_images& all, int set_index, int frame)
{
    for (size_t i = 0; i < all.count; ++i)
        if (all.images[i].change.set_index == set_index && all.images[i].change.frame == frame)
            return true;
    return false;
}

}  // namespace

fault find_pack_images(container_input& input, const char* stem, pack_images& all)
{
    chunk_index chunks{};
    uint32_t set_count = 0;
    if (const fault f = read_container_head(input.stream, chunks, input.directory))
        return f;
    if (const fault f = read_set_count(input.stream, chunks.gtpa_body, set_count))
        return f;
    // The signed count follows the converter: a stored 0x80000001 turns negative and no set is
    // read.
    for (int32_t i = 0; i < int32_t(set_count); ++i) {
        texture_set set{};
        if (const fault f = read_set_record(input, chunks.gtpa_body, uint32_t(i), set))
            return f;
        const fault f = walk_set(input, stem, i, set, all);
        // Released before the fault is returned, so a failed walk does not leak the set.
        release_texture_set(set);
        if (f)
            return f;
    }
    return {};
}

void release_pack_images(pack_images& all)
{
    for (size_t i = 0; i < all.count; ++i) {
        std::free(all.images[i].path);
        std::free(all.images[i].message);
    }
    std::free(all.images);
    // Emptying the list makes a second release harmless.
    all = pack_images{};
}

bool check_strays(const char* input, const char* images_dir, const pack_images& all, FILE* err)
{
    const char* slash = std::strrchr(input, '/');
    const char* base = slash != nullptr ? slash + 1 : input;
    char dir_beside[4096];
    // The slash is kept, so "d/a.gfo3" gives "d/" and "/a.gfo3" gives "/"; a name without a slash
    // gives ".".
    std::snprintf(dir_beside, sizeof dir_beside, "%.*s", slash != nullptr ? int(slash - input) + 1 : 1,
                  slash != nullptr ? input : ".");
    const char* dir = images_dir != nullptr ? images_dir : dir_beside;
    DIR* folder = opendir(dir);
    if (folder == nullptr)
        return true;  // no folder, so no image in it
    bool ok = true;
    while (const dirent* entry = readdir(folder)) {
        int set_index = 0;
        int frame = 0;
        if (parse_image_name(entry->d_name, base, set_index, frame) && !frame_writes(all, set_index, frame)) {
            char path[4352];
            std::snprintf(path, sizeof path, "%s%s%s", dir, dir[std::strlen(dir) - 1] == '/' ? "" : "/", entry->d_name);
            complain(err, path, "no frame of %s writes this image", input);
            // The loop goes on, so that one run names all the strays.
            ok = false;
        }
    }
    closedir(folder);
    return ok;
}

void fail_image(pack_image& image, const char* format, ...)
{
    va_list args;
    va_list again;
    va_start(args, format);
    // The first vsnprintf, which measures the length, uses up its argument list; the second needs
    // a copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    auto* text = length >= 0 ? static_cast<char*>(allocate_or_null(uint64_t(length) + 1)) : nullptr;
    if (text != nullptr)
        std::vsnprintf(text, size_t(length) + 1, format, again);
    va_end(again);
    va_end(args);
    // The old message is freed after the new one is formatted, so the arguments may point into it.
    // The image counts as failed even when no memory was had for the text.
    std::free(image.message);
    image.message = text;
    image.failed = true;
}

bool read_whole(const char* path, FILE* err, unsigned char*& data, size_t& size, bool quiet)
{
    data = nullptr;
    size = 0;
    FILE* file = open_input_file(path);
    if (file == nullptr) {
        if (!quiet)
            complain(err, path, "cannot be opened: %s", std::strerror(errno));
        return false;
    }
    struct stat info {};
    // Asked of the open file, not the path, so type and size belong to what is read. A folder or
    // pipe is refused here.
    bool ok = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    size = ok ? size_t(info.st_size) : 0;
    data = ok ? static_cast<unsigned char*>(allocate_or_null(size)) : nullptr;
    // A file that shrank since its size was taken gives a short read and fails.
    ok = data != nullptr && std::fread(data, 1, size, file) == size;
    std::fclose(file);
    if (!ok) {
        std::free(data);
        data = nullptr;
        if (!quiet)
            complain(err, path, "cannot be read whole");
    }
    return ok;
}
