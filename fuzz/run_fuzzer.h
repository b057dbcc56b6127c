// The in-process fuzz entry: one whole conversion of an input held in
// memory, read through a memory stream by the same code that reads files.
//
// The first byte is the harness's own, the rest is the container:
//   bit 0     0: read as version 2 ("fuzz.gfo2"), 1: version 3 ("fuzz.gfo3")
//   bits 1-2  the budget, 256 << (2 * n) bytes: 256 B, 1 KiB, 4 KiB, 16 KiB
//   bit 3     0: one job, 1: four jobs (worker and committer threads)
//   bit 4     1: the round trip too: after a run that succeeds with at most
//             a few images, the first image is changed, packed back into a
//             new container, and that container must convert in turn
// Each seed is there twice, with one job and with four, both at 1 KiB
// (seed_choice_byte). Under libFuzzer the mutator sets the job bit itself,
// in one input of eight (run_fuzzer_mutator.cpp).
//
// Images go to a sink that keeps only their first and last bytes, text to
// streams that keep only their ends, so nothing touches the disk. Whatever
// the input, the run must return 0 with "Done!" last and nothing on the
// error stream, or 1 with a message; every image it opened must be closed,
// and after a 0 each must be a whole PNG. The same bytes are then opened
// through the library, and every set's changes listed and rendered: after
// a 0 each of those must succeed as well. Anything else aborts.
#pragma once

#include <cstddef>
#include <cstdint>

// What the first byte chooses.
struct fuzz_choice {
    const char* input_path;
    uint64_t budget;
    unsigned jobs;
    bool round_trip;
};

inline fuzz_choice choose_from_byte(uint8_t first)
{
    return fuzz_choice{(first & 1) != 0 ? "fuzz.gfo3" : "fuzz.gfo2", uint64_t(256) << (2 * ((first >> 1) & 3)),
                       (first & 8) != 0 ? 4u : 1u, (first & 16) != 0};
}

// The first byte of a seed: its version, a 1 KiB budget, one or four jobs.
inline uint8_t seed_choice_byte(int version, bool four_jobs)
{
    return uint8_t((version == 2 ? 0 : 1) | (1 << 1) | (four_jobs ? 8 : 0));
}

inline uint8_t with_four_jobs(uint8_t first, bool four_jobs)
{
    return uint8_t((first & ~8) | (four_jobs ? 8 : 0));
}

inline uint8_t with_round_trip(uint8_t first, bool round_trip)
{
    return uint8_t((first & ~16) | (round_trip ? 16 : 0));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
