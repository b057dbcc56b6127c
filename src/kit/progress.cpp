/*
 * Formats a progress line from a snapshot of counts and measures a terminal. The figures are built
 * first in a buffer of their own, because their length decides whether a bar fits before them and
 * how wide it is. Nothing is kept between calls, and printing is left to the caller.
 */
#include "kit/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// "1:05" or "1:02:05"; "--:--" before anything is known.
void format_duration(double seconds, char* text, size_t size)
{
    // Written as a negation so that NaN fails too; the caller passes -1 while there is no rate.
    // The limit is 99:59:59.
    if (!(seconds >= 0) || seconds > 359999) {
        std::snprintf(text, size, "--:--");
        return;
    }
    // Rounded before it is split, so 59.6 prints as 1:00 and not 0:60.
    const auto whole = static_cast<unsigned long>(seconds + 0.5);
    if (whole >= 3600)
        std::snprintf(text, size, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, size, "%lu:%02lu", whole / 60, whole % 60);
}

}  // namespace

size_t format_progress(const progress_view& view, char* line, size_t size)
{
    if (size == 0)
        return 0;
    const uint64_t total = view.total > view.done ? view.total : view.done;
    const double rate = view.seconds > 0 ? double(view.done) / view.seconds : 0;
    const bool by_work = view.work_total > 0;
    // Raised to the work done if that is larger, or the unsigned subtraction for the time left
    // would wrap.
    const uint64_t work_total = by_work ? std::max(view.work_total, view.work_done) : total;
    const uint64_t work_done = by_work ? view.work_done : view.done;
    // With 300 of 1200 pixels done in 10 seconds the rate is 30, and the other 900 take 30
    // seconds.
    const double work_rate = view.seconds > 0 ? double(work_done) / view.seconds : 0;
    char left[24];
    format_duration(work_rate > 0 ? double(work_total - work_done) / work_rate : -1, left, sizeof left);
    char figures[128];
    int n = 0;
    if (rate > 0)
        n = std::snprintf(figures, sizeof figures, " %llu/%llu images  %.1f/s  %s left",
                          static_cast<unsigned long long>(view.done), static_cast<unsigned long long>(total), rate,
                          left);
    else
        n = std::snprintf(figures, sizeof figures, " %llu/%llu images", static_cast<unsigned long long>(view.done),
                          static_cast<unsigned long long>(total));
    const size_t width = view.columns > 1 ? view.columns - 1 : 0;
    // One byte of the buffer is kept for the closing zero.
    const size_t room = width < size - 1 ? width : size - 1;
    const size_t text = n > 0 ? size_t(n) : 0;
    // The bar takes what the figures leave, between 10 and 40 cells; on a
    // narrower terminal the figures go alone, cut to fit.
    size_t used = 0;
    // 12 is two brackets and the least ten cells. At 80 columns with 40 characters of figures,
    // room is 79 and the bar gets 37 cells.
    if (room >= text + 12) {
        size_t cells = room - text - 2;
        cells = cells > 40 ? 40 : cells;
        const size_t filled =
            work_total > 0 ? size_t(double(cells) * double(work_done) / double(work_total)) : 0;
        line[used++] = '[';
        for (size_t i = 0; i < cells; ++i)
            line[used++] = i < filled ? '#' : '-';
        line[used++] = ']';
    }
    // Cuts only when there is no bar, since the bar was sized to leave the figures whole.
    const size_t copied = text < room - used ? text : room - used;
    std::memcpy(line + used, figures, copied);
    used += copied;
    line[used] = '\0';
    return used;
}

unsigned terminal_columns(FILE* stream)
{
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}
