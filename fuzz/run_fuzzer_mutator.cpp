// libFuzzer's own mutations, with the job count then chosen afresh: one
// input in eight runs with four jobs, and one in sixteen takes the round
// trip through files as well. Starting and joining the threads costs
// far more than a small run itself under ASan, and a corpus entry passes its
// first byte on to everything mutated from it, so left alone the threaded
// share would drift to whatever the corpus holds. The choice is stored in
// the input, so a saved input replays as it ran.
#include <cstddef>
#include <cstdint>

#include "run_fuzzer.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    if (size > 0)
        data[0] = with_round_trip(with_four_jobs(data[0], seed % 8 == 0), (seed >> 3) % 16 == 0);
    return size;
}
