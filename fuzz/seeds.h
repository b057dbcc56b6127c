// The fuzzing seed corpus: small containers of both versions, valid ones of
// every texel format and near-valid ones with exactly one field broken, so the
// fuzzer starts next to every check the converter makes.
#pragma once

#include <string>
#include <vector>

#include "support/gfof_writer.h"

namespace seeds {

struct seed {
    std::string name;  // file stem, unique within its version
    int version = 3;   // decides the file extension, and so how it is read
    gfof::bytes data;
    // What the converter gives for it: status 0 with nothing on standard
    // error, or status 1 with exactly this message.
    int status = 0;
    std::string err;
};

std::vector<seed> make_seeds();

// "NAME.gfo2" or "NAME.gfo3".
std::string file_name(const seed& s);

}  // namespace seeds
