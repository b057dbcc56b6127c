#include "kit/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/byte_order.h"
#include "common/fault.h"
#include "common/input_file.h"
#include "common/memory.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/output_names.h"
#include "common/temporary_files.h"
#include "kit/output.h"
#include "kit/progress.h"
#include "kit/reading.h"
#include "run/run.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One input's outcome, held until every input before it is printed.
struct input_report {
    char* messages;  // the converter's words, or the kit's refusal
    uint64_t written;
    uint64_t skipped;
    bool converted;
    bool refused;      // its images would take another input's names
    bool interrupted;  // a signal stopped it before its end
    bool done;
};

struct batch {
    char* const* inputs;
    int count;
    const extract_options* options;
    FILE* out;
    FILE* err;
    unsigned runners;
    bool bar;  // the progress bar is shown
    clock_type::time_point start;

    std::atomic<int> next_input;
    std::atomic<uint64_t> images_done;  // files finished, for the bar
    std::atomic<uint64_t> pixels_done;
    std::atomic<int64_t> images_expected;
    std::atomic<int64_t> pixels_expected;
    image_count* expected;  // each input's, as counted before the start
    input_report* reports;

    // Held while writing to either stream, so lines never mix with the bar.
    std::mutex print_lock;
    int next_report;  // the first input not printed yet
    int finished;     // inputs run to their end, converted or not
    uint64_t images;  // images written, all inputs
    uint64_t skipped;
    int failures;

    std::mutex tick_lock;
    std::condition_variable tick;
    bool ending;
};

// ---- The bar

// Caller holds print_lock.
void draw_bar(batch& b)
{
    char line[512];
    const auto clamp = [](int64_t v) { return uint64_t(v > 0 ? v : 0); };
    const progress_view view{b.images_done.load(), clamp(b.images_expected.load()), b.pixels_done.load(),
                             clamp(b.pixels_expected.load()),
                             std::chrono::duration<double>(clock_type::now() - b.start).count(),
                             terminal_columns(b.err)};
    const size_t length = format_progress(view, line + 1, sizeof line - 5);
    line[0] = '\r';
    std::memcpy(line + 1 + length, "\033[K", 3);
    std::fwrite(line, 1, length + 4, b.err);
    std::fflush(b.err);
}

void wipe_bar(batch& b)
{
    std::fputs("\r\033[K", b.err);
    std::fflush(b.err);
}

void* run_ticker(void* context)
{
    auto& b = *static_cast<batch*>(context);
    std::unique_lock<std::mutex> hold(b.tick_lock);
    while (!b.ending) {
        hold.unlock();
        {
            std::lock_guard<std::mutex> print(b.print_lock);
            draw_bar(b);
        }
        hold.lock();
        b.tick.wait_for(hold, std::chrono::milliseconds(200), [&] { return b.ending; });
    }
    return nullptr;
}

// ---- Files, counted

struct counted_files {
    batch* b;
    output_mode mode;
    // Counted by whichever thread commits, read once the run is over.
    std::atomic<uint64_t> written;  // images of this input that came out whole
    std::atomic<uint64_t> skipped;  // kept as they were (--no-clobber)
    std::atomic<uint64_t> closed;   // its files, whole or not
    std::atomic<uint64_t> pixels;   // of the images closed
};

// What an image's last twelve bytes are when libpng has finished it.
constexpr unsigned char png_end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

struct counted_file {
    counted_files* files;
    output_file* file;
    uint64_t bytes;
    unsigned char head[24];  // the signature and IHDR's width and height
    unsigned char tail[12];
};

void* open_counted(void* context, const char* name)
{
    auto* files = static_cast<counted_files*>(context);
    // No image is begun once the run is interrupted.
    if (interruption() != 0)
        return nullptr;
    auto* handle = static_cast<counted_file*>(allocate_or_null(sizeof(counted_file)));
    if (handle == nullptr)
        return nullptr;
    *handle = counted_file{files, nullptr, 0, {}, {}};
    // An image that exists already under --no-clobber is written beside
    // it all the same, and kept out by the link into place: the one check
    // that no file appearing meanwhile escapes.
    handle->file = open_output_file(name, files->mode);
    if (handle->file == nullptr) {
        std::free(handle);
        return nullptr;
    }
    return handle;
}

