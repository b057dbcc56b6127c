// An extract put together: the same-name refusals, the ticker, the runners
// and the summary, in that order.
#include "kit/extract.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/messages.h"
#include "common/temporary_files.h"
#include "kit/extract_batch.h"
#include "kit/extract_report.h"
#include "kit/extract_schedule.h"
#include "kit/extract_ticker.h"
#include "kit/name_clashes.h"
#include "kit/output.h"

namespace {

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
    if (b.reports == nullptr || (options.stems == nullptr && !refuse_same_names(b))) {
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
    return b.failures == 0 && !stop_said(options.stop) ? 0 : 1;
}
