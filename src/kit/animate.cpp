#include "kit/animate.h"

#include <pthread.h>
#include <webp/mux_types.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/memory.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/output_names.h"
#include "common/temporary_files.h"
#include "kit/animation.h"
#include "kit/output.h"
#include "kit/reading.h"
#include "run/jobs.h"

namespace {

// What a set left for its turn: the sets are encoded side by side, and
// written and reported strictly in set order.
struct set_report {
    bool done;
    bool refused;      // beyond WebP's sides: a complaint, and the next set
    bool interrupted;  // asked for, but not begun or not finished: no set after it is
    set_extent extent;
    set_animation animation;
    uint64_t reserved;  // the memory it reserved for its work
};

struct animate_batch {
    const char* input;
    const animate_options* options;
    FILE* out;
    FILE* err;
    int32_t count;
    // A window of reports, slot i % window for set i: however many sets the
    // file claims, only those under way or waiting for their turn are held.
    set_report* reports;
    int32_t window;
    int32_t committed;  // the sets written and reported
    std::mutex lock;
    std::condition_variable changed;
    int32_t next_set;    // the next set a worker takes
    int32_t next_to_reserve;  // sets reserve in order, so the oldest is never kept waiting by later ones
    int32_t stop_at;     // the first set with the converter's fault; count while there is none
    uint64_t reserved;  // by the sets under way or waiting to be written
    unsigned written;
    bool failed;
};

char* animation_name(const char* input, const char* folder, int32_t index)
{
    char* stem = output_stem(input, folder);
    char* name = stem != nullptr ? make_animation_name(stem, index) : nullptr;
    std::free(stem);
    return name;
}

void complain(animate_batch& b, const char* format, ...) __attribute__((format(printf, 2, 3)));

void complain(animate_batch& b, const char* format, ...)
{
    std::fflush(b.out);
    va_list args;
    va_start(args, format);
    complain_v(b.err, b.input, format, args);
    va_end(args);
    b.failed = true;
}

void complain_of(animate_batch& b, const kit_fault& k)
{
    char* text = kit_fault_text(k, b.input);
    complain(b, "%s", text != nullptr ? text : "out of memory");
    std::free(text);
}

// Waits for the set's turn to reserve and for room; false when a set before
// it has the converter's fault, and so it is not to be made.
bool reserve(animate_batch& b, int32_t index, uint64_t bytes)
{
    std::unique_lock<std::mutex> hold(b.lock);
    b.changed.wait(hold, [&] {
        return b.stop_at < index ||
               (b.next_to_reserve == index && (b.reserved == 0 || b.reserved + bytes <= b.options->memory_limit));
    });
    if (b.stop_at < index)
        return false;
    ++b.next_to_reserve;
    b.reserved += bytes;
    b.changed.notify_all();
    return true;
}

set_report& slot(animate_batch& b, int32_t index)
{
    return b.reports[index % b.window];
}

// One set, read, measured and encoded with its own reading of the input.
void make_set(animate_batch& b, const kit_container& c, int32_t index)
{
    set_report& r = slot(b, index);
    {
        // The reporter may be waiting on this slot's `done` already.
        std::lock_guard<std::mutex> hold(b.lock);
        r = set_report{};
    }
    r.animation = set_animation{set_outcome::made, {}, {}, nullptr};
    WebPDataInit(&r.animation.data);
    // A set not asked for is not read, and none is begun once interrupted.
    const bool chosen = set_chosen(b.options->sets, index);
    const bool wanted = chosen && interruption() == 0;
    texture_set set{};
    kit_fault& k = r.animation.fault;
    k.f = wanted ? read_set(c, index, set) : fault{};
    if (wanted && !k.f)
        k = measure_set(c, index, set, r.extent);
    r.refused = !k.f && (r.extent.width > max_webp_side || r.extent.height > max_webp_side);
    const bool encode = wanted && !k.f && !r.refused && r.extent.images > 0;
    r.reserved = encode ? set_working_bytes(r.extent) : 0;
    if (!reserve(b, index, r.reserved)) {
        release_texture_set(set);
        return;
    }
    if (k.f)
        r.animation.outcome = set_outcome::fault;
    else if (encode)
        r.animation = encode_set(c, index, set, r.extent, b.options->fps);
    release_texture_set(set);
    r.interrupted = chosen && interruption() != 0 && (!wanted || r.animation.outcome == set_outcome::failed);
    std::lock_guard<std::mutex> hold(b.lock);
    r.done = true;
    if ((r.animation.outcome == set_outcome::fault || r.interrupted) && index < b.stop_at)
        b.stop_at = index;
    b.changed.notify_all();
}

// Takes sets in order until none is left or one before has the fault.
void* run_worker(void* context)
{
    auto& b = *static_cast<animate_batch*>(context);
    kit_container c{};
    const bool opened = !open_container(b.input, nullptr, c);
    for (;;) {
        int32_t index = 0;
        {
            std::unique_lock<std::mutex> hold(b.lock);
            const auto stopped = [&] { return b.next_set >= b.count || b.next_set > b.stop_at; };
            b.changed.wait(hold, [&] { return stopped() || b.next_set < b.committed + b.window; });
            if (stopped())
                break;
            index = b.next_set++;
        }
        if (opened) {
            make_set(b, c, index);
        } else {
            // The input opened once already; a second reading that fails is the converter's fault too.
            kit_fault k{};
            k.f = make_fault(fault_kind::cannot_open);
            {
                std::lock_guard<std::mutex> hold(b.lock);
                slot(b, index) = set_report{};
            }
            slot(b, index).animation = set_animation{set_outcome::fault, k, {}, nullptr};
            reserve(b, index, 0);
            std::lock_guard<std::mutex> hold(b.lock);
            slot(b, index).done = true;
            b.stop_at = index < b.stop_at ? index : b.stop_at;
            b.changed.notify_all();
        }
    }
    close_container(c);
    return nullptr;
}

// The set's file and its line, or its complaint; false at the converter's fault.
bool report_set(animate_batch& b, int32_t index)
{
    set_report& r = slot(b, index);
    set_animation& a = r.animation;
    bool go_on = true;
    if (r.interrupted) {
        go_on = false;
    } else if (a.outcome == set_outcome::fault) {
        complain_of(b, a.fault);
        go_on = false;
    } else if (r.refused) {
        complain(b, "set %d: a canvas of %ux%u is beyond WebP's %ux%u", int(index), r.extent.width,
                 r.extent.height, max_webp_side, max_webp_side);
    } else if (r.extent.images == 0) {
    } else if (a.outcome == set_outcome::failed) {
        complain(b, "set %d: the animation could not be made: %s", int(index), a.failure);
    } else {
        char* name = animation_name(b.input, b.options->folder, index);
        if (name != nullptr && write_whole_file(name, a.data.bytes, a.data.size, output_mode::temporary) ==
                                   output_outcome::written) {
            std::fprintf(b.out, "%s: %u image%s, %ux%u\n", name, r.extent.images, plural(r.extent.images),
                         r.extent.width, r.extent.height);
            ++b.written;
        } else {
            complain(b, "%s: cannot be written: %s", name != nullptr ? name : "set", std::strerror(errno));
        }
        std::free(name);
    }
    WebPDataClear(&a.data);
    return go_on;
}

// A set written and reported: its memory given back, and its slot free for
// a later set.
void retire_set(animate_batch& b, int32_t index)
{
    std::lock_guard<std::mutex> hold(b.lock);
    b.reserved -= slot(b, index).reserved;
    slot(b, index).done = false;
    b.committed = index + 1;
    b.changed.notify_all();
}

// Writes the sets in order as they are done, until the converter's fault.
void report_in_order(animate_batch& b)
{
    for (int32_t i = 0; i < b.count; ++i) {
        {
            std::unique_lock<std::mutex> hold(b.lock);
            b.changed.wait(hold, [&] { return slot(b, i).done; });
        }
        const bool go_on = report_set(b, i);
        retire_set(b, i);
        if (!go_on)
            return;
    }
}

// One at a time, without threads: the same steps in the same order.
void make_and_report_in_turn(animate_batch& b)
{
    kit_container c{};
    kit_fault k{};
    k.f = open_container(b.input, nullptr, c);
    for (int32_t i = 0; !k.f && i < b.count; ++i) {
        b.next_set = i + 1;
        make_set(b, c, i);
        const bool go_on = report_set(b, i);
        retire_set(b, i);
        if (!go_on)
            break;
    }
    close_container(c);
    if (k.f)
        complain_of(b, k);
}

void make_sets(animate_batch& b, unsigned jobs)
{
    const unsigned workers = uint64_t(jobs) < uint64_t(b.count) ? jobs : unsigned(b.count);
    auto* threads = workers > 1 ? static_cast<pthread_t*>(allocate_or_null(workers * sizeof(pthread_t))) : nullptr;
    unsigned started = 0;
    while (threads != nullptr && started < workers && pthread_create(&threads[started], nullptr, run_worker, &b) == 0)
        ++started;
    if (started == 0) {
        make_and_report_in_turn(b);
    } else {
        report_in_order(b);
        // Workers still on a set after the fault finish it, unwritten.
        {
            std::lock_guard<std::mutex> hold(b.lock);
            b.stop_at = b.stop_at < b.next_set ? b.stop_at : b.next_set;
            b.changed.notify_all();
        }
        for (unsigned i = 0; i < started; ++i)
            pthread_join(threads[i], nullptr);
        for (int32_t i = 0; i < b.window; ++i)
            WebPDataClear(&b.reports[i].animation.data);
    }
    std::free(threads);
}

}  // namespace

