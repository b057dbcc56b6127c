#include "pack/pack.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "common/byte_order.h"
#include "common/fault.h"
#include "common/input_file.h"
#include "common/memory.h"
#include "common/memory_stream.h"
#include "common/output_file.h"
#include "common/temporary_files.h"
#include "common/messages.h"
#include "common/output_names.h"
#include "container/container.h"
#include "pack/claims.h"
#include "pack/pack_texture.h"
#include "texture/render.h"

namespace {

// Where new records go when they outgrow their place: a chunk of their own,
// under a tag the reader skips.
constexpr char appended_tag[] = "GTXA";

struct pack_context {
    const pack_request* request;
    unsigned char* data;  // the whole input
    size_t size;
    container_input input;  // over `data`, for the reading done in order
    pack_image* images;     // every image a frame writes, in frame order
    size_t image_count;
    size_t image_room;
    pack_texture* textures;  // by texture index
    int64_t gtpa_body;
    // Of every image's name: from the whole input path, or from its file
    // name inside the images folder.
    char* image_stem;
};

void complain(const pack_context& c, const char* file, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void complain(const pack_context& c, const char* file, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    complain_v(c.request->err, file, format, args);
    va_end(args);
}

// The converter's words for a fault, each of its lines under the input's
// name, as the kit's other commands give them.
void complain_fault(const pack_context& c, const fault& f)
{
    char* text = fault_text(f, c.request->input_path);
    print_prefixed(c.request->err, c.request->input_path, text != nullptr ? text : "out of memory");
    std::free(text);
}

bool read_whole_input(pack_context& c)
{
    FILE* file = open_input_file(c.request->input_path);
    if (file == nullptr) {
        complain(c, c.request->input_path, "cannot be opened: %s", std::strerror(errno));
        return false;
    }
    struct stat info {};
    bool ok = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    c.size = ok ? size_t(info.st_size) : 0;
    c.data = ok ? static_cast<unsigned char*>(allocate_or_null(c.size)) : nullptr;
    ok = c.data != nullptr && std::fread(c.data, 1, c.size, file) == c.size;
    std::fclose(file);
    if (!ok)
        complain(c, c.request->input_path, "cannot be read whole");
    return ok;
}

bool add_image(pack_context& c, const frame_change& change)
{
    if (c.image_count == c.image_room) {
        const size_t room = c.image_room == 0 ? 64 : c.image_room * 2;
        auto* grown = static_cast<pack_image*>(allocate_or_null(uint64_t(room) * sizeof(pack_image)));
        if (grown == nullptr)
            return false;
        if (c.image_count != 0)
            std::memcpy(grown, c.images, c.image_count * sizeof(pack_image));
        std::free(c.images);
        c.images = grown;
        c.image_room = room;
    }
    pack_image& image = c.images[c.image_count];
    image = pack_image{};
    image.change = change;
    image.path = make_output_name(c.image_stem, change.set_index, change.frame);
    if (image.path == nullptr)
        return false;
    struct stat info {};
    image.present = stat(image.path, &info) == 0;
    ++c.image_count;
    return true;
}

// Every change of one set, each image read and checked as the converter
// does before it writes it.
fault walk_set(pack_context& c, int set_index, const texture_set& set)
{
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (next_image_change(set, set_index, at, change)) {
        image_request request{};
        const fault f = read_image_request(c.input, change, request);
        release_image_request(request);
        if (f)
            return f;
        if (!add_image(c, change))
            return make_fault(fault_kind::render, change.set_index, change.frame);
    }
    return {};
}

fault walk_container(pack_context& c)
{
    chunk_index chunks{};
    uint32_t set_count = 0;
    if (const fault f = read_container_head(c.input.stream, chunks, c.input.directory))
        return f;
    c.gtpa_body = chunks.gtpa_body;
    if (const fault f = read_set_count(c.input.stream, chunks.gtpa_body, set_count))
        return f;
    for (int32_t i = 0; i < int32_t(set_count); ++i) {
        texture_set set{};
        if (const fault f = read_set_record(c.input, chunks.gtpa_body, uint32_t(i), set))
            return f;
        const fault f = walk_set(c, i, set);
        release_texture_set(set);
        if (f)
            return f;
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
        while (*at >= '0' && *at <= '9' && at - start < 10)
            numbers[n] = numbers[n] * 10 + (*at++ - '0');
        if (at == start || *at != (n == 0 ? '_' : '.'))
            return false;
        ++at;
    }
    if (std::strcmp(at, "png") != 0 || numbers[0] > 0x7FFFFFFF || numbers[1] > 0xFFFF)
        return false;
    char again[64];
    format_output_name(again, sizeof again, "", int(numbers[0]), int(numbers[1]));
    set_index = int(numbers[0]);
    frame = int(numbers[1]);
    return std::strcmp(again, name + base_size) == 0;
}

bool frame_writes(const pack_context& c, int set_index, int frame)
{
    for (size_t i = 0; i < c.image_count; ++i)
        if (c.images[i].change.set_index == set_index && c.images[i].change.frame == frame)
            return true;
    return false;
}

// Images named for this input that no frame writes: a set or frame that
// does not exist, or a frame that shows nothing.
bool check_strays(const pack_context& c)
{
    const char* input = c.request->input_path;
    const char* slash = std::strrchr(input, '/');
    const char* base = slash != nullptr ? slash + 1 : input;
    char dir_beside[4096];
    std::snprintf(dir_beside, sizeof dir_beside, "%.*s", slash != nullptr ? int(slash - input) + 1 : 1,
                  slash != nullptr ? input : ".");
    const char* dir = c.request->images_dir != nullptr ? c.request->images_dir : dir_beside;
    DIR* folder = opendir(dir);
    if (folder == nullptr)
        return true;  // no folder, so no image in it
    bool ok = true;
    while (const dirent* entry = readdir(folder)) {
        int set_index = 0;
        int frame = 0;
        if (parse_image_name(entry->d_name, base, set_index, frame) && !frame_writes(c, set_index, frame)) {
            char path[4352];
            std::snprintf(path, sizeof path, "%s%s%s", dir, dir[std::strlen(dir) - 1] == '/' ? "" : "/", entry->d_name);
            complain(c, path, "no frame of %s writes this image", input);
            ok = false;
        }
    }
    closedir(folder);
    return ok;
}

// ---- The textures, side by side.

struct texture_jobs {
    pack_context* c;
    pack_image** order;  // present images, by texture, each texture's in frame order
    size_t count;
    std::atomic<size_t> next;  // index into `order` of the next texture's first image
};

void run_texture_jobs(texture_jobs& jobs)
{
    pack_context& c = *jobs.c;
    FILE* stream = open_memory_stream(c.data, c.size);
    if (stream == nullptr)
        return;
    container_input input = c.input;
    input.stream = stream;
    for (;;) {
        // Taking a texture is taking the run of its images.
        size_t first = jobs.next.load();
        size_t end = 0;
        do {
            if (first >= jobs.count) {
                std::fclose(stream);
                return;
            }
            end = first;
            while (end < jobs.count && jobs.order[end]->change.texture == jobs.order[first]->change.texture)
                ++end;
        } while (!jobs.next.compare_exchange_weak(first, end));
        const pack_texture_job job{&input, jobs.order + first, end - first, c.request->nearest};
        c.textures[jobs.order[first]->change.texture] = pack_one_texture(job);
    }
}

bool pack_textures(pack_context& c)
{
    auto** order = static_cast<pack_image**>(allocate_or_null(uint64_t(c.image_count) * sizeof(pack_image*)));
    c.textures = static_cast<pack_texture*>(
        allocate_or_null(uint64_t(c.input.directory.texture_count) * sizeof(pack_texture)));
    if (order == nullptr || c.textures == nullptr) {
        std::free(order);
        return false;
    }
    for (int t = 0; t < c.input.directory.texture_count; ++t)
        c.textures[t] = pack_texture{};
    size_t count = 0;
    for (size_t i = 0; i < c.image_count; ++i)
        if (c.images[i].present)
            order[count++] = &c.images[i];
    std::stable_sort(order, order + count,
                     [](const pack_image* a, const pack_image* b) { return a->change.texture < b->change.texture; });
    texture_jobs jobs{&c, order, count, {0}};
    const unsigned wanted = std::max(1u, c.request->jobs) - 1;
    std::thread* helpers = static_cast<std::thread*>(allocate_or_null(uint64_t(wanted) * sizeof(std::thread)));
    unsigned started = 0;
    try {
        for (; helpers != nullptr && started < wanted; ++started)
            new (&helpers[started]) std::thread(run_texture_jobs, std::ref(jobs));
    } catch (...) {
    }
    run_texture_jobs(jobs);
    for (unsigned i = 0; i < started; ++i) {
        helpers[i].join();
        helpers[i].~thread();
    }
    std::free(helpers);
    std::free(order);
    return jobs.next.load() >= count;
}

}  // namespace


namespace {

// ---- The new container.

struct placement {
    uint32_t record_at;  // where the texture's record is now
    uint64_t old_length;
    uint64_t new_length;
    bool appended;
};

uint64_t slot_field(const pack_context& c, int texture)
{
    return uint64_t(c.input.directory.body) + 4 + 4 * uint64_t(c.input.directory.palette_count + texture);
}

claims_input claims_of(const pack_context& c)
{
    return claims_input{c.data, c.size, c.input.format_version, c.input.directory, c.gtpa_body};
}

// Where each changed record goes: in place when it fits and no other
// structure reads its old bytes. False when a field the walk read is out
// of the file after all.
bool place_records(const pack_context& c, placement* places, uint64_t& appended_bytes)
{
    appended_bytes = 0;
    const claims_input in = claims_of(c);
    auto* queries = static_cast<claim_query*>(
        allocate_or_null(uint64_t(c.input.directory.texture_count) * sizeof(claim_query)));
    size_t count = 0;
    if (queries == nullptr)
        return false;
    for (int t = 0; t < c.input.directory.texture_count; ++t) {
        if (c.textures[t].stored == nullptr)
            continue;
        placement& p = places[t];
        p.record_at = 0;
        const bool listed = directory_slot(in, c.input.directory.palette_count + t, p.record_at);
        p.old_length = listed ? texture_record_length(in, p.record_at) : 0;
        if (p.old_length == 0 || p.record_at + p.old_length > c.size) {
            std::free(queries);
            return false;
        }
        p.new_length = record_header_length(c.input.format_version) + 20 + c.textures[t].stored_size;
        queries[count++] = claim_query{t, p.record_at, p.record_at + p.old_length, false, {}};
    }
    find_other_claims(in, queries, count);
    for (size_t q = 0; q < count; ++q) {
        placement& p = places[queries[q].texture];
        p.appended = p.new_length > p.old_length || queries[q].met;
        appended_bytes += p.appended ? p.new_length : 0;
    }
    std::free(queries);
    return true;
}

// The record as the reader reads it: the old header's size and format, the
// new lengths, the GFCP header and the stored texels.
void write_record(const pack_context& c, const pack_texture& tex, uint32_t old_at, unsigned char* out)
{
    const uint64_t header = record_header_length(c.input.format_version);
    std::memcpy(out, c.data + old_at, size_t(header) - 4);
    unsigned char* at = out + header - 4;
    write_u32_be(at, uint32_t(20 + tex.stored_size));
    std::memcpy(at + 4, "GFCP", 4);
    write_u32_le(at + 8, 1);
    write_u32_le(at + 12, 2);
    write_u32_le(at + 16, tex.expanded_size);
    write_u32_le(at + 20, uint32_t(tex.stored_size));
    std::memcpy(at + 24, tex.stored, tex.stored_size);
}

// Whether the chunks run exactly to the end of the file, so that one more
// is read after them.
bool chunks_end_at_end(const pack_context& c)
{
    uint64_t position = 0;
    while (position + 8 <= c.size) {
        const uint32_t length = read_u32_be(c.data + position + 4);
        if (length < 8)
            return false;
        position += length;
    }
    return position == c.size;
}

unsigned char* build_output(const pack_context& c, const placement* places, uint64_t appended_bytes,
                            uint64_t& size)
{
    size = c.size + (appended_bytes != 0 ? 8 + appended_bytes : 0);
    auto* out = static_cast<unsigned char*>(allocate_or_null(size));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, c.data, c.size);
    uint64_t next = c.size + 8;
    for (int t = 0; t < c.input.directory.texture_count; ++t) {
        const pack_texture& tex = c.textures[t];
        if (tex.stored == nullptr)
            continue;
        const placement& p = places[t];
        if (!p.appended) {
            std::memset(out + p.record_at, 0, p.old_length);
            write_record(c, tex, p.record_at, out + p.record_at);
            continue;
        }
        write_record(c, tex, p.record_at, out + next);
        const uint64_t field = slot_field(c, t);
        write_u32_be(out + field, uint32_t(next));
        next += p.new_length;
    }
    if (appended_bytes != 0) {
        std::memcpy(out + c.size, appended_tag, 4);
        // Its length fits: the whole output was checked to stay within u32 offsets.
        write_u32_be(out + c.size + 4, uint32_t(8 + appended_bytes));
    }
    return out;
}

// Beside the output under a temporary name, renamed into place when whole.
bool write_output(const pack_context& c, const unsigned char* bytes, uint64_t size)
{
    const char* output = c.request->output_path;
    output_file* file = open_output_file(output, output_mode::temporary);
    bool ok = file != nullptr;
    // In pieces, so that a signal is heard while a large output is written.
    for (uint64_t done = 0; ok && done < size && interruption() == 0;) {
        const size_t piece = size_t(std::min<uint64_t>(size - done, 1u << 30));
        ok = write_output_file(file, bytes + done, piece);
        done += piece;
    }
    // Interrupted before the rename: nothing is left, under either name.
    const bool interrupted = interruption() != 0;
    if (file != nullptr)
        ok = close_output_file(file, ok && !interrupted) == output_outcome::written;
    if (!ok) {
        if (interrupted)
            complain(c, output, "interrupted, not written");
        else
            complain(c, output, "cannot be written: %s", std::strerror(errno));
    }
    return ok;
}

}  // namespace

