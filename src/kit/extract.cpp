#include "kit/extract.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/fault.h"
#include "common/input_file.h"
#include "common/messages.h"
#include "common/output_names.h"
#include "kit/output.h"
#include "kit/progress.h"
#include "kit/reading.h"
#include "run/run.h"
#include "texture/render.h"

namespace {

using clock_type = std::chrono::steady_clock;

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
    std::atomic<int64_t> images_expected;
    int64_t* expected;  // each input's images, as counted before the start

    // Held while writing to either stream, so lines never mix with the bar.
    std::mutex print_lock;
    uint64_t images;  // images written, all inputs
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
    const progress_view view{b.images_done.load(),
                             uint64_t(b.images_expected.load() > 0 ? b.images_expected.load() : 0),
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
    std::atomic<uint64_t> written;  // images of this input that came out whole
    std::atomic<uint64_t> closed;   // its files, whole or not
};

struct counted_file {
    counted_files* files;
    FILE* file;
    uint64_t bytes;
    bool failed;
};

void* open_counted(void* context, const char* name)
{
    auto* files = static_cast<counted_files*>(context);
    auto* handle = static_cast<counted_file*>(std::malloc(sizeof(counted_file)));
    if (handle == nullptr)
        return nullptr;
    *handle = counted_file{files, std::fopen(name, "wb"), 0, false};
    if (handle->file == nullptr) {
        std::free(handle);
        return nullptr;
    }
    return handle;
}

bool write_counted(void* h, const unsigned char* data, size_t size)
{
    auto* handle = static_cast<counted_file*>(h);
    const bool ok = std::fwrite(data, 1, size, handle->file) == size;
    handle->bytes += size;
    handle->failed = handle->failed || !ok;
    return ok;
}

void flush_counted(void* h)
{
    std::fflush(static_cast<counted_file*>(h)->file);
}

// An image libpng refuses leaves an empty file, one that cannot be
// written a failed write: neither counts as written.
bool close_counted(void* h)
{
    auto* handle = static_cast<counted_file*>(h);
    const bool ok = std::fclose(handle->file) == 0;
    if (ok && !handle->failed && handle->bytes > 0)
        ++handle->files->written;
    ++handle->files->closed;
    ++handle->files->b->images_done;
    std::free(handle);
    return ok;
}

// The converter's own lines are not the kit's: only its messages are kept.
ssize_t discard(void*, const char*, size_t size)
{
    return ssize_t(size);
}

// ---- One input

void report(batch& b, const char* input, const char* messages, bool converted, uint64_t written)
{
    std::lock_guard<std::mutex> hold(b.print_lock);
    if (b.bar)
        wipe_bar(b);
    if (messages != nullptr && *messages != '\0')
        print_prefixed(b.err, input, messages);
    if (converted && !b.options->quiet) {
        std::fprintf(b.out, "%s: %llu image%s\n", input, static_cast<unsigned long long>(written),
                     plural(written));
        std::fflush(b.out);
    }
    b.images += written;
    b.failures += converted ? 0 : 1;
    if (b.bar)
        draw_bar(b);
}

void convert_input(batch& b, int index, unsigned jobs, uint64_t budget)
{
    const char* input = b.inputs[index];
    char* stem = output_stem(input, b.options->folder);
    FILE* stream = open_input_file(input);
    char* messages = nullptr;
    size_t messages_size = 0;
    FILE* err = open_memstream(&messages, &messages_size);
    FILE* out = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
    counted_files files{&b, {0}, {0}};
    bool converted = false;
    if (stream == nullptr) {
        char* text = fault_text(make_fault(fault_kind::cannot_open), input);
        if (err != nullptr)
            std::fputs(text != nullptr ? text : "out of memory\n", err);
        std::free(text);
    } else if (stem == nullptr || err == nullptr || out == nullptr) {
        if (err != nullptr)
            std::fputs("out of memory\n", err);
    } else {
        const image_files sink{&files, open_counted, write_counted, flush_counted, close_counted};
        const run_request request{stem, stream, out, err, sink, jobs, budget};
        converted = run_conversion(request) == 0;
    }
    if (stream != nullptr)
        std::fclose(stream);
    if (out != nullptr)
        std::fclose(out);
    if (err != nullptr)
        std::fclose(err);
    // What the bar expected of this input gives way to what it came to.
    if (b.bar)
        b.images_expected += int64_t(files.closed.load()) - b.expected[index];
    report(b, input, err != nullptr ? messages : "out of memory\n", converted, files.written.load());
    std::free(messages);
    std::free(stem);
}

struct runner {
    batch* b;
    unsigned jobs;
    uint64_t budget;
    pthread_t thread;
};

void* run_inputs(void* context)
{
    auto& r = *static_cast<runner*>(context);
    for (;;) {
        const int index = r.b->next_input++;
        if (index >= r.b->count)
            return nullptr;
        convert_input(*r.b, index, r.jobs, r.budget);
    }
}

// The total is known before the start only where it is shown.
void count_for_the_bar(batch& b)
{
    if (!b.bar)
        return;
    b.expected = static_cast<int64_t*>(std::calloc(size_t(b.count), sizeof(int64_t)));
    b.bar = b.expected != nullptr;
    int64_t expected = 0;
    for (int i = 0; b.bar && i < b.count; ++i)
        expected += b.expected[i] = int64_t(count_images(b.inputs[i]));
    b.images_expected = expected;
}

// The runners, each with its share of the jobs: the first runs here, the
// others on threads of their own as far as threads can be had.
void run_side_by_side(batch& b, unsigned jobs_in_all)
{
    auto* runners = static_cast<runner*>(std::calloc(b.runners, sizeof(runner)));
    unsigned started = 0;
    const unsigned share = jobs_in_all / b.runners;
    const unsigned extra = jobs_in_all % b.runners;
    for (unsigned r = 0; runners != nullptr && r < b.runners; ++r) {
        const unsigned jobs = share + (r < extra ? 1 : 0);
        runners[r] = runner{&b, jobs, default_budget * jobs / jobs_in_all, {}};
        if (r > 0 && pthread_create(&runners[r].thread, nullptr, run_inputs, &runners[r]) == 0)
            ++started;
    }
    runner alone{&b, jobs_in_all, default_budget, {}};
    run_inputs(runners != nullptr ? &runners[0] : &alone);
    for (unsigned r = 1; r <= started; ++r)
        pthread_join(runners[r].thread, nullptr);
    std::free(runners);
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
    count_for_the_bar(b);
    pthread_t ticker{};
    const bool ticking = b.bar && pthread_create(&ticker, nullptr, run_ticker, &b) == 0;
    run_side_by_side(b, options.jobs);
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
    std::free(b.expected);
    std::fprintf(out, "%d input%s, %llu image%s, %d failure%s\n", count, plural(count),
                 static_cast<unsigned long long>(b.images), plural(b.images), b.failures,
                 plural(b.failures));
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "mirabon-kit: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return b.failures == 0 ? 0 : 1;
}