bool write_counted(void* h, const unsigned char* data, size_t size)
{
    auto* handle = static_cast<counted_file*>(h);
    if (interruption() != 0)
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
    return write_output_file(handle->file, data, size);
}

void flush_counted(void* h)
{
    flush_output_file(static_cast<counted_file*>(h)->file);
}

// An image comes out under its name only when libpng finished it: one it
// refuses, one cut short by a failed write or a signal never shows.
bool close_counted(void* h)
{
    auto* handle = static_cast<counted_file*>(h);
    counted_files& files = *handle->files;
    const bool whole = handle->bytes >= sizeof png_end &&
                       std::memcmp(handle->tail, png_end, sizeof png_end) == 0 && interruption() == 0;
    const output_outcome outcome = close_output_file(handle->file, whole);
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
    std::free(handle);
    return outcome != output_outcome::failed;
}

// The converter's own lines are not the kit's: only its messages are kept.
ssize_t discard(void*, const char*, size_t size)
{
    return ssize_t(size);
}

// ---- What each input gave, in the order of the inputs

// Caller holds print_lock.
void print_report(batch& b, int index, input_report& r)
{
    const char* input = b.inputs[index];
    const bool quiet = b.options->quiet;
    b.images += r.written;
    b.skipped += r.skipped;
    if (r.interrupted) {
        if (!quiet)
            std::fprintf(b.out, "%s: %llu image%s, interrupted\n", input, static_cast<unsigned long long>(r.written),
                         plural(r.written));
        std::fflush(b.out);
        return;
    }
    ++b.finished;
    b.failures += r.converted ? 0 : 1;
    std::fflush(b.out);
    print_prefixed(b.err, input, r.messages != nullptr ? r.messages : "out of memory\n");
    if (r.converted && !quiet) {
        std::fprintf(b.out, "%s: %llu image%s", input, static_cast<unsigned long long>(r.written),
                     plural(r.written));
        if (r.skipped != 0)
            std::fprintf(b.out, ", %llu kept", static_cast<unsigned long long>(r.skipped));
        std::fputc('\n', b.out);
    }
    std::fflush(b.out);
}

// The input is done: it and every one after it that is done too are
// printed, so the lines follow the inputs whatever finishes first.
void publish(batch& b, int index)
{
    std::lock_guard<std::mutex> hold(b.print_lock);
    b.reports[index].done = true;
    if (b.next_report < b.count && b.reports[b.next_report].done && b.bar)
        wipe_bar(b);
    for (; b.next_report < b.count && b.reports[b.next_report].done; ++b.next_report) {
        input_report& r = b.reports[b.next_report];
        print_report(b, b.next_report, r);
        std::free(r.messages);
        r.messages = nullptr;
    }
    if (b.bar)
        draw_bar(b);
}

// ---- One input

char* run_input(batch& b, const char* input, FILE* stream, const run_request& base, input_report& r)
{
    char* messages = nullptr;
    size_t messages_size = 0;
    FILE* err = open_memstream(&messages, &messages_size);
    FILE* out = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
    const output_mode mode = b.options->no_clobber ? output_mode::no_clobber : output_mode::temporary;
    counted_files files{&b, mode, {0}, {0}, {0}, {0}};
    if (stream == nullptr) {
        char* text = fault_text(make_fault(fault_kind::cannot_open), input);
        if (err != nullptr)
            std::fputs(text != nullptr ? text : "out of memory\n", err);
        std::free(text);
    } else if (base.input_path == nullptr || err == nullptr || out == nullptr) {
        if (err != nullptr)
            std::fputs("out of memory\n", err);
    } else {
        run_request request = base;
        request.input = stream;
        request.out = out;
        request.err = err;
        request.files = image_files{&files, open_counted, write_counted, flush_counted, close_counted};
        r.converted = run_conversion(request) == 0;
    }
    if (out != nullptr)
        std::fclose(out);
    if (err != nullptr)
        std::fclose(err);
    r.written = files.written;
    r.skipped = files.skipped;
    // What the bar expected of this input gives way to what it came to.
    if (b.bar) {
        const int64_t index = &r - b.reports;
        b.images_expected += int64_t(files.closed.load()) - int64_t(b.expected[index].images);
        b.pixels_expected += int64_t(files.pixels.load()) - int64_t(b.expected[index].pixels);
    }
    if (err == nullptr) {
        std::free(messages);
        return nullptr;
    }
    return messages;
}

