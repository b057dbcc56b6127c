// WORK/mirabon-manifest.json: what extract wrote for each container of a
// tree, so that pack knows where the images came from and which changed.
// Its schema is in docs/manifest-json.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/sha256.h"

constexpr int manifest_schema_version = 1;
constexpr const char* manifest_name = "mirabon-manifest.json";
// A larger file is no manifest extract wrote for any game.
constexpr uint64_t manifest_max_size = uint64_t(1) << 30;

struct manifest_file {
    char* path;  // relative to WORK
    uint64_t size;
    int64_t mtime_ns;
    unsigned char sha256[sha256_size];
    bool kept;  // extract: --no-clobber kept it (not written down)
};

struct manifest_container {
    char* path;  // relative to GAME
    uint64_t size;
    unsigned char sha256[sha256_size];
    int version;
    manifest_file* images;
    size_t image_count;
    manifest_file* palettes;
    size_t palette_count;
};

struct manifest {
    int64_t written;  // seconds since the epoch, when it was written
    manifest_container* containers;  // sorted by path, no two the same
    size_t count;
};

enum class manifest_read { ok, missing, refused };

// Reads the manifest at `path`. `refused` after a message in `error` (at
// least 256 bytes): damaged, of another schema, or unreadable.
manifest_read read_manifest(const char* path, manifest& m, char* error, size_t error_size);
// The same from bytes in memory (the fuzzer's way in).
bool parse_manifest(const char* text, size_t size, manifest& m, char* error, size_t error_size);
void release_manifest(manifest& m);
void release_manifest_container(manifest_container& c);

// The container recorded at `path`, or null.
const manifest_container* find_manifest_container(const manifest& m, const char* path);

// The document, to `out`.
void print_manifest(FILE* out, const manifest& m);

// `fresh`'s containers over `old`'s, into `old`, which then owns them;
// `fresh` is left empty. False without memory (both are then as they were
// but for `fresh`'s containers, released).
bool merge_manifest(manifest& old, manifest& fresh);

// Written whole under its name or not at all; false with errno set.
bool write_manifest(const char* path, const manifest& m);

// A path the manifest may hold: relative, without "." or ".." or empty
// parts, so nothing it names lies outside its folder.
bool manifest_path_is_safe(const char* path);
