// `mirabon-kit extract`: the converter's images of many inputs, side by
// side on every core, into one folder or beside each input.
#pragma once

#include <pthread.h>

#include <cstdio>

#include "common/call_stop.h"
#include "common/records.h"
#include "common/sha256.h"

// What a tree's extract learns of each input as it goes, for its manifest.
struct extract_notes {
    void* context = nullptr;
    // Each image or palette file of input `input` once it is in place under
    // `name`, with the digest of its bytes; null when --no-clobber kept it.
    // Called on the thread that wrote it, never for two files of one input
    // at once.
    void (*file)(void* context, int input, const char* name, const unsigned char* sha256) = nullptr;
    // The input is done, on its runner's thread, before it is reported.
    void (*input)(void* context, int input, bool converted) = nullptr;
};

using thread_starter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct extract_options {
    const char* folder = nullptr;  // null: beside each input
    bool quiet = false;            // only failures and the summary
    unsigned jobs = 0;             // threads in all, across inputs and images
    bool no_clobber = false;       // an image that exists already is kept
    set_choice sets{};             // every set when empty
    bool indexed = false;          // indexed PNGs, the texels and the palette as they are stored
    bool palettes = false;         // each palette the images show, as files (kit/palette_export.h)
    // Starts the runners' threads: pthread_create, unless a test stands in
    // one that fails.
    thread_starter start_thread = nullptr;
    // Each input's stem in place of the folder and its file name: a tree's
    // inputs keep their paths below it, so no two share names.
    const char* const* stems = nullptr;
    extract_notes notes{};
    // The call's stop besides the signals: asked before each input and
    // through each input's conversion (common/call_stop.h).
    call_stop* stop = nullptr;
};

// 0 when every input converted, 1 otherwise. Each input's failure goes to
// `err` in the converter's words after "mirabon-kit: INPUT: ", its line and
// the summary to `out`, all in the order of the inputs; on a terminal `err`
// shows the progress bar meanwhile. Two inputs that would write images of
// the same names: the later is refused before anything is written. An
// interrupted run (interruption()) stops starting images, removes what it
// had begun and says so in the summary; its status is then the caller's.
int extract_inputs(char* const* inputs, int count, const extract_options& options, FILE* out, FILE* err);