namespace {

// The output is read by its name's version, which must be the input's.
bool check_output_version(const pack_context& c)
{
    const pack_request& r = *c.request;
    int input_version = 3;
    int output_version = 3;
    version_from_name(r.input_path, input_version);
    const bool named = version_from_name(r.output_path, output_version);
    if (output_version == input_version)
        return true;
    complain(c, r.output_path, "%s makes it a version %d container, but %s is version %d; name it .gfo%d",
             named ? "its name" : "a name without .gfo2 or .gfo3", output_version, r.input_path, input_version,
             input_version);
    return false;
}

bool check_images_dir(const pack_context& c)
{
    const char* dir = c.request->images_dir;
    struct stat info {};
    if (dir == nullptr)
        return true;
    if (stat(dir, &info) != 0) {
        complain(c, dir, "cannot be opened as the images folder: %s", std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        complain(c, dir, "is not a folder (--images names the folder of the images)");
        return false;
    }
    return true;
}

bool check_paths(const pack_context& c)
{
    const pack_request& r = *c.request;
    struct stat in {};
    struct stat out {};
    const bool out_exists = stat(r.output_path, &out) == 0;
    if (std::strcmp(r.input_path, r.output_path) == 0 ||
        (out_exists && stat(r.input_path, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)) {
        complain(c, r.output_path, "is the input; the output must be another file");
        return false;
    }
    if (out_exists && !r.force) {
        complain(c, r.output_path, "exists already (--force replaces it)");
        return false;
    }
    return check_output_version(c) && check_images_dir(c);
}

// Not one image of the input where they were looked for: most likely the
// wrong folder, which must not pass for a pack without edits.
bool check_some_present(const pack_context& c)
{
    for (size_t i = 0; i < c.image_count; ++i)
        if (c.images[i].present)
            return true;
    if (c.image_count == 0)
        return true;
    complain(c, c.request->input_path, "none of its %zu image%s found; looked for %s%s", c.image_count,
             plural(c.image_count), c.images[0].path, c.image_count == 1 ? "" : " and the like");
    return false;
}

// Every image that failed, in frame order.
bool report_images(const pack_context& c)
{
    bool ok = true;
    for (size_t i = 0; i < c.image_count; ++i) {
        if (c.images[i].failed) {
            const char* message = c.images[i].message;
            complain(c, c.images[i].path, "%s", message != nullptr ? message : "out of memory");
            ok = false;
        }
    }
    return ok;
}

// One line per changed texture, then the summary.
void report_changes(const pack_context& c, const placement* places)
{
    unsigned changed = 0;
    unsigned moved = 0;
    for (int t = 0; t < c.input.directory.texture_count; ++t) {
        const pack_texture& tex = c.textures[t];
        if (tex.stored == nullptr)
            continue;
        ++changed;
        moved += places[t].appended ? 1 : 0;
        // The stored texels alone, as in the new size: neither record header nor GFCP header.
        const uint64_t were = places[t].old_length - record_header_length(c.input.format_version) - 20;
        std::fprintf(c.request->out, "texture %d: %u image%s changed, %zu stored bytes (were %llu), %s\n", t,
                     tex.changed_images, plural(tex.changed_images), tex.stored_size,
                     static_cast<unsigned long long>(were), places[t].appended ? "appended" : "in place");
    }
    if (changed == 0)
        std::fprintf(c.request->out, "%s: no image changed, a copy of %s\n", c.request->output_path,
                     c.request->input_path);
    else
        std::fprintf(c.request->out, "%s: %u texture%s changed, %u appended\n", c.request->output_path, changed,
                     plural(changed), moved);
}

bool write_new_container(pack_context& c)
{
    auto* places = static_cast<placement*>(
        allocate_or_null(uint64_t(c.input.directory.texture_count) * sizeof(placement)));
    uint64_t appended = 0;
    bool ok = places != nullptr && place_records(c, places, appended);
    if (!ok) {
        complain(c, c.request->input_path, "not enough memory to pack it");
    } else if (appended != 0 && (!chunks_end_at_end(c) || c.size + 8 + appended > 0xFFFFFFFFu)) {
        complain(c, c.request->input_path, "the changed textures do not fit in their places, and no chunk can be "
                                           "added after the last one");
        ok = false;
    }
    // A dry run stops short of the bytes: every decision is made by now.
    if (ok && !c.request->dry_run) {
        uint64_t size = 0;
        unsigned char* bytes = build_output(c, places, appended, size);
        if (bytes == nullptr)
            complain(c, c.request->input_path, "not enough memory to pack it");
        ok = bytes != nullptr && write_output(c, bytes, size);
        std::free(bytes);
    }
    if (ok)
        report_changes(c, places);
    std::free(places);
    return ok;
}

void release_context(pack_context& c)
{
    for (size_t i = 0; i < c.image_count; ++i) {
        std::free(c.images[i].path);
        std::free(c.images[i].message);
    }
    std::free(c.images);
    for (int t = 0; c.textures != nullptr && t < c.input.directory.texture_count; ++t)
        std::free(c.textures[t].stored);
    std::free(c.textures);
    std::free(c.image_stem);
    if (c.input.stream != nullptr)
        std::fclose(c.input.stream);
    std::free(c.data);
}

bool pack(pack_context& c)
{
    if (!check_paths(c) || !read_whole_input(c))
        return false;
    c.input = container_input{c.request->input_path, open_memory_stream(c.data, c.size), 3, {}};
    version_from_name(c.request->input_path, c.input.format_version);
    if (c.input.stream == nullptr) {
        complain(c, c.request->input_path, "cannot be read whole");
        return false;
    }
    c.image_stem = output_stem(c.request->input_path, c.request->images_dir);
    if (c.image_stem == nullptr) {
        complain(c, c.request->input_path, "not enough memory to pack it");
        return false;
    }
    if (const fault f = walk_container(c)) {
        complain_fault(c, f);
        return false;
    }
    if (!check_strays(c) || !check_some_present(c))
        return false;
    if (!pack_textures(c)) {
        complain(c, c.request->input_path, "not enough memory to pack it");
        return false;
    }
    return report_images(c) && write_new_container(c);
}

}  // namespace

int run_pack(const pack_request& request)
{
    pack_context c{};
    c.request = &request;
    bool ok = pack(c);
    release_context(c);
    // Its lines are what a pack says: lost, they fail it as any command.
    ok = flush_lines(request.out, request.err) && ok;
    return ok ? 0 : 1;
}
