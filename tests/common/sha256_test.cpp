// SHA-256 against the published known answers, whole and in pieces.
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Hashes text in slices of at most piece bytes and returns the digest as hex. piece must not be 0,
// or the loop would never advance. Empty text makes no sha256_add call at all, so the "empty" case
// goes straight from begin to end.
std::string hex_of(const std::string& text, size_t piece)
{
    sha256_state s{};
    sha256_begin(s);
    // The last slice is cut to what remains: 55 bytes in pieces of 7 give seven slices of 7 and
    // one of 6.
    for (size_t at = 0; at < text.size(); at += piece)
        sha256_add(s, text.data() + at, std::min(piece, text.size() - at));
    unsigned char digest[sha256_size];
    sha256_end(s, digest);
    char hex[2 * sha256_size + 1];
    sha256_hex(digest, hex);
    return hex;
}

struct known_answer {
    const char* name;
    std::string message;
    const char* digest;
};

const known_answer answers[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"four_blocks",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a_million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55 and 56 bytes: the length fits the last block, then no longer does.
    {"fifty_five", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"fifty_six", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"sixty_four", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

class sha256_known : public testing::TestWithParam<known_answer> {};

TEST_P(sha256_known, gives_the_published_digest_whole_and_in_pieces)
{
    const known_answer& a = GetParam();
    // The sizes sit around the 64-byte block: 63 and 65 drift across its edges, 64 meets them
    // exactly. 1 << 20 is 1048576, more than the longest message, so there each message goes in
    // whole.
    for (const size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), size_t(1) << 20})
        EXPECT_EQ(hex_of(a.message, piece), a.digest) << "in pieces of " << piece;
}

// The name field becomes part of the test's name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(vectors, sha256_known, testing::ValuesIn(answers),
                         [](const testing::TestParamInfo<known_answer>& info) { return std::string(info.param.name); });

TEST(sha256, hex_reads_back_and_refuses_what_is_not_64_digits)
{
    unsigned char digest[sha256_size];
    sha256_of("abc", 3, digest);
    char hex[2 * sha256_size + 1];
    sha256_hex(digest, hex);
    unsigned char again[sha256_size];
    ASSERT_TRUE(sha256_from_hex(hex, again));
    EXPECT_EQ(std::memcmp(digest, again, sha256_size), 0);
    EXPECT_FALSE(sha256_from_hex("abc", again));
    std::string longer = std::string(hex) + "0";
    EXPECT_FALSE(sha256_from_hex(longer.c_str(), again));
    // Still 64 characters long, so only the check of the digits themselves can refuse it.
    std::string bad = hex;
    bad[10] = 'g';
    EXPECT_FALSE(sha256_from_hex(bad.c_str(), again));
}

}  // namespace
