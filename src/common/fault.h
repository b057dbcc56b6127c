// What went wrong, as a value that travels back to whoever drives the run,
// and the words the converter prints for it.
#pragma once

#include <cstddef>
#include <cstdint>

enum class fault_kind {
    none,
    cannot_open,      // "error opening NAME", "failed."
    no_chunks,        // "GTPA and GTEX chunks not found", "failed."
    container,        // "failed."
    render,           // "failed rendering set S frame F"
    texture,          // "failed processing texture"
    expansion,        // "decompression did not go as expected"
    expansion_sizes,  // "O != E" (hex), then as expansion
    image,            // "failed while trying to generate PNG."
    output,           // standard output could not be written
    stopped,          // the caller's progress said stop: no words on the streams
};

struct fault {
    fault_kind kind = fault_kind::none;
    // render: the set and the frame; expansion_sizes: the bytes the stream
    // came to and the bytes announced; output: the errno.
    int64_t first = 0;
    int64_t second = 0;

    explicit operator bool() const { return kind != fault_kind::none; }
};

inline fault make_fault(fault_kind kind, int64_t first = 0, int64_t second = 0)
{
    return fault{kind, first, second};
}

// The message, one or two whole lines, into `text` (NUL-terminated, cut to
// `size`); returns the length it needs, as snprintf does. `input_path`
// names the file for cannot_open.
size_t describe_fault(const fault& f, const char* input_path, char* text, size_t size);
// The same message whole, however long the path, in memory the caller
// frees; null when none can be had.
char* fault_text(const fault& f, const char* input_path);
