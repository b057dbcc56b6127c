// A mod project: every container below a game's folder extracted into a
// work folder at its path below the game, a manifest of what was written,
// and the tree packed back into a mod folder, only what changed.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kit/extract.h"
#include "pack/pack.h"

// The names that make a file below the game a container: .gfo2 and .gfo3,
// and the --name patterns (fnmatch, matched against the file's name).
struct name_patterns {
    const char* const* patterns;
    size_t count;
};

// Paths below a folder, relative to it, in a stable order.
struct path_list {
    char** paths;
    size_t count;
    size_t room;
};

// Every container below `root`: regular files (or links to them) whose
// names match, in folders walked without following links to folders. A
// folder below `root` that cannot be read is named on `err` and left out,
// `skipped` then true, and the walk goes on. False after a message on
// `err` when `root` itself cannot be read (or memory cannot be had).
bool walk_tree(const char* root, const name_patterns& names, path_list& found, FILE* err, bool& skipped);
void release_paths(path_list& list);
// "a/b" and "c" as "a/b/c".
char* join_path(const char* folder, const char* name);

// extract -o WORK GAME: `options.folder` is WORK. 0 when every container
// went through and the manifest was written, 1 otherwise.
int extract_tree(const char* game, const name_patterns& names, const extract_options& options, FILE* out, FILE* err);

struct tree_pack_request {
    const char* work;
    const char* game;
    const char* mod;
    name_patterns names;
    bool all;              // unchanged containers are copied too
    bool ignore_manifest;  // neither the containers' digests nor the images' records are used
    bool force;
    bool dry_run;
    bool nearest;
    bool palettes_from_images;
    unsigned jobs;
    FILE* out;
    FILE* err;
    // Only these containers (paths below GAME), as a watch rebuilds them;
    // null: every one.
    const path_list* only = nullptr;
    // The per-container lines only: neither the texture and palette lines
    // nor the summary (a watch's one line per rebuild).
    bool terse = false;
    // The call's stop besides the signals: asked before each container and
    // through each pack (common/call_stop.h).
    call_stop* stop = nullptr;
};

// pack --images WORK GAME MOD. 0 when every container that needed it was
// packed (or copied), 1 after a message for each that was not.
int pack_tree(const tree_pack_request& request);

// pack --watch: `single` (one container) or `tree` packed once, then again
// each time an image or palette file it reads is written and closed or
// moved into place, after 200 ms without another, one line per rebuild; a
// refusal is said and the watch goes on, the last good output in place.
// Ends when interrupted (the caller's status is then 128 + the signal).
int watch_pack(const pack_request* single, const tree_pack_request* tree);
