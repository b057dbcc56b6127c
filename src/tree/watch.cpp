// pack --watch: inotify on the folders the images lie in (polling where it
// cannot be had), events gathered until 200 ms pass without one, then each
// container concerned packed again through the same calls as a pack. A
// tree's folders made after the start are watched as they appear; events
// lost to a full inotify queue make every container looked at again.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/messages.h"
#include "common/temporary_files.h"
#include "pack/pack.h"
#include "tree/tree.h"

namespace {

using watch_clock = std::chrono::steady_clock;

constexpr int quiet_ms = 200;  // events closer than this make one rebuild
constexpr int poll_ms = 500;   // the polling fallback's period
constexpr uint32_t file_events = IN_CLOSE_WRITE | IN_MOVED_TO;
// A tree's folders: a folder made or moved in below one is watched too.
constexpr uint32_t tree_events = file_events | IN_CREATE;

// One folder watched: its path, and where it lies below WORK (tree).
struct watched {
    char* path;
    char* relative;  // "" for WORK itself
    int wd;
    bool gone;  // removed (inotify said so): one made again at its path is new
};

struct polled_file {
    char* path;
    size_t folder;  // in watch_state::folders
    int64_t size;
    int64_t mtime_ns;
};

struct watch_state {
    const pack_request* single;
    const tree_pack_request* tree;
    watched* folders;
    size_t count;
    size_t room;
    int fd;  // inotify, or -1 when polling
    polled_file* files;  // polling: what each folder held at the last look
    size_t file_count;
    path_list pending;  // tree: containers to pack again
    bool single_pending;
    unsigned ticks;  // polling: sleeps since the start
    bool rescan;     // events were lost: every container is looked at again
};

bool add_folder(watch_state& w, const char* path, const char* relative)
{
    if (w.count == w.room) {
        const size_t room = w.room == 0 ? 16 : w.room * 2;
        auto* grown = static_cast<watched*>(std::realloc(w.folders, room * sizeof(watched)));
        if (grown == nullptr)
            return false;
        w.folders = grown;
        w.room = room;
    }
    watched& f = w.folders[w.count];
    f = watched{strdup(path), strdup(relative), -1, false};
    if (f.path == nullptr || f.relative == nullptr) {
        std::free(f.path);
        std::free(f.relative);
        return false;
    }
    ++w.count;
    return true;
}

// WORK and every folder below it, links to folders not followed.
bool add_tree_folders(watch_state& w, const char* path, const char* relative)
{
    if (!add_folder(w, path, relative))
        return false;
    DIR* folder = opendir(path);
    if (folder == nullptr)
        return true;
    bool ok = true;
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        char* below = join_path(path, entry->d_name);
        char* below_relative = relative[0] == '\0' ? strdup(entry->d_name) : join_path(relative, entry->d_name);
        struct stat info {};
        if (below != nullptr && below_relative != nullptr && lstat(below, &info) == 0 && S_ISDIR(info.st_mode))
            ok = add_tree_folders(w, below, below_relative);
        std::free(below);
        std::free(below_relative);
        if (!ok)
            break;
    }
    closedir(folder);
    return ok;
}

// The digits of "_NNN" ending at `end`: where the underscore is, or null.
const char* before_number(const char* start, const char* end)
{
    const char* at = end;
    while (at > start && at[-1] >= '0' && at[-1] <= '9')
        --at;
    return at < end && at > start && at[-1] == '_' ? at - 1 : nullptr;
}

// The container a file of extract's names is from: "tex.gfo3" for
// "tex.gfo3_00_000.png" or "tex.gfo3_palette_001.gpl"; false for any other
// name (a temporary, the manifest).
bool container_of(const char* name, char* base, size_t size)
{
    const size_t length = std::strlen(name);
    const char* end = nullptr;
    if (length > 4 && std::strcmp(name + length - 4, ".png") == 0) {
        const char* frame = before_number(name, name + length - 4);
        end = frame != nullptr ? before_number(name, frame) : nullptr;
    } else if (length > 4 && (std::strcmp(name + length - 4, ".gpl") == 0 || std::strcmp(name + length - 4, ".txt") == 0)) {
        const char* palette = before_number(name, name + length - 4);
        end = palette != nullptr && palette - name > 8 && std::strncmp(palette - 8, "_palette", 8) == 0 ? palette - 8 : nullptr;
    }
    if (end == nullptr || size_t(end - name) >= size)
        return false;
    std::memcpy(base, name, size_t(end - name));
    base[end - name] = '\0';
    return true;
}

bool pending_has(const path_list& list, const char* path)
{
    for (size_t i = 0; i < list.count; ++i)
        if (std::strcmp(list.paths[i], path) == 0)
            return true;
    return false;
}

