// Progress lines and failure messages, in the order a one-at-a-time run
// shows them.
//
// The reading thread prints through `say` and `complain`. While images are
// still being written on other threads, its lines are routed into the commit
// order instead, behind the images that come before them.
#pragma once

#include <cstddef>

// A line (or part) for standard output.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A message for standard error.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Complains and ends the run with status 1, once everything before the
// failure has been written. Only the reading thread calls it.
[[noreturn]] void fail_with(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Container-level failures all share one message.
[[noreturn]] void fail_container();

// Straight out, for the thread that owns the output order. Standard output is
// flushed before anything goes to standard error, so one log of both streams
// reads in the order things happened.
void emit_out(const char* text, size_t size);
void emit_error(const char* text, size_t size);

// Where routed text goes: `text` gets each formatted piece in order.
// `finish` returns once everything routed before it has been written, with
// the route removed and the writing threads stopped; when an image before it
// failed, it ends the run instead. A null route prints straight out.
struct report_route {
    void* context;
    void (*text)(void* context, bool to_error, const char* text, size_t size);
    void (*finish)(void* context);
};
void route_reports(const report_route* route);
