// The deflate against the system zlib: random data cut into random calls
// with random flushes, at a random level, window, memory level and
// strategy; every call's result and bytes must be zlib's.
//
// Input: byte 0 the level (b % 10), byte 1 the window bits (8 + b % 8),
// byte 2 the memory level (1 + b % 9) and, bit 7, the filtered strategy,
// byte 3 the flush used between calls (b % 6; 0 none, 4 finish), byte 4 the
// seed of the cutting; the rest is the data (at most 256 KiB).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "deflate_cases.h"
#include "fuzz_bytes.h"

namespace {

const char target[] = "deflate_fuzzer";
constexpr size_t most_data = 256 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_bytes in{data, size, 0};
    deflate_settings settings;
    settings.level = take_u8(in) % 10;
    settings.window_bits = 8 + take_u8(in) % 8;
    const uint8_t mem = take_u8(in);
    settings.mem_level = 1 + (mem & 0x7f) % 9;
    settings.strategy = mem & 0x80 ? deflate_strategy::filtered : deflate_strategy::normal;
    const int flush = take_u8(in) % 6;
    const uint32_t seed = take_u8(in);
    const size_t rest = size - in.at < most_data ? size - in.at : most_data;
    const std::vector<unsigned char> bytes(data + in.at, data + in.at + rest);
    // A finish between calls ends the stream early; the calls after it must
    // then be refused as zlib refuses them.
    const std::vector<deflate_call> calls = make_calls(bytes.size(), deflate_flush(flush), seed);
    if (!zlib_oracle_problem().empty())
        return 0;
    const std::string problem = compare_with_zlib(bytes, calls, settings);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", target, problem.c_str());
        fuzz_finding(target, "the deflate made other bytes than zlib");
    }
    return 0;
}
