// How the kit writes: its messages, and text inside JSON.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/fault.h"
#include "common/messages.h"

// The length of the well-formed UTF-8 sequence at `s` (which ends in a
// zero), or 0.
size_t utf8_length(const unsigned char* s);

// `text` as a JSON string, quotes included. Bytes that are not UTF-8 become
// U+FFFD, so the document stays valid whatever a file name holds.
void print_json_string(FILE* stream, const char* text);

// The fault's kind as the JSON documents name it.
const char* fault_kind_name(fault_kind kind);

// Makes the folder and those above it, as `mkdir -p` does; false with
// errno set when it is not a folder after all.
bool make_folder(const char* path);
