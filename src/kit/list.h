// `mirabon-kit list`: what the converter reads of each input, writing no file.
#pragma once

#include <cstdio>

#include "common/records.h"

struct list_options {
    bool json = false;  // one JSON document for all inputs
    set_choice sets{};  // every set when empty
};

// Lists every input to `out`, as text or as one JSON document
// (docs/list-json.md), the chosen sets only, and each input's failure to `err` in the converter's
// words. 0 when every input reads through, 1 otherwise.
int list_inputs(char* const* inputs, int count, const list_options& options, FILE* out, FILE* err);
