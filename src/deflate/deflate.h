// The zlib stream every PNG of this program carries, made here: the same
// decisions, and so the same bytes, as zlib 1.2.13's deflate at levels 0 to 9
// with the default or the filtered strategy, made faster. RFC 1950 and 1951
// give the format; zlib's published algorithm gives every choice inside it
// (which strings are hashed and matched, when a lazy match is taken, where a
// block ends and how it is coded), since any other choice makes other bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// How much of the input a call ends with, as zlib's flush modes (the values
// are zlib's, so a test can hand the same number to both).
enum class deflate_flush : int {
    none = 0,     // more input follows; output as blocks fill
    partial = 1,  // end the block, send an empty fixed block, no alignment
    sync = 2,     // end the block and align with an empty stored block
    full = 3,     // as sync, and the history is forgotten
    finish = 4,   // the last input: end the stream with its checksum
    block = 5,    // end the block, no marker
};

// Strategies of zlib this deflate makes the same bytes for.
enum class deflate_strategy : int {
    normal = 0,    // zlib's Z_DEFAULT_STRATEGY
    filtered = 1,  // Z_FILTERED: short matches count as literals
};

struct deflate_settings {
    int level = 6;            // 0 (stored only) to 9
    int window_bits = 15;     // 8 to 15 (8 works as 9, as in zlib)
    int mem_level = 8;        // 1 to 9
    deflate_strategy strategy = deflate_strategy::normal;
};

// Where finished output goes, in order; false stops the stream.
struct deflate_sink {
    void* context;
    bool (*write)(void* context, const unsigned char* data, size_t size);
};

// What one call came to, in zlib's terms.
enum class deflate_result {
    ok,           // Z_OK
    stream_end,   // Z_STREAM_END: the whole stream has gone out
    no_progress,  // Z_BUF_ERROR: nothing to do (a flush repeated without input)
    misuse,       // Z_STREAM_ERROR: input after the end, or a bad flush
    sink_failed,  // the sink said no; the stream is dead
};

struct deflate_state;

// The settings must be in range (deflate_settings_valid); null when the
// memory cannot be had.
bool deflate_settings_valid(const deflate_settings& settings);
deflate_state* deflate_open(const deflate_settings& settings, deflate_sink sink);
void deflate_close(deflate_state* state);

// zlib's deflate() with all of `data` as its input and room for any output:
// every byte the call finishes goes to the sink before it returns.
deflate_result deflate_write(deflate_state* state, const unsigned char* data, size_t size, deflate_flush flush);

// About what one stream holds at the given settings: window, chains, hash
// heads, symbols and output buffer.
uint64_t deflate_state_bytes(const deflate_settings& settings);

// RFC 1950's checksum of `size` bytes after `adler` (1 to start).
uint32_t deflate_adler32(uint32_t adler, const unsigned char* data, size_t size);

// The vector routines (checksum, hash slide) are picked once from what the
// processor has; a test can force the plain ones to compare both.
void deflate_use_plain_routines(bool plain);
// Whether vector routines are in use now.
bool deflate_vector_routines();
