// The one way the program ends on a failure.
#pragma once

// Writes the message to standard error and ends the process with status 1.
[[noreturn]] void fail_with(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Container-level failures all share one message.
[[noreturn]] void fail_container();
