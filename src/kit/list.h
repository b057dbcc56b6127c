// `mirabon-kit list`: what the converter reads of each input, writing no file.
#pragma once

#include <cstdio>

// Lists every input to `out`, as text or as one JSON document
// (docs/list-json.md), and each input's failure to `err` in the converter's
// words. 0 when every input reads through, 1 otherwise.
int list_inputs(char* const* inputs, int count, bool json, FILE* out, FILE* err);