unsigned long long frame_time(unsigned frame, unsigned fps)
{
    return (static_cast<unsigned long long>(frame) * 2000 + fps) / (2ull * fps);
}

int animate_input(const char* input, const animate_options& options, FILE* out, FILE* err)
{
    if (options.folder != nullptr && !make_folder(options.folder)) {
        std::fprintf(err, "mirabon-kit: %s: cannot make the folder: %s\n", options.folder, std::strerror(errno));
        return 1;
    }
    animate_batch b{input, &options, out, err, 0, nullptr, 0, 0, {}, {}, 0, 0, 0, 0, 0, false};
    kit_container c{};
    kit_fault k{};
    k.f = open_container(input, nullptr, c);
    if (!k.f)
        k.f = read_set_total(c, b.count);
    close_container(c);
    b.count = sets_to_walk(options.sets, b.count > 0 ? b.count : 0);
    b.stop_at = b.count;
    const unsigned jobs = options.jobs != 0 ? options.jobs : available_processors();
    b.window = int32_t(2 * jobs);
    b.reports = static_cast<set_report*>(std::calloc(size_t(b.window), sizeof(set_report)));
    if (k.f)
        complain_of(b, k);
    else if (b.reports == nullptr)
        complain(b, "out of memory");
    else
        make_sets(b, jobs);
    std::free(b.reports);
    if (interruption() != 0)
        std::fprintf(out, "%s: %u file%s, interrupted\n", input, b.written, plural(b.written));
    if (!flush_lines(out, err))
        return 1;
    return b.failed ? 1 : 0;
}