// A file written in folder `f`: the container it concerns, noted.
void note_event(watch_state& w, const watched& f, const char* name)
{
    char base[4096];
    if (!container_of(name, base, sizeof base))
        return;
    if (w.single != nullptr) {
        const char* slash = std::strrchr(w.single->input_path, '/');
        w.single_pending = w.single_pending || std::strcmp(base, slash != nullptr ? slash + 1 : w.single->input_path) == 0;
        return;
    }
    char* relative = f.relative[0] == '\0' ? strdup(base) : join_path(f.relative, base);
    char* input = relative != nullptr ? join_path(w.tree->game, relative) : nullptr;
    struct stat info {};
    if (input != nullptr && stat(input, &info) == 0 && S_ISREG(info.st_mode) && !pending_has(w.pending, relative)) {
        auto* grown = static_cast<char**>(std::realloc(w.pending.paths, (w.pending.count + 1) * sizeof(char*)));
        if (grown != nullptr) {
            w.pending.paths = grown;
            w.pending.paths[w.pending.count++] = relative;
            relative = nullptr;
        }
    }
    std::free(relative);
    std::free(input);
}

bool is_watched(const watch_state& w, const char* path)
{
    for (size_t i = 0; i < w.count; ++i)
        if (!w.folders[i].gone && std::strcmp(w.folders[i].path, path) == 0)
            return true;
    return false;
}

// Folder `index`, new to the watch: watched by inotify where the watch uses
// it, and each file it holds already noted, since those were written before
// any event of theirs could come (a folder made and filled at once).
void take_folder(watch_state& w, size_t index, FILE* err)
{
    if (w.fd >= 0) {
        w.folders[index].wd = inotify_add_watch(w.fd, w.folders[index].path, tree_events);
        if (w.folders[index].wd < 0)
            std::fprintf(err, "mirabon-kit: note: %s cannot be watched by inotify (%s): its edits are not seen\n",
                         w.folders[index].path, std::strerror(errno));
    }
    DIR* folder = opendir(w.folders[index].path);
    if (folder == nullptr)
        return;
    while (const dirent* entry = readdir(folder)) {
        char* path = join_path(w.folders[index].path, entry->d_name);
        struct stat info {};
        if (path != nullptr && lstat(path, &info) == 0 && S_ISREG(info.st_mode))
            note_event(w, w.folders[index], entry->d_name);
        std::free(path);
    }
    closedir(folder);
}

// A tree's folders from `from` on, each read for folders below it that the
// watch does not hold yet, which are taken (and read in their turn, being
// added after). False when memory ran out.
bool take_new_folders(watch_state& w, size_t from, FILE* err)
{
    for (size_t i = from; i < w.count; ++i) {
        DIR* folder = opendir(w.folders[i].path);
        if (folder == nullptr)
            continue;
        bool ok = true;
        while (const dirent* entry = readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            char* path = join_path(w.folders[i].path, entry->d_name);
            char* relative = w.folders[i].relative[0] == '\0' ? strdup(entry->d_name)
                                                             : join_path(w.folders[i].relative, entry->d_name);
            struct stat info {};
            ok = path != nullptr && relative != nullptr;
            if (ok && lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && !is_watched(w, path)) {
                ok = add_folder(w, path, relative);
                if (ok)
                    take_folder(w, w.count - 1, err);
            }
            std::free(path);
            std::free(relative);
            if (!ok)
                break;
        }
        closedir(folder);
        if (!ok)
            return false;
    }
    return true;
}

// A folder made or moved into folder `index`: taken, with those below it.
void take_made_folder(watch_state& w, size_t index, const char* name, FILE* err)
{
    char* path = join_path(w.folders[index].path, name);
    char* relative = w.folders[index].relative[0] == '\0' ? strdup(name) : join_path(w.folders[index].relative, name);
    struct stat info {};
    bool ok = path != nullptr && relative != nullptr;
    if (ok && lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && !is_watched(w, path)) {
        const size_t first = w.count;
        ok = add_folder(w, path, relative);
        if (ok) {
            take_folder(w, first, err);
            ok = take_new_folders(w, first, err);
        }
    }
    if (!ok)
        std::fprintf(err, "mirabon-kit: note: not enough memory to watch %s\n", path != nullptr ? path : name);
    std::free(path);
    std::free(relative);
}

