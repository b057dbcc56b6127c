/*
 * Refuses a pack whose paths or folders cannot be right, before costly work starts, and later one
 * for which no image was found. The path check runs from the files' identity through the output's
 * existence to versions and folders, stopping at the first failure, so one message is given. The
 * check for present images needs the list that the walk over the input fills, so it comes after
 * that walk.
 */
#include "pack/pack_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/messages.h"
#include "container/container.h"

namespace {

// The output is read by its name's version, which must be the input's.
bool check_output_version(const pack_request& r)
{
    // Both start at 3, the version a name with neither ending stands for. Packing a.gfo2 into
    // b.bin is thus refused as 2 against 3, while a.gfo3 into b.bin passes.
    int input_version = 3;
    int output_version = 3;
    version_from_name(r.input_path, input_version);
    const bool named = version_from_name(r.output_path, output_version);
    if (output_version == input_version)
        return true;
    complain(r.err, r.output_path, "%s makes it a version %d container, but %s is version %d; name it .gfo%d",
             named ? "its name" : "a name without .gfo2 or .gfo3", output_version, r.input_path, input_version,
             input_version);
    return false;
}

bool check_folder(const pack_request& r, const char* dir, const char* what, const char* option)
{
    struct stat info {};
    // A null folder means the option was not given, so there is nothing to check.
    if (dir == nullptr)
        return true;
    if (stat(dir, &info) != 0) {
        complain(r.err, dir, "cannot be opened as the %s folder: %s", what, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        complain(r.err, dir, "is not a folder (%s names the folder of the %s)", option, what);
        return false;
    }
    return true;
}

}  // namespace

bool check_paths(const pack_request& r)
{
    struct stat in {};
    struct stat out {};
    const bool out_exists = stat(r.output_path, &out) == 0;
    // Equal names are caught even when neither file exists; device and inode catch the same file
    // under another spelling or through a link. This stands before the test of force, so force
    // cannot replace the input.
    if (std::strcmp(r.input_path, r.output_path) == 0 ||
        (out_exists && stat(r.input_path, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)) {
        complain(r.err, r.output_path, "is the input; the output must be another file");
        return false;
    }
    if (out_exists && !r.force) {
        complain(r.err, r.output_path, "exists already (--force replaces it)");
        return false;
    }
    return check_output_version(r) && check_folder(r, r.images_dir, "images", "--images") &&
           check_folder(r, r.palettes_dir, "palettes", "--palettes");
}

// Not one image of the input where they were looked for: most likely the
// wrong folder, which must not pass for a pack without edits.
bool check_some_present(const pack_request& r, const pack_images& all)
{
    for (size_t i = 0; i < all.count; ++i)
        if (all.images[i].present)
            return true;
    // An input that writes no images has none to miss. Returning here also keeps the message below
    // from reading images[0] of an empty list.
    if (all.count == 0)
        return true;
    complain(r.err, r.input_path, "none of its %zu image%s found; looked for %s%s", all.count, plural(all.count),
             all.images[0].path, all.count == 1 ? "" : " and the like");
    return false;
}
