// `mirabon-kit extract`: the converter's images of many inputs, side by
// side on every core, into one folder or beside each input.
#pragma once

#include <cstdio>

struct extract_options {
    const char* folder;  // null: beside each input
    bool quiet;          // only failures and the summary
    unsigned jobs;       // threads in all, across inputs and images
};

// 0 when every input converted, 1 otherwise. Each input's failure goes to
// `err` in the converter's words after "mirabon-kit: INPUT: ", the summary
// to `out`; on a terminal `err` shows the progress bar meanwhile.
int extract_inputs(char* const* inputs, int count, const extract_options& options, FILE* out, FILE* err);
