// extract of a tree: the walk, a stem for each container below WORK, the
// batch extract as for any list of inputs, and the manifest of what it wrote.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/messages.h"
#include "container/container.h"
#include "kit/output.h"
#include "tree/manifest.h"
#include "tree/tree.h"

namespace {

// Owns its array and the path in each entry until fresh_manifest hands them to a manifest
// container or release_records frees them.
struct file_records {
    manifest_file* files;
    size_t count;
    size_t room;
    bool failed;  // a record could not be had
};

// One per input, at the same index as found.paths, the inputs and the stems, so the number the
// batch passes leads straight to it. The notes fill it and fresh_manifest reads it once the batch
// has returned.
struct input_record {
    file_records images;
    file_records palettes;
    // Kept apart from `hashed`, so a container that came out but could not be digested is told
    // from one that failed: only the first sets `lacking`.
    bool converted;
    bool hashed;
    uint64_t size;
    unsigned char sha256[sha256_size];
};

struct tree_extract {
    const char* work;
    // What is cut off an output name to leave the path the manifest keeps: for "work" it is 5, so
    // "work/a/x.png" is recorded as "a/x.png".
    size_t work_length;  // with its slash
    char** inputs;
    input_record* records;
};

bool ends_with(const char* text, const char* end)
{
    const size_t a = std::strlen(text);
    const size_t b = std::strlen(end);
    return a >= b && std::strcmp(text + a - b, end) == 0;
}

// Adds one output file to the record of its input; a null digest means the file was kept, not
// written. A failure is only flagged in the list: the extraction goes on, and fresh_manifest later
// leaves the whole container out. No other input's record is touched.
void note_file(void* context, int input, const char* name, const unsigned char* digest)
{
    auto& t = *static_cast<tree_extract*>(context);
    input_record& r = t.records[input];
    file_records& list = ends_with(name, ".png") ? r.images : r.palettes;
    // Room goes 0, 16, 32, 64. A realloc that fails leaves the old array alive and owned by the
    // list, so `files` and `room` change only once it has succeeded.
    if (list.count == list.room) {
        const size_t room = list.room == 0 ? 16 : list.room * 2;
        auto* grown = static_cast<manifest_file*>(std::realloc(list.files, room * sizeof(manifest_file)));
        if (grown == nullptr) {
            list.failed = true;
            return;
        }
        list.files = grown;
        list.room = room;
    }
    manifest_file& f = list.files[list.count];
    // The slot comes uninitialised from realloc. It is counted only at the end, so after a failure
    // it stays outside `count` and the next file fills it again.
    f = manifest_file{};
    struct stat info {};
    uint64_t size = 0;
    // A file kept by --no-clobber is recorded as it is.
    const bool ok = stat(name, &info) == 0 && std::strlen(name) > t.work_length &&
                    (digest != nullptr ? (std::memcpy(f.sha256, digest, sha256_size), true)
                                       : sha256_of_file(name, f.sha256, size));
    // A file gone, a name with nothing after WORK, a failed digest and a failed strdup all end as
    // a null path, so the one test below covers them.
    f.path = ok ? strdup(name + t.work_length) : nullptr;
    if (f.path == nullptr) {
        list.failed = true;
        return;
    }
    f.size = uint64_t(info.st_size);
    // Nanoseconds in one number: 12 s and 5 ns give 12000000005. The cast comes before the
    // multiplication so the product is worked out in 64 bits. Pack compares with this exact value,
    // by the same formula.
    f.mtime_ns = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    f.kept = digest == nullptr;
    ++list.count;
}

void note_input(void* context, int input, bool converted)
{
    auto& t = *static_cast<tree_extract*>(context);
    input_record& r = t.records[input];
    r.converted = converted;
    // An input that failed is not read again for a digest: its record is dropped whatever the
    // digest would be.
    r.hashed = converted && sha256_of_file(t.inputs[input], r.sha256, r.size);
}

void release_records(file_records& list)
{
    for (size_t i = 0; i < list.count; ++i)
        std::free(list.files[i].path);
    std::free(list.files);
    list = file_records{};
}

// A file --no-clobber kept is what it was at the last extraction, not now:
// its old record stays, so an edit made since is still seen.
void keep_old_records(manifest_file* files, size_t count, const manifest_file* old, size_t old_count)
{
    for (size_t i = 0; i < count; ++i) {
        // The test of `kept` sits in the loop condition, so a file written this time skips the
        // search. A kept file that `old` does not know keeps the values note_file took from it
        // now.
        for (size_t k = 0; files[i].kept && k < old_count; ++k) {
            if (std::strcmp(files[i].path, old[k].path) != 0)
                continue;
            files[i].size = old[k].size;
            files[i].mtime_ns = old[k].mtime_ns;
            std::memcpy(files[i].sha256, old[k].sha256, sha256_size);
        }
    }
}

// The containers that came out whole, as records; those that did not are
// dropped from `old`, since their images may be half new.
bool fresh_manifest(const tree_extract& t, const path_list& found, manifest& old, manifest& fresh, bool& lacking)
{
    fresh = manifest{};
    // One more than needed, so that an empty tree does not ask calloc for zero bytes: it may
    // answer that with null, which would be taken for a lack of memory.
    fresh.containers = static_cast<manifest_container*>(std::calloc(found.count + 1, sizeof(manifest_container)));
    if (fresh.containers == nullptr)
        return false;
    // Marked while `old` is searched, released after: a released record
    // has no path to search by.
    auto* drop = static_cast<bool*>(std::calloc(old.count + 1, sizeof(bool)));
    if (drop == nullptr)
        return false;
    bool ok = true;
    for (size_t i = 0; ok && i < found.count; ++i) {
        input_record& r = t.records[i];
        const bool whole = r.converted && r.hashed && !r.images.failed && !r.palettes.failed;
        lacking = lacking || (r.converted && !whole);
        const manifest_container* before = find_manifest_container(old, found.paths[i]);
        if (!whole) {
            if (before != nullptr)
                drop[before - old.containers] = true;
            continue;
        }
        // Counted only once its path is had, so the entries within fresh.count have one. The rest
        // of the slot is zero from calloc.
        manifest_container& c = fresh.containers[fresh.count];
        c.path = strdup(found.paths[i]);
        ok = c.path != nullptr;
        if (!ok)
            break;
        ++fresh.count;
        c.size = r.size;
        std::memcpy(c.sha256, r.sha256, sha256_size);
        // The value that stands unless version_from_name puts another in its place.
        c.version = 3;
        version_from_name(found.paths[i], c.version);
        c.images = r.images.files;
        c.image_count = r.images.count;
        c.palettes = r.palettes.files;
        c.palette_count = r.palettes.count;
        if (before != nullptr) {
            keep_old_records(c.images, c.image_count, before->images, before->image_count);
            keep_old_records(c.palettes, c.palette_count, before->palettes, before->palette_count);
        }
        // The arrays now belong to `c`. Without this reset extract_tree would free them a second
        // time through release_records.
        r.images = file_records{};
        r.palettes = file_records{};
    }
    // Closes the gaps in place and keeps the order: with the second of three dropped, the third
    // moves to slot 1 and the count becomes 2. Slot 2 still holds the pointers that moved, so the
    // count must be cut before anything releases `old`.
    size_t kept = 0;
    for (size_t i = 0; i < old.count; ++i) {
        if (drop[i])
            release_manifest_container(old.containers[i]);
        else
            old.containers[kept++] = old.containers[i];
    }
    old.count = kept;
    std::free(drop);
    return ok;
}

int finish_manifest(const tree_extract& t, const path_list& found, manifest& old, const char* path, FILE* err)
{
    manifest fresh{};
    bool lacking = false;
    bool ok = fresh_manifest(t, found, old, fresh, lacking);
    // Written after every image, so an image whose time is not before it
    // may have changed within the second it records.
    fresh.written = int64_t(std::time(nullptr));
    ok = ok && merge_manifest(old, fresh);
    // Done whether the merge worked or not; what gets written below is `old`, with the new records
    // merged in.
    release_manifest(fresh);
    if (!ok) {
        complain(err, path, "not enough memory to write it");
        return 1;
    }
    if (!write_manifest(path, old)) {
        complain(err, path, "cannot be written: %s", std::strerror(errno));
        return 1;
    }
    // Told only after the manifest is written, so the records that could be had are on disk even
    // though the run fails.
    if (lacking) {
        complain(err, path, "some converted containers could not be recorded (not enough memory, or a file gone)");
        return 1;
    }
    return 0;
}

// Each container's folder below WORK, made before any runner needs it.
bool make_folders(const char* work, const path_list& found, FILE* err)
{
    for (size_t i = 0; i < found.count; ++i) {
        const char* slash = std::strrchr(found.paths[i], '/');
        if (slash == nullptr)
            continue;
        const size_t length = size_t(slash - found.paths[i]);
        // The lengths are compared as well as the text: after "a/bc/x.gfo3", the folder of
        // "a/b/y.gfo3" agrees over its 3 characters but is another folder. Only the path before is
        // looked at, so a folder met again later just costs another make_folder.
        const char* before = i > 0 ? std::strrchr(found.paths[i - 1], '/') : nullptr;
        if (before != nullptr && size_t(before - found.paths[i - 1]) == length &&
            std::strncmp(found.paths[i - 1], found.paths[i], length) == 0)
            continue;  // the same folder as the one before
        char* relative = strndup(found.paths[i], size_t(slash - found.paths[i]));
        char* folder = relative != nullptr ? join_path(work, relative) : nullptr;
        const bool made = folder != nullptr && make_folder(folder);
        if (!made)
            complain(err, folder != nullptr ? folder : work, "cannot make the folder: %s", std::strerror(errno));
        std::free(relative);
        std::free(folder);
        if (!made)
            return false;
    }
    return true;
}

}  // namespace

