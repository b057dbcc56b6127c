/*
 * Inputs may finish in any order; publish marks one done, then prints the unbroken run of done
 * inputs from next_report on, all under print_lock. Printing an input also adds its counts to the
 * batch's totals. print_summary reads those totals without the lock, so it must follow the last
 * publish.
 */
#include "kit/extract_report.h"

#include <cstdlib>

#include "common/messages.h"
#include "common/temporary_files.h"
#include "kit/extract_ticker.h"
#include "kit/output.h"

namespace {

// Caller holds print_lock.
void print_report(batch& b, int index, input_report& r)
{
    const char* input = b.inputs[index];
    const bool quiet = b.options->quiet;
    // Added before the interrupted return, so images written before a stop still reach the
    // summary, though finished and failures leave that input out.
    b.images += r.written;
    b.skipped += r.skipped;
    b.palette_files += r.palette_files;
    if (r.interrupted) {
        if (!quiet)
            std::fprintf(b.out, "%s: %llu image%s, interrupted\n", input, static_cast<unsigned long long>(r.written),
                         plural(r.written));
        std::fflush(b.out);
        return;
    }
    ++b.finished;
    b.failures += r.converted ? 0 : 1;
    // Flushed before the messages go to the other stream, so the order holds when both share a
    // terminal.
    std::fflush(b.out);
    print_prefixed(b.err, input, r.messages != nullptr ? r.messages : "out of memory\n");
    if (r.converted && !quiet) {
        std::fprintf(b.out, "%s: %llu image%s", input, static_cast<unsigned long long>(r.written),
                     plural(r.written));
        if (b.options->palettes)
            std::fprintf(b.out, ", %llu palette file%s", static_cast<unsigned long long>(r.palette_files),
                         plural(r.palette_files));
        if (r.skipped != 0)
            std::fprintf(b.out, ", %llu kept", static_cast<unsigned long long>(r.skipped));
        std::fputc('\n', b.out);
    }
    std::fflush(b.out);
}

}  // namespace

void publish(batch& b, int index)
{
    std::lock_guard<std::mutex> hold(b.print_lock);
    b.reports[index].done = true;
    if (b.next_report < b.count && b.reports[b.next_report].done && b.bar)
        wipe_bar(b);
    // With three inputs, if 2 ends first and then 1, neither prints; when 0 ends, this loop prints
    // 0, 1 and 2.
    for (; b.next_report < b.count && b.reports[b.next_report].done; ++b.next_report) {
        input_report& r = b.reports[b.next_report];
        print_report(b, b.next_report, r);
        std::free(r.messages);
        // extract_inputs frees this pointer again at the end, so it must be null by then.
        r.messages = nullptr;
    }
    if (b.bar)
        draw_bar(b);
}

void print_summary(batch& b)
{
    const int count = b.count;
    // Gives "2 of 5 inputs" when three were interrupted or never begun.
    if (stop_said(b.options->stop))
        std::fprintf(b.out, "%d of ", b.finished);
    std::fprintf(b.out, "%d input%s, %llu image%s, %d failure%s", count, plural(count),
                 static_cast<unsigned long long>(b.images), plural(b.images), b.failures, plural(b.failures));
    if (b.options->palettes)
        std::fprintf(b.out, ", %llu palette file%s", static_cast<unsigned long long>(b.palette_files),
                     plural(b.palette_files));
    if (b.options->no_clobber)
        std::fprintf(b.out, ", %llu kept", static_cast<unsigned long long>(b.skipped));
    std::fputs(stop_said(b.options->stop) ? ", interrupted\n" : "\n", b.out);
}
