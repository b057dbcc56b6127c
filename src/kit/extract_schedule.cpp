#include "kit/extract_schedule.h"

#include <pthread.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>

#include "common/fault.h"
#include "common/input_file.h"
#include "common/output_file.h"
#include "common/output_names.h"
#include "common/call_stop.h"
#include "kit/counting_files.h"
#include "kit/extract_report.h"
#include "kit/output.h"
#include "kit/palette_export.h"
#include "run/run.h"

namespace {

// The converter's own lines are not the kit's: only its messages are kept.
ssize_t drop_lines(void*, const char*, size_t size)
{
    return ssize_t(size);
}

char* run_input(batch& b, const char* input, FILE* stream, const run_request& base, input_report& r)
{
    char* messages = nullptr;
    size_t messages_size = 0;
    FILE* err = open_memstream(&messages, &messages_size);
    FILE* out = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, drop_lines, nullptr, nullptr});
    const output_mode mode = b.options->no_clobber ? output_mode::no_clobber : output_mode::temporary;
    counted_files files{&b, mode, {0}, {0}, {0}, {0}, nullptr, 0, int(&r - b.reports)};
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
        request.files = counting_image_files(files);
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
    // An image that could not be created (a name too long, a folder in
    // its place) is said as such, naming it.
    if (!r.converted && files.unwritable != nullptr && err != nullptr) {
        char* said = nullptr;
        if (asprintf(&said, "%s: cannot be written: %s\n", files.unwritable, std::strerror(files.unwritable_error)) >= 0) {
            std::free(messages);
            messages = said;
        }
    }
    std::free(files.unwritable);
    if (err == nullptr) {
        std::free(messages);
        return nullptr;
    }
    return messages;
}

// After the images: their palettes, each file whole; a failure fails the input.
void put_palettes(batch& b, const char* input, const char* stem, input_report& r)
{
    const output_mode mode = b.options->no_clobber ? output_mode::no_clobber : output_mode::temporary;
    palette_export counts{};
    char* message = nullptr;
    const file_note note{b.options->notes.file != nullptr ? b.options->notes.context : nullptr,
                         b.options->notes.file, int(&r - b.reports)};
    r.converted = export_palettes(input, stem, b.options->sets, mode, counts, &message, note);
    r.palette_files = counts.written;
    r.skipped += counts.skipped;
    if (r.converted)
        return;
    // Its words after the converter's, which are none for a converted input.
    std::free(r.messages);
    r.messages = message;
}

void convert_input(batch& b, int index, unsigned jobs, uint64_t budget)
{
    input_report& r = b.reports[index];
    if (!r.refused) {
        const char* input = b.inputs[index];
        char* stem = b.options->stems != nullptr ? strdup(b.options->stems[index]) : output_stem(input, b.options->folder);
        FILE* stream = open_input_file(input);
        run_request base{stem, nullptr, nullptr, nullptr, {}, jobs, budget, b.options->sets};
        base.indexed = b.options->indexed;
        if (b.options->stop != nullptr && b.options->stop->ask != nullptr)
            base.progress = work_progress{b.options->stop, [](void* stop, uint64_t done, uint64_t total) {
                                              return !stop_asked(static_cast<call_stop*>(stop), done, total);
                                          }};
        r.messages = run_input(b, input, stream, base, r);
        if (stream != nullptr)
            std::fclose(stream);
        if (r.converted && b.options->palettes && stem != nullptr && !stop_said(b.options->stop))
            put_palettes(b, input, stem, r);
        std::free(stem);
        // Its messages then tell of the stop, not of the input.
        r.interrupted = !r.converted && stop_said(b.options->stop);
        if (b.options->notes.input != nullptr)
            b.options->notes.input(b.options->notes.context, index, r.converted);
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
    auto& self = *static_cast<runner*>(context);
    // Once interrupted, no input is begun; a caller's callback is asked
    // before each, with the inputs before it.
    while (!stop_said(self.b->options->stop)) {
        const int index = self.b->next_input++;
        if (index >= self.b->count || stop_asked(self.b->options->stop, uint64_t(index), uint64_t(self.b->count)))
            break;
        convert_input(*self.b, index, self.jobs, self.budget);
    }
    return nullptr;
}

}  // namespace

void count_for_the_bar(batch& b)
{
    if (!b.bar)
        return;
    b.expected = static_cast<image_count*>(std::calloc(size_t(b.count), sizeof(image_count)));
    b.bar = b.expected != nullptr;
    int64_t images = 0;
    int64_t pixels = 0;
    for (int i = 0; b.bar && i < b.count && !stop_said(b.options->stop); ++i) {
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
    for (unsigned k = 0; runners != nullptr && k < b.runners; ++k) {
        const unsigned jobs = share + (k < extra ? 1 : 0);
        runners[k] = runner{&b, jobs, default_budget * jobs / jobs_in_all, {}, false};
        if (k > 0)
            runners[k].started = start(&runners[k].thread, nullptr, run_inputs, &runners[k]) == 0;
    }
    runner alone{&b, jobs_in_all, default_budget, {}, false};
    run_inputs(runners != nullptr ? &runners[0] : &alone);
    for (unsigned k = 1; runners != nullptr && k < b.runners; ++k)
        if (runners[k].started)
            pthread_join(runners[k].thread, nullptr);
    std::free(runners);
}
