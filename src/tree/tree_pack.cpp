// pack of a tree: which containers changed, by the manifest's records
// where there is one (a size and a time that match need no byte read),
// then each that did packed as a single pack is, side by side, the
// reports printed in the tree's order.
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/messages.h"
#include "common/output_file.h"
#include "common/temporary_files.h"
#include "kit/output.h"
#include "pack/pack.h"
#include "pack/pack_images.h"
#include "tree/manifest.h"
#include "tree/tree.h"

namespace {

// A copy job is planned only for a container whose files all match the manifest; a pack job may
// still turn out to have changed nothing.
enum class job_kind { pack, copy };

// One container's work and its captured output. A single thread runs it; the others look at it
// only through `done`, under print_lock.
struct pack_job {
    char* relative;                    // below GAME
    // Points into the manifest that pack_tree holds, which must therefore outlive the jobs.
    const manifest_container* record;  // null without a manifest
    job_kind kind;
    // Both texts are buffers open_memstream allocates. print_done frees them once printed, and
    // pack_tree frees what was never printed.
    char* out_text;
    size_t out_size;
    char* err_text;
    size_t err_size;
    bool failed;
    bool unchanged;  // packed to find nothing changed: not written
    bool copied;
    bool done;
};

struct tree_run {
    const tree_pack_request* request;
    const manifest* m;  // null without one
    char* manifest_path;
    pack_job* jobs;
    size_t count;
    unsigned pack_jobs;  // threads each pack may take
    // The next job to claim. It can end above `count`, since a thread that finds nothing left has
    // already added one.
    std::atomic<size_t> next;
    std::mutex print_lock;
    // The first job not yet printed. It and the counts below change under print_lock once threads
    // run; plan_jobs adds to `unchanged` before that.
    size_t next_report;
    size_t packed;
    size_t copied;
    size_t unchanged;
    size_t failures;
    bool walk_skipped;  // a folder of GAME could not be read: the run fails at its end
};

// As recorded: the same size and time (from before the manifest's second,
// so no later write within it can hide) need no byte read; else the same
// digest. A file gone plays no part in a pack, as an image never extracted.
// Without the memory for its path a file counts as changed: pack then reads
// it, and fails as it does, rather than an edit being passed over.
bool file_unchanged(const char* work, const manifest_file& f, int64_t written)
{
    char* path = join_path(work, f.path);
    if (path == nullptr)
        return false;
    struct stat info {};
    // lstat, so a link put in place of an image is looked at itself: it is no regular file and
    // counts as changed.
    bool same = lstat(path, &info) != 0;
    // Another size settles it as changed without a byte read.
    if (!same && S_ISREG(info.st_mode) && uint64_t(info.st_size) == f.size) {
        const int64_t mtime_ns = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        // With a manifest written at second 1000, a file recorded at 999.5 s passes on its time
        // alone. One recorded at 1000.2 s goes on to the digest even when its time is equal, as a
        // later write could carry the same second.
        same = mtime_ns == f.mtime_ns && int64_t(info.st_mtim.tv_sec) < written;
        unsigned char digest[sha256_size];
        uint64_t size = 0;
        // The size is compared again because the file is read after the lstat and may have changed
        // in between.
        same = same || (sha256_of_file(path, digest, size) && size == f.size &&
                        std::memcmp(digest, f.sha256, sha256_size) == 0);
    }
    std::free(path);
    return same;
}

// Stops at the first file that differs, so a changed container may cost little reading. One with
// no files recorded counts as unchanged.
bool container_unchanged(const char* work, const manifest_container& c, int64_t written)
{
    for (size_t i = 0; i < c.image_count; ++i)
        if (!file_unchanged(work, c.images[i], written))
            return false;
    for (size_t i = 0; i < c.palette_count; ++i)
        if (!file_unchanged(work, c.palettes[i], written))
            return false;
    return true;
}

// What image_unchanged needs to answer for one container. It lives on run_job's stack for the
// length of run_pack.
struct image_check {
    const char* work;
    size_t work_length;  // with its slash
    const manifest_container* record;
    int64_t written;
};

// Answers pack's question for one image path: WORK is cut off and the rest is looked up among the
// container's recorded images. With work_length 5, "work/a/x.png" is searched as "a/x.png".
bool image_unchanged(void* context, const char* path)
{
    const auto& check = *static_cast<const image_check*>(context);
    // Pack's names are the stems this folder's path begins.
    if (std::strlen(path) <= check.work_length)
        return false;
    const char* relative = path + check.work_length;
    for (size_t i = 0; i < check.record->image_count; ++i)
        if (std::strcmp(check.record->images[i].path, relative) == 0)
            return file_unchanged(check.work, check.record->images[i], check.written);
    return false;  // never extracted: read like any image
}

// The folder a path lies in, below `root`: "root/a" for "a/b.gfo3".
char* folder_of(const char* root, const char* relative)
{
    // A container directly below the root has no slash, and its folder is the root itself. The
    // caller frees the result, which is null when memory runs out.
    const char* slash = std::strrchr(relative, '/');
    if (slash == nullptr)
        return strdup(root);
    char* part = strndup(relative, size_t(slash - relative));
    char* folder = part != nullptr ? join_path(root, part) : nullptr;
    std::free(part);
    return folder;
}

// Needs job.record. The container is read in full each time, whatever its time says, because
// images packed onto another container than their own would not fit it.
bool check_digest(const tree_run& t, const pack_job& job, const char* input, FILE* err)
{
    unsigned char digest[sha256_size];
    uint64_t size = 0;
    if (!sha256_of_file(input, digest, size)) {
        complain(err, input, "cannot be read: %s", std::strerror(errno));
        return false;
    }
    if (size == job.record->size && std::memcmp(digest, job.record->sha256, sha256_size) == 0)
        return true;
    complain(err, input,
             "is not the container its images were extracted from (%s records another): they came from another "
             "version of it; extract it again, or --ignore-manifest packs them onto it anyway",
             t.manifest_path);
    return false;
}

// Returns false, which counts the job as a failure, when the output already exists and --force was
// not given. Only a real write or a dry run sets job.copied.
bool copy_container(const tree_run& t, pack_job& job, const char* input, const char* output, FILE* out, FILE* err)
{
    const tree_pack_request& r = *t.request;
    // Leaves before the input is opened, so a dry run neither reads nor writes here.
    if (r.dry_run) {
        std::fprintf(out, "%s: would be a copy of %s\n", output, input);
        job.copied = true;
        return true;
    }
    unsigned char* data = nullptr;
    size_t size = 0;
    if (!read_whole(input, err, data, size, false))
        return false;
    const output_outcome outcome =
        write_whole_file(output, data, size, r.force ? output_mode::temporary : output_mode::no_clobber);
    std::free(data);
    if (outcome == output_outcome::skipped)
        complain(err, output, "exists already (--force replaces it)");
    else if (outcome == output_outcome::failed)
        complain(err, output, "cannot be written: %s", std::strerror(errno));
    else
        std::fprintf(out, "%s: a copy of %s, unchanged\n", output, input);
    job.copied = outcome == output_outcome::written;
    return job.copied;
}

// Dry: each file of the container that differs from its record.
void list_changes(const tree_run& t, const pack_job& job, FILE* out)
{
    // Needs job.record, and with it t.m, since records come only from the manifest.
    const char* work = t.request->work;
    for (int list = 0; list < 2; ++list) {
        const manifest_file* files = list == 0 ? job.record->images : job.record->palettes;
        const size_t count = list == 0 ? job.record->image_count : job.record->palette_count;
        for (size_t i = 0; i < count; ++i) {
            if (file_unchanged(work, files[i], t.m->written))
                continue;
            char* path = join_path(work, files[i].path);
            // Without memory for the full path the recorded one, relative to WORK, is printed
            // instead.
            std::fprintf(out, "%s: changed since it was extracted\n", path != nullptr ? path : files[i].path);
            std::free(path);
        }
    }
}

// Each step runs only while `ok` holds, so a failure skips the rest and still reaches the frees at
// the end. The digest check comes before the folder in MOD is made, so a container refused there
// creates nothing. Copy jobs pass through it too.
bool run_job(tree_run& t, pack_job& job, FILE* out, FILE* err)
{
    const tree_pack_request& r = *t.request;
    char* input = join_path(r.game, job.relative);
    char* output = join_path(r.mod, job.relative);
    char* images = folder_of(r.work, job.relative);
    char* mod_folder = folder_of(r.mod, job.relative);
    bool ok = input != nullptr && output != nullptr && images != nullptr && mod_folder != nullptr;
    if (!ok)
        std::fprintf(err, "mirabon-kit: %s: not enough memory to pack it\n", job.relative);
    ok = ok && (job.record == nullptr || r.ignore_manifest || check_digest(t, job, input, err));
    if (ok && !r.dry_run && !make_folder(mod_folder)) {
        complain(err, mod_folder, "cannot make the folder: %s", std::strerror(errno));
        ok = false;
    }
    if (ok && job.kind == job_kind::copy) {
        ok = copy_container(t, job, input, output, out, err);
    } else if (ok) {
        if (r.dry_run && job.record != nullptr)
            list_changes(t, job, out);
        image_check check{r.work, std::strlen(r.work), job.record, t.m != nullptr ? t.m->written : 0};
        // The slash is counted only if WORK lacks one: "work" gives 5, and so does "work/".
        check.work_length += r.work[check.work_length - 1] == '/' ? 0 : 1;
        pack_request p{input, output, images, r.nearest, r.force, r.dry_run, t.pack_jobs, out, err};
        p.palettes_dir = r.palettes_from_images ? nullptr : images;
        p.palettes_from_images = r.palettes_from_images;
        // Without a record no callback is set, so image_unchanged can use check.record untested.
        if (job.record != nullptr) {
            p.image_unchanged = image_unchanged;
            p.image_context = &check;
        }
        // run_pack answers through the job itself; the two tests below and print_done read it.
        p.unchanged = &job.unchanged;
        p.stop = r.stop;
        ok = run_pack(p) == 0;
        if (ok && job.unchanged && r.terse)
            std::fprintf(out, "%s: nothing changed, not written\n", output);
        // With --all a container packed to no change is copied after all. The job then has both
        // `unchanged` and `copied` set, which print_done allows for.
        if (ok && job.unchanged && r.all)
            ok = copy_container(t, job, input, output, out, err);
    }
    std::free(input);
    std::free(output);
    std::free(images);
    std::free(mod_folder);
    return ok;
}

// A job's lines; terse, only those of its outcome.
void print_lines(const tree_pack_request& r, const char* text, size_t size)
{
    if (!r.terse) {
        std::fwrite(text, 1, size, r.out);
        return;
    }
    // Goes line by line: of "texture a", "palette b" and "out.gfo3: packed" only the last is
    // printed. A last line without a newline runs to the end of the text. strncmp may look past a
    // short line, but stops at the null byte open_memstream keeps after the text.
    for (size_t at = 0; at < size;) {
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
        const size_t length = end != nullptr ? size_t(end - (text + at)) + 1 : size - at;
        if (std::strncmp(text + at, "texture ", 8) != 0 && std::strncmp(text + at, "palette ", 8) != 0)
            std::fwrite(text + at, 1, length, r.out);
        at += length;
    }
}

// Caller holds print_lock: every job done in order since the last.
void print_done(tree_run& t)
{
    // If job 1 finishes before job 0 nothing is printed yet; when job 0 finishes, both come out, 0
    // first. So the order is the plan's, whatever the threads' speed.
    for (; t.next_report < t.count && t.jobs[t.next_report].done; ++t.next_report) {
        pack_job& job = t.jobs[t.next_report];
        // Each stream is flushed before the other is written, so the lines keep their order when
        // both lead to the same terminal or file.
        std::fflush(t.request->err);
        if (job.out_text != nullptr)
            print_lines(*t.request, job.out_text, job.out_size);
        std::fflush(t.request->out);
        if (job.err_text != nullptr)
            std::fwrite(job.err_text, 1, job.err_size, t.request->err);
        std::fflush(t.request->err);
        std::free(job.out_text);
        std::free(job.err_text);
        // Cleared because pack_tree frees both texts again for each job.
        job.out_text = job.err_text = nullptr;
        // The order of the tests matters: a failed copy may have `unchanged` set and must count as
        // a failure, and a copy made after an unchanged pack counts as copied.
        if (job.failed)
            ++t.failures;
        else if (job.copied)
            ++t.copied;
        else if (job.unchanged)
            ++t.unchanged;
        else
            ++t.packed;
    }
}

// The body of each thread, the calling one included. It claims jobs until none is left or a stop
// is asked, and captures each job's output so that reports of several threads do not mix.
void* run_jobs(void* context)
{
    auto& t = *static_cast<tree_run*>(context);
    // A caller's callback is asked before each container, with those before it.
    while (!stop_said(t.request->stop)) {
        // The atomic increment gives each index to one thread only, so no lock is needed to claim
        // a job.
        const size_t index = t.next++;
        if (index >= t.count || stop_asked(t.request->stop, index, t.count))
            break;
        pack_job& job = t.jobs[index];
        FILE* out = open_memstream(&job.out_text, &job.out_size);
        FILE* err = open_memstream(&job.err_text, &job.err_size);
        if (out != nullptr && err != nullptr) {
            job.failed = !run_job(t, job, out, err);
        } else {
            job.failed = true;
        }
        // Closed before printing: the buffer and size of a memstream are only final after a flush
        // or a close.
        if (out != nullptr)
            std::fclose(out);
        if (err != nullptr)
            std::fclose(err);
        // run_job was not called here, so the job has no message of its own and gets one in place
        // of whatever buffer err left.
        if (out == nullptr || err == nullptr) {
            std::free(job.err_text);
            job.err_text = nullptr;
            if (asprintf(&job.err_text, "mirabon-kit: %s: not enough memory to pack it\n", job.relative) > 0)
                job.err_size = std::strlen(job.err_text);
        }
        // Held over both `done` and the printing, so one thread at a time advances next_report and
        // adds to the counts.
        std::lock_guard<std::mutex> hold(t.print_lock);
        job.done = true;
        print_done(t);
    }
    return nullptr;
}

// `room` belongs to plan_jobs, as the run needs it no longer once the plan is made. After a false
// the caller must stop planning, since `room` has already been raised when realloc fails.
bool add_job(tree_run& t, size_t& room, const char* relative, const manifest_container* record, job_kind kind)
{
    if (t.count == room) {
        room = room == 0 ? 64 : room * 2;
        auto* grown = static_cast<pack_job*>(std::realloc(t.jobs, room * sizeof(pack_job)));
        if (grown == nullptr)
            return false;
        // Growing may move the jobs, so no pointer to one may be held over a call. The threads
        // start only after the plan is complete.
        t.jobs = grown;
    }
    pack_job& job = t.jobs[t.count];
    job = pack_job{};
    job.relative = strdup(relative);
    job.record = record;
    job.kind = kind;
    // Not counted yet, so the cleanup does not meet a job without a path.
    if (job.relative == nullptr)
        return false;
    ++t.count;
    return true;
}

// With a manifest, its containers: those whose files changed are packed,
// the others copied (--all) or left; without, every container below GAME
// is packed and says itself whether anything changed.
bool plan_jobs(tree_run& t)
{
    const tree_pack_request& r = *t.request;
    size_t room = 0;
    // The manifest is the whole list here: GAME is not walked, and a container it does not record
    // gets no job.
    if (t.m != nullptr && r.only == nullptr) {
        for (size_t i = 0; i < t.m->count; ++i) {
            const manifest_container& c = t.m->containers[i];
            const bool same = container_unchanged(r.work, c, t.m->written);
            if (!same || r.all) {
                if (!add_job(t, room, c.path, &c, same ? job_kind::copy : job_kind::pack))
                    return false;
            } else {
                // Counted here because it gets no job, yet belongs in the summary's total.
                ++t.unchanged;
            }
        }
        return true;
    }
    path_list found{};
    if (r.only != nullptr) {
        for (size_t i = 0; i < r.only->count; ++i) {
            const char* path = r.only->paths[i];
            // A container asked for by name is packed without comparing its files first. Its
            // record may be null, and then there is no digest check and each image is read.
            const manifest_container* c = t.m != nullptr ? find_manifest_container(*t.m, path) : nullptr;
            if (!add_job(t, room, path, c, job_kind::pack))
                return false;
        }
        return true;
    }
    bool skipped = false;
    if (!walk_tree(r.game, r.names, found, r.err, skipped))
        return false;
    t.walk_skipped = skipped;
    bool ok = true;
    for (size_t i = 0; ok && i < found.count; ++i)
        ok = add_job(t, room, found.paths[i], nullptr, job_kind::pack);
    // add_job made its own copy of each path, so the list can go before the jobs run.
    release_paths(found);
    return ok;
}

bool check_folder(const char* path, const char* what, FILE* err)
{
    struct stat info {};
    // stat, so a link to a folder will do.
    if (stat(path, &info) != 0) {
        complain(err, path, "cannot be opened as the %s folder: %s", what, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        complain(err, path, "is not a folder (the %s folder is needed)", what);
        return false;
    }
    return true;
}

void run_side_by_side(tree_run& t)
{
    const tree_pack_request& r = *t.request;
    // Never more threads than containers, and what is left over goes to the packs: 8 jobs for 3
    // containers give 3 threads with 2 each, and 4 jobs for 100 give 4 with 1 each. Zero jobs or
    // an empty plan still gives 1 and 1, which also keeps the division below from a zero.
    unsigned threads = r.jobs < t.count ? r.jobs : unsigned(t.count);
    if (threads == 0)
        threads = 1;
    t.pack_jobs = r.jobs / threads > 0 ? r.jobs / threads : 1;
    auto* started = static_cast<pthread_t*>(std::calloc(threads, sizeof(pthread_t)));
    unsigned running = 0;
    // Starts at 1 because the calling thread is the first runner. `running` counts only threads
    // that started, so the handles to join lie side by side; if none could be, the caller does all
    // the jobs alone.
    for (unsigned k = 1; started != nullptr && k < threads; ++k)
        if (pthread_create(&started[running], nullptr, run_jobs, &t) == 0)
            ++running;
    run_jobs(&t);
    for (unsigned k = 0; k < running; ++k)
        pthread_join(started[k], nullptr);
    std::free(started);
}

void print_summary(const tree_run& t)
{
    const tree_pack_request& r = *t.request;
    // Containers finished and printed, plus those plan_jobs left alone. After an interruption the
    // jobs never run are not in it.
    const size_t total = t.packed + t.copied + t.unchanged + t.failures;
    std::fprintf(r.out, "%s%zu container%s: %zu %s, ", stop_said(r.stop) ? "interrupted, " : "", total, plural(total),
                 t.packed, r.dry_run ? "to pack" : "packed");
    if (r.all)
        std::fprintf(r.out, "%zu %s, ", t.copied, r.dry_run ? "to copy" : "copied");
    std::fprintf(r.out, "%zu unchanged, %zu failure%s\n", t.unchanged, t.failures, plural(t.failures));
}

}  // namespace

int pack_tree(const tree_pack_request& r)
{
    // Both folders are checked before MOD is made, so a run refused for a wrong path leaves no
    // empty folder behind.
    if (!check_folder(r.work, "images", r.err) || !check_folder(r.game, "game", r.err))
        return 1;
    if (!r.dry_run && !make_folder(r.mod)) {
        complain(r.err, r.mod, "cannot make the folder: %s", std::strerror(errno));
        return 1;
    }
    tree_run t{};
    t.request = &r;
    t.manifest_path = join_path(r.work, manifest_name);
    if (t.manifest_path == nullptr) {
        std::fputs("mirabon-kit: not enough memory\n", r.err);
        return 1;
    }
    manifest m{};
    // Stays so with --ignore-manifest, which makes t.m null: plan_jobs then walks GAME and the
    // jobs have no records.
    manifest_read read = manifest_read::missing;
    if (!r.ignore_manifest) {
        char why[256];
        read = read_manifest(t.manifest_path, m, why, sizeof why);
        if (read == manifest_read::refused) {
            complain(r.err, t.manifest_path, "%s; nothing packed (--ignore-manifest reads every image instead)", why);
            std::free(t.manifest_path);
            return 1;
        }
    }
    t.m = read == manifest_read::ok ? &m : nullptr;
    bool ok = plan_jobs(t);
    if (!ok)
        std::fputs("mirabon-kit: not enough memory for the tree\n", r.err);
    else
        run_side_by_side(t);
    if (ok && !r.terse)
        print_summary(t);
    for (size_t i = 0; i < t.count; ++i) {
        std::free(t.jobs[i].relative);
        std::free(t.jobs[i].out_text);
        std::free(t.jobs[i].err_text);
    }
    std::free(t.jobs);
    std::free(t.manifest_path);
    release_manifest(m);
    // The flush stands first so that it happens even when `ok` is already false; output that could
    // not be written fails the run.
    ok = flush_lines(r.out, r.err) && ok;
    return ok && t.failures == 0 && !t.walk_skipped && !stop_said(r.stop) ? 0 : 1;
}
