// Running the built converter the way a user would: in a directory of its
// own, with exact arguments, capturing both output streams byte for byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cli {

using bytes = std::vector<uint8_t>;

// A fresh directory under the system temp dir, removed with everything in it
// when the value goes out of scope, so a failed assertion still cleans up.
// When it cannot be made the test fails and `path` stays empty, which every
// helper below refuses: nothing is ever written to or run in the current folder.
struct temp_dir {
    std::filesystem::path path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

// Writes `data` to dir/name and returns that path; empty path on failure.
std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name,
                                 const bytes& data);
std::optional<bytes> read_file(const std::filesystem::path& path);
// All a stream holds from its start, as text; the stream is closed.
std::string read_and_close(FILE* stream);
// Regular files below dir, as sorted relative paths ("a.png", "sub/b.png").
std::vector<std::string> list_files(const std::filesystem::path& dir);

struct run_result {
    bool exited = false;  // false: killed by a signal, or could not be started
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    long peak_kib = 0;  // the program's peak resident size (ru_maxrss)
    std::string out;
    std::string err;
};

// separate: standard output in `out`, standard error in `err`.
// merged: both on one pipe, as `cmd > log 2>&1` gives them, all in `out`.
enum class streams { separate, merged };

// Runs `program` with argv exactly as given (argv[0] included), in `cwd`,
// with standard input from /dev/null, this process's environment and no
// shell in between. A run (or anything it started) that is still going after
// `timeout_seconds` is killed, so a hang fails the test instead of stalling
// the suite. An empty `cwd` is refused: the run is not started. The peak
// counts from the fork, and the forked copy of this process counts until
// its exec: a test that measures keeps its own memory small when it runs.
run_result run_program(const std::string& program, const std::vector<std::string>& argv,
                       const std::filesystem::path& cwd, int timeout_seconds = 60,
                       streams how = streams::separate);

#ifdef MIRABON_BINARY
// The built converter, argv[0] being its path, followed by `args`.
inline run_result run_mirabon(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                              streams how = streams::separate)
{
    std::vector<std::string> argv{MIRABON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(MIRABON_BINARY, argv, cwd, 60, how);
}
#endif

// Makes dir/name a symbolic link to /dev/full: a file that opens for writing
// and takes no byte, so a write or a close fails. False if it cannot be made.
bool link_to_dev_full(const std::filesystem::path& dir, const std::string& name);

// A file no reader can seek in: a FIFO with no writer (an open of it that
// waits would wait for ever), or a socket no one listens on.
enum class special_file { fifo, socket };
// Makes dir/name such a file; false if it cannot be made.
bool make_unopenable(const std::filesystem::path& dir, const std::string& name, special_file kind);

// Named apart from libpng's own png_image, which tests may use beside it.
struct decoded_png {
    bool ok = false;
    std::string error;  // libpng's message when !ok
    uint32_t width = 0;
    uint32_t height = 0;
    int color_type = -1;  // as stored in the file (PNG_COLOR_TYPE_*)
    int bit_depth = 0;    // as stored in the file
    // The pixels turned into 8-bit R, G, B, A whatever the stored type, so
    // pixel checks still work when the type check fails.
    bytes rgba;
};

decoded_png read_png(const std::filesystem::path& path);

// How an editor might save an image: the colour types and depths a PNG can
// hold the same pixels in. Grey and RGB take the first channels and drop
// the alpha; the palette keeps it in a transparency chunk; rgba16_inexact
// stores 16-bit samples that are no 8-bit value.
enum class saved_as { rgba8, rgb8, grey8, palette8, rgba16, rgba16_inexact };

// width * height R, G, B, A pixels into a PNG; false when it cannot be written.
bool write_png(const std::filesystem::path& path, uint32_t width, uint32_t height, const bytes& rgba,
               saved_as how = saved_as::rgba8);

}  // namespace cli