void convert_input(batch& b, int index, unsigned jobs, uint64_t budget)
{
    input_report& r = b.reports[index];
    if (!r.refused) {
        const char* input = b.inputs[index];
        char* stem = output_stem(input, b.options->folder);
        FILE* stream = open_input_file(input);
        const run_request base{stem, nullptr, nullptr, nullptr, {}, jobs, budget, b.options->sets};
        r.messages = run_input(b, input, stream, base, r);
        if (stream != nullptr)
            std::fclose(stream);
        std::free(stem);
        // Its messages then tell of the stop, not of the input.
        r.interrupted = !r.converted && interruption() != 0;
    }
    publish(b, index);
}

struct runner {
    batch* b;
    unsigned jobs;
    uint64_t budget;
    pthread_t thread;
    bool started;
};

void* run_inputs(void* context)
{
    auto& r = *static_cast<runner*>(context);
    // Once interrupted, no input is begun.
    while (interruption() == 0) {
        const int index = r.b->next_input++;
        if (index >= r.b->count)
            break;
        convert_input(*r.b, index, r.jobs, r.budget);
    }
    return nullptr;
}

// The total is known before the start only where it is shown.
void count_for_the_bar(batch& b)
{
    if (!b.bar)
        return;
    b.expected = static_cast<image_count*>(std::calloc(size_t(b.count), sizeof(image_count)));
    b.bar = b.expected != nullptr;
    int64_t images = 0;
    int64_t pixels = 0;
    for (int i = 0; b.bar && i < b.count && interruption() == 0; ++i) {
        if (!b.reports[i].refused)
            b.expected[i] = count_images(b.inputs[i], b.options->sets);
        images += int64_t(b.expected[i].images);
        pixels += int64_t(b.expected[i].pixels);
    }
    b.images_expected = images;
    b.pixels_expected = pixels;
}

// The runners, each with its share of the jobs: the first runs here, the
// others on threads of their own as far as threads can be had. The inputs
// go to whichever runner is free, so a thread that could not be started
// leaves none behind.
void run_side_by_side(batch& b, unsigned jobs_in_all)
{
    const thread_starter start = b.options->start_thread != nullptr ? b.options->start_thread : pthread_create;
    auto* runners = static_cast<runner*>(std::calloc(b.runners, sizeof(runner)));
    const unsigned share = jobs_in_all / b.runners;
    const unsigned extra = jobs_in_all % b.runners;
    for (unsigned r = 0; runners != nullptr && r < b.runners; ++r) {
        const unsigned jobs = share + (r < extra ? 1 : 0);
        runners[r] = runner{&b, jobs, default_budget * jobs / jobs_in_all, {}, false};
        if (r > 0)
            runners[r].started = start(&runners[r].thread, nullptr, run_inputs, &runners[r]) == 0;
    }
    runner alone{&b, jobs_in_all, default_budget, {}, false};
    run_inputs(runners != nullptr ? &runners[0] : &alone);
    for (unsigned r = 1; runners != nullptr && r < b.runners; ++r)
        if (runners[r].started)
            pthread_join(runners[r].thread, nullptr);
    std::free(runners);
}

// ---- Inputs whose images would take the same names

// The folder an input's images go to, as a file, and the name they start
// with: two inputs with the same of both would write the same files.
struct name_key {
    bool have_folder;  // else the stem as written stands for the folder too
    dev_t device;
    ino_t inode;
    char* stem;
    const char* base;  // of the stem, after its folder
    int index;
};

int compare_keys(const name_key& a, const name_key& b)
{
    if (a.have_folder != b.have_folder)
        return a.have_folder ? 1 : -1;
    if (a.have_folder && (a.device != b.device || a.inode != b.inode))
        return a.device != b.device ? (a.device < b.device ? -1 : 1) : (a.inode < b.inode ? -1 : 1);
    return std::strcmp(a.have_folder ? a.base : a.stem, b.have_folder ? b.base : b.stem);
}

name_key key_of(const char* input, const char* folder, int index)
{
    name_key key{false, 0, 0, output_stem(input, folder), nullptr, index};
    if (key.stem == nullptr)
        return key;
    char* slash = std::strrchr(key.stem, '/');
    key.base = slash != nullptr ? slash + 1 : key.stem;
    struct stat info {};
    if (slash == key.stem) {
        key.have_folder = stat("/", &info) == 0;
    } else if (slash != nullptr) {
        *slash = '\0';
        key.have_folder = stat(key.stem, &info) == 0;
        *slash = '/';
    } else {
        key.have_folder = stat(".", &info) == 0;
    }
    key.device = info.st_dev;
    key.inode = info.st_ino;
    return key;
}

