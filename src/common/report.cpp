#include "common/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/memory.h"

namespace {

// Set and read by the reading thread only.
const report_route* active_route = nullptr;

void vreport(bool to_error, const char* format, va_list args)
{
    if (active_route == nullptr) {
        if (to_error)
            std::fflush(stdout);
        std::vfprintf(to_error ? stderr : stdout, format, args);
        return;
    }
    char small[256];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    const size_t size = size_t(length);
    if (size < sizeof small) {
        active_route->text(active_route->context, to_error, small, size);
    } else {
        // Long input paths make long lines. Without the memory for one, the
        // images before it are finished first and the run goes on one image
        // at a time, so the line still comes in its place.
        auto* text = static_cast<char*>(allocate_or_null(uint64_t(size) + 1));
        if (text != nullptr) {
            std::vsnprintf(text, size + 1, format, again);
            active_route->text(active_route->context, to_error, text, size);
            std::free(text);
        } else {
            active_route->finish(active_route->context);
            if (to_error)
                std::fflush(stdout);
            std::vfprintf(to_error ? stderr : stdout, format, again);
        }
    }
    va_end(again);
}

}  // namespace

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vreport(false, format, args);
    va_end(args);
}

void complain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vreport(true, format, args);
    va_end(args);
}

void fail_with(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vreport(true, format, args);
    va_end(args);
    if (active_route != nullptr)
        active_route->finish(active_route->context);
    std::exit(1);
}

void fail_container()
{
    fail_with("failed.\n");
}

void emit_out(const char* text, size_t size)
{
    std::fwrite(text, 1, size, stdout);
}

void emit_error(const char* text, size_t size)
{
    std::fflush(stdout);
    std::fwrite(text, 1, size, stderr);
}

void route_reports(const report_route* route)
{
    active_route = route;
}
