#include "texture/rle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

const std::string failure = "decompression did not go as expected\n";

// The words the run prints for the fault; empty for none.
std::string message_of(const fault& f)
{
    char text[160];
    const size_t size = describe_fault(f, "", text, sizeof text);
    return std::string(text, size);
}

struct expansion_case {
    const char* name;
    bytes input;
    uint64_t output_length;
    bytes expected;       // on success
    std::string stderr_;  // empty for success
};

// gtest's failure lines name the case as ctest does.
void PrintTo(const expansion_case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<expansion_case> expansion_cases()
{
    return {
        {"repeat_of_five", {0x82, 0x41}, 5, bytes(5, 0x41), ""},
        {"literal_of_three", {0x02, 'a', 'b', 'c'}, 3, {'a', 'b', 'c'}, ""},
        {"smallest_repeat_is_three", {0x80, 0x00}, 3, bytes(3, 0), ""},
        {"largest_repeat_is_130", {0xFF, 0x07}, 130, bytes(130, 0x07), ""},
        {"empty_into_empty", {}, 0, {}, ""},
        {"packets_in_sequence", {0x00, 'x', 0x81, 'y', 0x01, 'p', 'q'}, 7,
         {'x', 'y', 'y', 'y', 'y', 'p', 'q'}, ""},
        {"empty_input_short_output", {}, 4, {}, "0 != 4\n" + failure},
        {"control_byte_last", {0x82, 0x41, 0x82}, 10, {}, failure},
        {"lone_control_byte", {0x05}, 6, {}, failure},
        {"repeat_overflows_output", {0x83, 0x00}, 5, {}, failure},
        {"second_packet_overflows", {0x80, 0x01, 0x80, 0x02}, 3, {}, failure},
        {"output_short_after_packets", {0x8D, 0x11}, 0x20, {}, "10 != 20\n" + failure},
        {"cut_short_literal_below_size", {0x03, 0x61}, 10, {}, "4 != a\n" + failure},
        {"cut_short_literal_at_size", {0x03, 0x61}, 4, {}, "4 != 4\n" + failure},
        {"literal_overflows_output", {0x03, 'a', 'b', 'c', 'd'}, 3, {}, failure},
    };
}

class rle_expand_cases : public testing::TestWithParam<expansion_case> {};

TEST_P(rle_expand_cases, gives_exact_bytes_or_exact_messages)
{
    const expansion_case& c = GetParam();
    // Exactly sized buffers, so the sanitizers catch any access past either end.
    auto* input = new unsigned char[c.input.size() + (c.input.empty() ? 1 : 0)];
    std::copy(c.input.begin(), c.input.end(), input);
    auto* output = new unsigned char[c.output_length + (c.output_length == 0 ? 1 : 0)];

    if (c.stderr_.empty()) {
        EXPECT_FALSE(rle_expand(input, c.input.size(), output, c.output_length));
        EXPECT_EQ(bytes(output, output + c.output_length), c.expected);
        // A stream that checks out without an output buffer counts the same.
        EXPECT_FALSE(rle_expand(input, c.input.size(), nullptr, c.output_length));
        // Taken in pieces, as the encoder takes it band by band, packets
        // straddling the pieces included, the same bytes come out.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(c.output_length)}) {
            if (piece == 0)
                continue;
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            bytes pieces(c.output_length, 0xEE);
            rle_cursor cursor = rle_start(input, c.input.size());
            for (size_t at = 0; at < c.output_length; at += piece)
                rle_take(cursor, pieces.data() + at, std::min(piece, size_t(c.output_length) - at));
            EXPECT_EQ(pieces, c.expected);
        }
    } else {
        EXPECT_EQ(message_of(rle_expand(input, c.input.size(), output, c.output_length)), c.stderr_);
        // Checking without an output buffer gives the same verdict.
        EXPECT_EQ(message_of(rle_expand(input, c.input.size(), nullptr, c.output_length)), c.stderr_);
    }
    delete[] input;
    delete[] output;
}

INSTANTIATE_TEST_SUITE_P(table, rle_expand_cases, testing::ValuesIn(expansion_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Should a stream end before the bytes asked for, the rest is zero and
// nothing past the input is read (the buffers are exactly sized).
TEST(rle_take, pads_with_zeros_where_the_stream_ends_early)
{
    const std::vector<std::pair<bytes, bytes>> cases{
        {{0x03, 'a'}, {'a', 0, 0, 0, 0}},          // a literal cut short
        {{0x81, 'y', 0x82}, {'y', 'y', 'y', 'y', 0}},  // a repeat without its value
        {{}, {0, 0, 0, 0, 0}},
    };
    for (const auto& [stream, expected] : cases) {
        auto* input = new unsigned char[stream.size() + 1];
        std::copy(stream.begin(), stream.end(), input);
        bytes output(expected.size(), 0xEE);
        rle_cursor cursor = rle_start(input, stream.size());
        rle_take(cursor, output.data(), 2);
        rle_take(cursor, output.data() + 2, output.size() - 2);
        EXPECT_EQ(output, expected);
        delete[] input;
    }
}

// The announced size of a u32 header near its limit must not wrap the counters.
TEST(rle_expand, refuses_packet_past_a_huge_output_length_without_wrapping)
{
    const unsigned char input[] = {0xFF, 0x01};
    EXPECT_EQ(message_of(rle_expand(input, 2, nullptr, 0xFFFFFFFFu)), "82 != ffffffff\n" + failure);
}

}  // namespace
