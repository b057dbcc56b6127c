/*
 * Draws and wipes a one-line progress bar, and keeps it fresh from a thread that runs until the
 * batch ends. Counts come from atomics in the batch; print_lock keeps the bar apart from other
 * output.
 */
#include "kit/extract_ticker.h"

#include <cstring>

#include "kit/output.h"
#include "kit/progress.h"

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
        // tick_lock guards `ending` and is let go while drawing, so this thread never holds it
        // together with print_lock.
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
