// The deflate beside the system zlib: one input, one way of cutting it into
// calls, the same settings, and every call's result and bytes compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "deflate/deflate.h"

enum class data_kind { random, zeros, text, periodic, image_rows, long_runs, mixed };
constexpr data_kind all_kinds[] = {data_kind::random,     data_kind::zeros,     data_kind::text, data_kind::periodic,
                                   data_kind::image_rows, data_kind::long_runs, data_kind::mixed};
const char* kind_name(data_kind kind);

std::vector<unsigned char> make_data(data_kind kind, size_t size, uint32_t seed);

// One call: its bytes (a stretch of the input, in order) and its flush.
struct deflate_call {
    size_t size;
    deflate_flush flush;
};

// Random stretches, `every` of them ending with `flush` (none: only the last
// call flushes, with finish), the last always finish.
std::vector<deflate_call> make_calls(size_t total, deflate_flush flush, uint32_t seed);

// Empty when both made the same bytes and results at every call; otherwise
// what differed first.
std::string compare_with_zlib(const std::vector<unsigned char>& data, const std::vector<deflate_call>& calls,
                              const deflate_settings& settings);

// Our deflate alone: the whole stream.
std::vector<unsigned char> our_stream(const std::vector<unsigned char>& data, const std::vector<deflate_call>& calls,
                                      const deflate_settings& settings);

// Empty when the system zlib is the pinned algorithm (1.2.13, or a 1.3 that
// makes its bytes); otherwise a plain sentence saying how it differs.
std::string zlib_oracle_problem();
