// Whole runs through run_conversion, in this process or a forked child:
// textures of any stored size, the run itself with its streams written to
// files, and what a run left in its directory, to compare one run with
// another.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "run/run.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace run_fixture {

const std::string input = "t.gfo3";
const std::string out_name = "stdout.txt";
const std::string err_name = "stderr.txt";

// Pseudo-random texels: slow to compress and large once encoded.
inline gfof::texel_grid noise(uint32_t width, uint32_t height, uint32_t seed)
{
    uint32_t state = seed;
    return gfof::fill_grid(width, height, [&state](uint32_t, uint32_t) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0xFF;
    });
}

// Literal packets of exactly `stored` bytes (2 or more); `expanded` is what
// they expand to.
inline gfof::bytes literal_stream(uint64_t stored, uint32_t seed, uint64_t& expanded)
{
    gfof::bytes out;
    out.reserve(size_t(stored));
    expanded = 0;
    uint32_t state = seed;
    for (uint64_t left = stored; left > 0;) {
        uint64_t n = std::min<uint64_t>(128, left - 1);
        // A packet is at least 2 bytes: never leave 1.
        if (left - 1 - n == 1)
            --n;
        gfof::bytes raw(static_cast<size_t>(n));
        for (uint8_t& b : raw) {
            state = state * 1664525u + 1013904223u;
            b = uint8_t(state >> 24);
        }
        gfof::put_rle_literal(out, raw);
        expanded += n;
        left -= n + 1;
    }
    return out;
}

// The fewest stored bytes an 8x4 8-bit texture's tiles can be read from.
constexpr uint64_t least_stored = 33;

// An 8x4 8-bit indexed texture whose stream holds `stored` bytes: texels
// beyond what its tiles read, which are checked and expanded all the same.
inline gfof::texture_record carrying(uint64_t stored, uint32_t seed)
{
    uint64_t expanded = 0;
    gfof::texture_record t;
    t.width = 8;
    t.height = 4;
    t.format = gfof::format_indexed8;
    t.compressed = literal_stream(stored, seed, expanded);
    t.expanded_size = uint32_t(expanded);
    return t;
}

// Converts ./t.gfo3 with the streams written to ./stdout.txt and
// ./stderr.txt; the run's status, or 2 when the streams cannot be opened.
inline int convert_here(unsigned jobs, uint64_t budget, FILE* input_stream = nullptr)
{
    FILE* out = std::fopen(out_name.c_str(), "w");
    FILE* err = std::fopen(err_name.c_str(), "w");
    int status = 2;
    if (out != nullptr && err != nullptr)
        status = run_conversion(
            run_request{input.c_str(), input_stream, out, err, stdio_image_files(), jobs, budget});
    if (out != nullptr)
        std::fclose(out);
    if (err != nullptr)
        std::fclose(err);
    return status;
}

// Both streams and every file a run left beside its input, by name.
struct left_behind {
    std::string out;
    std::string err;
    std::map<std::string, gfof::bytes> files;
};

inline std::string text_of(const std::filesystem::path& path)
{
    const auto data = cli::read_file(path);
    return data ? std::string(data->begin(), data->end()) : "(missing)";
}

inline left_behind collect(const std::filesystem::path& dir)
{
    left_behind got{text_of(dir / out_name), text_of(dir / err_name), {}};
    for (const std::string& name : cli::list_files(dir))
        if (name != input && name != out_name && name != err_name)
            got.files[name] = cli::read_file(dir / name).value_or(gfof::bytes{});
    return got;
}

}  // namespace run_fixture