bool start_inotify(watch_state& w, FILE* err)
{
    const char* forced = std::getenv("MIRABON_KIT_WATCH_POLL");
    if (forced != nullptr && std::strcmp(forced, "1") == 0) {
        std::fputs("mirabon-kit: note: MIRABON_KIT_WATCH_POLL=1: watching by looking every 500 ms\n", err);
        return false;
    }
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) {
        std::fprintf(err, "mirabon-kit: note: inotify cannot be had (%s): watching by looking every 500 ms\n",
                     std::strerror(errno));
        return false;
    }
    for (size_t i = 0; i < w.count; ++i) {
        w.folders[i].wd = inotify_add_watch(w.fd, w.folders[i].path, w.tree != nullptr ? tree_events : file_events);
        if (w.folders[i].wd < 0) {
            std::fprintf(err, "mirabon-kit: note: %s cannot be watched by inotify (%s): watching by looking every 500 ms\n",
                         w.folders[i].path, std::strerror(errno));
            close(w.fd);
            w.fd = -1;
            return false;
        }
    }
    return true;
}

// Inotify's events so far, noted; false when there were none.
bool read_events(watch_state& w, FILE* err)
{
    alignas(inotify_event) char buffer[16384];
    bool any = false;
    for (;;) {
        const ssize_t got = read(w.fd, buffer, sizeof buffer);
        if (got <= 0)
            return any;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event)) + ssize_t(e->len);
            if (at > got)
                break;
            // The queue was full: what was dropped is not known.
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                w.rescan = true;
                any = true;
                continue;
            }
            // A folder removed: its descriptor may be handed out again.
            if ((e->mask & IN_IGNORED) != 0) {
                for (size_t i = 0; i < w.count; ++i) {
                    if (w.folders[i].wd == e->wd) {
                        w.folders[i].wd = -1;
                        w.folders[i].gone = true;
                    }
                }
                continue;
            }
            if (e->len == 0)
                continue;
            for (size_t i = 0; i < w.count; ++i) {
                if (w.folders[i].wd != e->wd)
                    continue;
                if ((e->mask & IN_ISDIR) != 0) {
                    if (w.tree != nullptr && (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                        take_made_folder(w, i, e->name, err);
                } else if ((e->mask & file_events) != 0) {
                    note_event(w, w.folders[i], e->name);
                }
                break;
            }
            any = true;
        }
    }
}

void release_polled(watch_state& w)
{
    for (size_t i = 0; i < w.file_count; ++i)
        std::free(w.files[i].path);
    std::free(w.files);
    w.files = nullptr;
    w.file_count = 0;
}

bool by_path(const polled_file& a, const polled_file& b)
{
    return std::strcmp(a.path, b.path) < 0;
}

// Polling: every file of the watched folders as it is now, sorted by path;
// each that is new or differs from the last look noted. A tree's folders
// made since the last look are looked in too.
bool look_again(watch_state& w, bool first, FILE* err)
{
    if (!first && w.tree != nullptr && !take_new_folders(w, 0, err))
        std::fputs("mirabon-kit: note: not enough memory to watch the new folders\n", err);
    polled_file* now = nullptr;
    size_t count = 0;
    size_t room = 0;
    for (size_t i = 0; i < w.count; ++i) {
        DIR* folder = opendir(w.folders[i].path);
        if (folder == nullptr)
            continue;
        while (const dirent* entry = readdir(folder)) {
            char* path = join_path(w.folders[i].path, entry->d_name);
            struct stat info {};
            if (path == nullptr || lstat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
                std::free(path);
                continue;
            }
            if (count == room) {
                room = room == 0 ? 256 : room * 2;
                auto* grown = static_cast<polled_file*>(std::realloc(now, room * sizeof(polled_file)));
                if (grown == nullptr) {
                    std::free(path);
                    break;
                }
                now = grown;
            }
            now[count++] = polled_file{path, i, int64_t(info.st_size),
                                       int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
        }
        closedir(folder);
    }
    if (now != nullptr)
        std::sort(now, now + count, by_path);
    // Both sorted: one pass.
    bool any = false;
    for (size_t i = 0, k = 0; !first && i < count; ++i) {
        while (k < w.file_count && std::strcmp(w.files[k].path, now[i].path) < 0)
            ++k;
        const bool same = k < w.file_count && std::strcmp(w.files[k].path, now[i].path) == 0 &&
                          w.files[k].size == now[i].size && w.files[k].mtime_ns == now[i].mtime_ns;
        if (same)
            continue;
        const char* slash = std::strrchr(now[i].path, '/');
        note_event(w, w.folders[now[i].folder], slash != nullptr ? slash + 1 : now[i].path);
        any = true;
    }
    release_polled(w);
    w.files = now;
    w.file_count = count;
    return any;
}

void print_time(FILE* out)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::fprintf(out, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
}

// One container packed again: its outcome's line, or its refusal and that
// the last good output stays.
void rebuild_single(const pack_request& r)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr)
        return;
    pack_request again = r;
    again.force = true;
    again.out = out;
    const int status = run_pack(again);
    std::fclose(out);
    // The last line is the container's outcome.
    size_t start = size > 0 ? size - 1 : 0;
    while (start > 0 && text[start - 1] != '\n')
        --start;
    print_time(r.out);
    if (status == 0)
        std::fwrite(text + start, 1, size - start, r.out);
    else
        std::fprintf(r.out, "%s: refused, the last good one kept\n", r.output_path);
    std::fflush(r.out);
    std::free(text);
}