int extract_tree(const char* game, const name_patterns& names, const extract_options& options, FILE* out, FILE* err)
{
    const char* work = options.folder;
    if (!make_folder(work)) {
        complain(err, work, "cannot make the folder: %s", std::strerror(errno));
        return 1;
    }
    char* manifest_path = join_path(work, manifest_name);
    manifest old{};
    char why[256];
    // A manifest that is missing is not refused, and the run goes on without old records. No
    // memory for its path is treated as refused, with `why` unset, hence the two messages below.
    const manifest_read read =
        manifest_path != nullptr ? read_manifest(manifest_path, old, why, sizeof why) : manifest_read::refused;
    if (read == manifest_read::refused) {
        if (manifest_path == nullptr)
            std::fputs("mirabon-kit: not enough memory\n", err);
        else
            complain(err, manifest_path, "%s; nothing extracted (move it away to begin a new one)", why);
        std::free(manifest_path);
        return 1;
    }
    path_list found{};
    bool skipped = false;
    int status = walk_tree(game, names, found, err, skipped) ? 0 : 1;
    // The batch counts its inputs as an int.
    if (status == 0 && found.count > size_t(INT_MAX)) {
        complain(err, game, "holds more containers than one extract takes (%d)", INT_MAX);
        status = 1;
    }
    tree_extract t{work, std::strlen(work), nullptr, nullptr};
    char** stems = nullptr;
    if (status == 0) {
        t.work_length += work[t.work_length - 1] == '/' ? 0 : 1;
        // Zeroed, so that if a name cannot be had halfway the entries not reached are null, which
        // the cleanup at the end can pass to free.
        t.inputs = static_cast<char**>(std::calloc(found.count + 1, sizeof(char*)));
        stems = static_cast<char**>(std::calloc(found.count + 1, sizeof(char*)));
        t.records = static_cast<input_record*>(std::calloc(found.count + 1, sizeof(input_record)));
        bool ok = t.inputs != nullptr && stems != nullptr && t.records != nullptr;
        for (size_t i = 0; ok && i < found.count; ++i)
            ok = (t.inputs[i] = join_path(game, found.paths[i])) != nullptr &&
                 (stems[i] = join_path(work, found.paths[i])) != nullptr;
        if (!ok)
            std::fputs("mirabon-kit: not enough memory for the tree's names\n", err);
        status = ok && make_folders(work, found, err) ? 0 : 1;
    }
    if (status == 0) {
        // A copy, since the caller's options are const. The stems and the notes point at locals of
        // this call, which outlive extract_inputs.
        extract_options tree_options = options;
        tree_options.stems = stems;
        tree_options.notes = extract_notes{&t, note_file, note_input};
        status = extract_inputs(t.inputs, int(found.count), tree_options, out, err);
        // Runs even when the batch failed: containers that came out whole are still recorded, and
        // the old records of the others are dropped.
        const int recorded = finish_manifest(t, found, old, manifest_path, err);
        status = status != 0 ? status : recorded;
        // A folder left out fails the run as a container that fails does.
        status = status != 0 || skipped ? 1 : 0;
    }
    // Reached from each outcome of the walk. A failed walk leaves `found` empty, and a tree
    // refused for its size leaves the three arrays null.
    for (size_t i = 0; i < found.count; ++i) {
        if (t.inputs != nullptr)
            std::free(t.inputs[i]);
        if (stems != nullptr)
            std::free(stems[i]);
        if (t.records != nullptr) {
            release_records(t.records[i].images);
            release_records(t.records[i].palettes);
        }
    }
    std::free(t.inputs);
    std::free(stems);
    std::free(t.records);
    release_paths(found);
    release_manifest(old);
    std::free(manifest_path);
    return status;
}
