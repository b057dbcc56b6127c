// SHA-256 (FIPS 180-4): what the manifest knows a file by.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha256_state {
    uint32_t h[8];
    uint64_t length;  // bytes hashed so far
    unsigned char block[64];
    size_t filled;  // bytes of `block` held
};

constexpr size_t sha256_size = 32;

void sha256_begin(sha256_state& s);
void sha256_add(sha256_state& s, const void* data, size_t size);
void sha256_end(sha256_state& s, unsigned char digest[sha256_size]);

// The digest of `size` bytes at once.
void sha256_of(const void* data, size_t size, unsigned char digest[sha256_size]);

// The digest of a whole file, read in pieces; false when it cannot be read.
// `size` is how many bytes it held.
bool sha256_of_file(const char* path, unsigned char digest[sha256_size], uint64_t& size);

// 64 lower-case hex digits and a terminating zero.
void sha256_hex(const unsigned char digest[sha256_size], char text[2 * sha256_size + 1]);
// The reverse; false when `text` is not exactly 64 hex digits.
bool sha256_from_hex(const char* text, unsigned char digest[sha256_size]);
