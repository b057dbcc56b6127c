// Feeds saved inputs through the in-process fuzz entry without the fuzzer:
// a crash the fuzzer saved, or a whole corpus under the thread or address
// sanitizer. Folders are read with everything below them, in name order.
//
// Usage: replay [--rounds N --most-growth-kib K] FILE_OR_DIR...
// Status 1 when an input cannot be read or nothing was given to replay; an
// input that breaks the converter aborts, as it does under the fuzzer.
//
// With --rounds, every input is replayed N times in this one process, and
// the resident size may grow by at most K KiB from the end of the first
// round to the end of the last: what a long campaign would see, a leak that
// no single input shows (memory kept reachable from one run to the next, a
// cache per thread), in a few thousand inputs. Status 1 when it grows more.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "run_fuzzer.h"

namespace {

namespace fs = std::filesystem;

bool replay_file(const fs::path& path)
{
    FILE* in = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> data;
    bool read = in != nullptr;
    if (read) {
        unsigned char block[4096];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, in)) > 0)
            data.insert(data.end(), block, block + n);
        read = !std::ferror(in);
        read = std::fclose(in) == 0 && read;
    }
    if (!read) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

// Every regular file the argument names, in name order.
bool collect(const fs::path& arg, std::vector<fs::path>& files)
{
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
        files.push_back(arg);
        return true;
    }
    if (!fs::is_directory(arg, ec)) {
        std::fprintf(stderr, "no such file or folder: %s\n", arg.c_str());
        return false;
    }
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            found.push_back(it->path());
    if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

// This process's resident size now, in KiB; 0 when it cannot be read.
long resident_kib()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    long kib = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::atol(line + 6);
    if (status != nullptr)
        std::fclose(status);
    return kib;
}

bool replay_all(const std::vector<fs::path>& files)
{
    for (const fs::path& file : files)
        if (!replay_file(file))
            return false;
    return true;
}

// Every round after the first may grow the resident size by `most_kib` in all.
int replay_rounds(const std::vector<fs::path>& files, long rounds, long most_kib)
{
    if (!replay_all(files))
        return 1;
    const long after_first = resident_kib();
    for (long r = 1; r < rounds; ++r)
        if (!replay_all(files))
            return 1;
    const long after_last = resident_kib();
    std::printf("replayed %zu inputs %ld times: resident %ld KiB after the first round, %ld KiB after the last\n",
                files.size(), rounds, after_first, after_last);
    if (after_first == 0 || after_last - after_first > most_kib) {
        std::fprintf(stderr, "the resident size grew by %ld KiB, more than %ld KiB\n", after_last - after_first,
                     most_kib);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    long rounds = 0;
    long most_kib = 0;
    int first = 1;
    if (argc > 4 && std::strcmp(argv[1], "--rounds") == 0 && std::strcmp(argv[3], "--most-growth-kib") == 0) {
        rounds = std::atol(argv[2]);
        most_kib = std::atol(argv[4]);
        first = 5;
    }
    std::vector<fs::path> files;
    for (int i = first; i < argc; ++i)
        if (!collect(argv[i], files))
            return 1;
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--rounds N --most-growth-kib K] FILE_OR_DIR...  (no input to replay)\n",
                     argc > 0 ? argv[0] : "replay");
        return 1;
    }
    if (rounds > 0)
        return replay_rounds(files, rounds, most_kib);
    if (!replay_all(files))
        return 1;
    std::printf("replayed %zu input%s\n", files.size(), files.size() == 1 ? "" : "s");
    return 0;
}