void rebuild_tree(watch_state& w)
{
    tree_pack_request again = *w.tree;
    again.force = true;
    again.all = false;
    // After lost events, every container the manifest says changed (without
    // one, every container) is packed, as the first pack was.
    again.only = w.rescan ? nullptr : &w.pending;
    again.terse = true;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr)
        return;
    again.out = out;
    std::sort(w.pending.paths, w.pending.paths + w.pending.count,
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    const int status = pack_tree(again);
    std::fclose(out);
    for (size_t at = 0; at < size;) {
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
        const size_t length = end != nullptr ? size_t(end - (text + at)) + 1 : size - at;
        print_time(w.tree->out);
        std::fwrite(text + at, 1, length, w.tree->out);
        at += length;
    }
    if (status != 0) {
        print_time(w.tree->out);
        std::fputs("refused, the last good outputs kept\n", w.tree->out);
    }
    std::fflush(w.tree->out);
    std::free(text);
    release_paths(w.pending);
}

bool something_pending(const watch_state& w)
{
    return w.single_pending || w.pending.count != 0 || w.rescan;
}

void release_watch(watch_state& w)
{
    for (size_t i = 0; i < w.count; ++i) {
        std::free(w.folders[i].path);
        std::free(w.folders[i].relative);
    }
    std::free(w.folders);
    release_polled(w);
    release_paths(w.pending);
    if (w.fd >= 0)
        close(w.fd);
}

}  // namespace

int watch_pack(const pack_request* single, const tree_pack_request* tree)
{
    FILE* out = single != nullptr ? single->out : tree->out;
    FILE* err = single != nullptr ? single->err : tree->err;
    watch_state w{single, tree, nullptr, 0, 0, -1, nullptr, 0, {}, false, 0, false};
    bool ok = true;
    if (single != nullptr) {
        const char* slash = std::strrchr(single->input_path, '/');
        char* beside = slash != nullptr ? strndup(single->input_path, size_t(slash - single->input_path) + 1) : strdup(".");
        ok = beside != nullptr && add_folder(w, single->images_dir != nullptr ? single->images_dir : beside, "");
        if (ok && single->palettes_dir != nullptr && std::strcmp(single->palettes_dir, w.folders[0].path) != 0)
            ok = add_folder(w, single->palettes_dir, "");
        std::free(beside);
    } else {
        ok = add_tree_folders(w, tree->work, "");
    }
    if (!ok) {
        std::fputs("mirabon-kit: not enough memory to watch\n", err);
        release_watch(w);
        return 1;
    }
    // The first pack, as without --watch.
    if (single != nullptr)
        run_pack(*single);
    else
        pack_tree(*tree);
    const bool inotify = start_inotify(w, err);
    if (!inotify)
        look_again(w, true, err);
    std::fprintf(out, "watching %zu folder%s; Ctrl-C ends\n", w.count, plural(w.count));
    std::fflush(out);
    std::fflush(err);
    watch_clock::time_point last_event{};
    while (interruption() == 0) {
        bool any = false;
        if (inotify) {
            pollfd p{w.fd, POLLIN, 0};
            // Short waits: a signal is seen within one of them.
            const int ready = poll(&p, 1, something_pending(w) ? 20 : 100);
            any = ready > 0 && read_events(w, err);
        } else {
            // Short sleeps: a signal is seen within one of them.
            usleep(poll_ms * 1000 / 5);
            if (++w.ticks % 5 == 0 || something_pending(w))
                any = look_again(w, false, err);
        }
        const watch_clock::time_point now = watch_clock::now();
        if (any)
            last_event = now;
        if (!something_pending(w) || now - last_event < std::chrono::milliseconds(quiet_ms) || interruption() != 0)
            continue;
        if (w.rescan) {
            print_time(out);
            std::fputs("events were lost (inotify's queue was full): every container looked at again\n", out);
            // Folders made meanwhile are watched from now.
            if (tree != nullptr && !take_new_folders(w, 0, err))
                std::fputs("mirabon-kit: note: not enough memory to watch the new folders\n", err);
        }
        if (single != nullptr) {
            w.single_pending = false;
            rebuild_single(*single);
        } else {
            rebuild_tree(w);
        }
        w.single_pending = false;
        w.rescan = false;
        release_paths(w.pending);
    }
    release_watch(w);
    std::fflush(out);
    return 1;
}