// Every input after the first of a name is refused, naming the first.
// False when there is not the memory to tell.
bool refuse_same_names(batch& b)
{
    auto* keys = static_cast<name_key*>(allocate_or_null(uint64_t(b.count) * sizeof(name_key)));
    bool ok = keys != nullptr;
    for (int i = 0; ok && i < b.count; ++i)
        ok = (keys[i] = key_of(b.inputs[i], b.options->folder, i)).stem != nullptr;
    if (ok)
        std::sort(keys, keys + b.count, [](const name_key& x, const name_key& y) {
            const int order = compare_keys(x, y);
            return order != 0 ? order < 0 : x.index < y.index;
        });
    // Sorted, each run of one key starts with its earliest input.
    for (int i = 1, first = 0; ok && i < b.count; ++i) {
        if (compare_keys(keys[i - 1], keys[i]) != 0) {
            first = i;
            continue;
        }
        input_report& r = b.reports[keys[i].index];
        r.refused = true;
        const char* earlier = b.inputs[keys[first].index];
        const size_t size = std::strlen(earlier) + 64;
        r.messages = static_cast<char*>(allocate_or_null(size));
        if (r.messages != nullptr)
            std::snprintf(r.messages, size, "gives images of the same names as %s: not converted\n",
                          earlier);
    }
    for (int i = 0; keys != nullptr && i < b.count; ++i)
        std::free(keys[i].stem);
    std::free(keys);
    return ok;
}

void print_summary(batch& b)
{
    const int count = b.count;
    if (interruption() != 0)
        std::fprintf(b.out, "%d of ", b.finished);
    std::fprintf(b.out, "%d input%s, %llu image%s, %d failure%s", count, plural(count),
                 static_cast<unsigned long long>(b.images), plural(b.images), b.failures, plural(b.failures));
    if (b.options->no_clobber)
        std::fprintf(b.out, ", %llu kept", static_cast<unsigned long long>(b.skipped));
    std::fputs(interruption() != 0 ? ", interrupted\n" : "\n", b.out);
}

void run_batch(batch& b)
{
    count_for_the_bar(b);
    pthread_t ticker{};
    const bool ticking = b.bar && pthread_create(&ticker, nullptr, run_ticker, &b) == 0;
    run_side_by_side(b, b.options->jobs);
    if (ticking) {
        {
            std::lock_guard<std::mutex> hold(b.tick_lock);
            b.ending = true;
        }
        b.tick.notify_all();
        pthread_join(ticker, nullptr);
    }
    if (b.bar)
        wipe_bar(b);
    print_summary(b);
}

}  // namespace

int extract_inputs(char* const* inputs, int count, const extract_options& options, FILE* out, FILE* err)
{
    if (options.folder != nullptr && !make_folder(options.folder)) {
        std::fprintf(err, "mirabon-kit: %s: cannot make the folder: %s\n", options.folder, std::strerror(errno));
        return 1;
    }
    batch b{};
    b.inputs = inputs;
    b.count = count;
    b.options = &options;
    b.out = out;
    b.err = err;
    b.bar = !options.quiet && isatty(fileno(err));
    b.start = clock_type::now();
    // Inputs side by side, each with its share of the jobs for its images:
    // many small inputs keep every core busy one image at a time, a few
    // large ones share the cores among their images.
    b.runners = options.jobs < unsigned(count) ? options.jobs : unsigned(count);
    if (b.runners == 0)
        b.runners = 1;
    b.reports = static_cast<input_report*>(std::calloc(size_t(count > 0 ? count : 1), sizeof(input_report)));
    if (b.reports == nullptr || !refuse_same_names(b)) {
        std::fprintf(err, "mirabon-kit: not enough memory for %d inputs\n", count);
        std::free(b.reports);
        return 1;
    }
    run_batch(b);
    for (int i = 0; i < count; ++i)
        std::free(b.reports[i].messages);
    std::free(b.reports);
    std::free(b.expected);
    if (!flush_lines(out, err))
        return 1;
    return b.failures == 0 && interruption() == 0 ? 0 : 1;
}
