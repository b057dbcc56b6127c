/*
 * Lists the containers below a folder as paths relative to it, in the same order on each run over
 * the same tree. walk_tree starts walk_folder at the root, which calls itself for each folder and
 * adds what is_container_name accepts to one shared list. The caller owns that list and gives it
 * back through release_paths; after a failed walk it is already empty. join_path, also used by
 * extract and pack, builds the paths.
 */
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/messages.h"
#include "tree/tree.h"

namespace {

// Takes over `path` in any case: it goes into the list or is freed. A null path is a failure, so
// the result of strdup or join_path can be passed unchecked.
bool add_path(path_list& list, char* path)
{
    if (path == nullptr)
        return false;
    if (list.count == list.room) {
        const size_t room = list.room == 0 ? 64 : list.room * 2;
        auto* grown = static_cast<char**>(std::realloc(list.paths, room * sizeof(char*)));
        if (grown == nullptr) {
            std::free(path);
            return false;
        }
        list.paths = grown;
        list.room = room;
    }
    list.paths[list.count++] = path;
    return true;
}

bool is_container_name(const char* name, const name_patterns& names)
{
    // Only the last dot counts and case matters: "a.gfo3" is a container, "a.gfo3.bak" and
    // "a.GFO3" need a pattern.
    const char* dot = std::strrchr(name, '.');
    if (dot != nullptr && (std::strcmp(dot, ".gfo2") == 0 || std::strcmp(dot, ".gfo3") == 0))
        return true;
    for (size_t i = 0; i < names.count; ++i)
        if (fnmatch(names.patterns[i], name, FNM_PERIOD) == 0)
            return true;
    return false;
}

struct walk {
    const char* root;
    const name_patterns& names;
    path_list& found;
    FILE* err;
    bool& skipped;
};

// The names in one folder, sorted; each entry's own walk follows, so the
// open folders are only those above the one being read. A folder below the
// root that cannot be read is said and skipped, the walk going on.
bool walk_folder(const walk& k, const char* relative)
{
    char* here = relative[0] == '\0' ? strdup(k.root) : join_path(k.root, relative);
    DIR* folder = here != nullptr ? opendir(here) : nullptr;
    if (folder == nullptr) {
        // An unreadable folder below the root returns true and sets `skipped`; the root, or no
        // memory for the path, returns false and ends the walk.
        const bool below = here != nullptr && relative[0] != '\0';
        complain(k.err, here != nullptr ? here : k.root, "cannot be read as a folder: %s%s", std::strerror(errno),
                 below ? "; the containers below it are left out" : "");
        std::free(here);
        k.skipped = k.skipped || below;
        return below;
    }
    path_list entries{};
    bool ok = true;
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        ok = add_path(entries, strdup(entry->d_name));
        if (!ok)
            break;
    }
    closedir(folder);
    // readdir gives no fixed order. strcmp compares bytes, so the order does not depend on the
    // locale.
    std::sort(entries.paths, entries.paths + entries.count,
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    for (size_t i = 0; ok && i < entries.count; ++i) {
        char* path = join_path(here, entries.paths[i]);
        // `path` is for the file system, `below` is what the list keeps: for root "game" they are
        // "game/a/b.gfo3" and "a/b.gfo3".
        char* below = relative[0] == '\0' ? strdup(entries.paths[i]) : join_path(relative, entries.paths[i]);
        struct stat info {};
        ok = path != nullptr && below != nullptr;
        // An entry gone since the folder was read is passed over without failing the walk.
        if (ok && lstat(path, &info) == 0) {
            // A link to a folder is not followed, as find does not; one to a
            // file is the file.
            if (S_ISDIR(info.st_mode)) {
                ok = walk_folder(k, below);
            } else if (is_container_name(entries.paths[i], k.names) &&
                       (S_ISREG(info.st_mode) || (S_ISLNK(info.st_mode) && stat(path, &info) == 0 && S_ISREG(info.st_mode)))) {
                ok = add_path(k.found, below);
                // add_path owns it now, even if it failed, so the free below must not see it.
                below = nullptr;
            }
        }
        std::free(path);
        std::free(below);
    }
    if (!ok && errno == ENOMEM)
        complain(k.err, here, "not enough memory to walk it");
    release_paths(entries);
    std::free(here);
    return ok;
}

}  // namespace

// Adds a slash only where one is needed: "a" and "a/" with "b" both give "a/b", and an empty
// folder gives "b". The caller frees the result, null when memory runs out.
char* join_path(const char* folder, const char* name)
{
    const size_t a = std::strlen(folder);
    const size_t b = std::strlen(name);
    const bool slash = a != 0 && folder[a - 1] != '/';
    // Two more bytes than the names, for the slash and the terminating null.
    auto* path = static_cast<char*>(allocate_or_null(uint64_t(a) + b + 2));
    if (path == nullptr)
        return nullptr;
    std::memcpy(path, folder, a);
    if (slash)
        path[a] = '/';
    std::memcpy(path + a + (slash ? 1 : 0), name, b + 1);
    return path;
}

bool walk_tree(const char* root, const name_patterns& names, path_list& found, FILE* err, bool& skipped)
{
    found = path_list{};
    skipped = false;
    const bool ok = walk_folder(walk{root, names, found, err, skipped}, "");
    if (!ok)
        release_paths(found);
    return ok;
}

// Leaves the list empty, so it can be filled again or released once more.
void release_paths(path_list& list)
{
    for (size_t i = 0; i < list.count; ++i)
        std::free(list.paths[i]);
    std::free(list.paths);
    list = path_list{};
}
