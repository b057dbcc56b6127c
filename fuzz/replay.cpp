// Feeds saved inputs through the in-process fuzz entry without the fuzzer:
// a crash the fuzzer saved, or a whole corpus under the thread or address
// sanitizer. Folders are read with everything below them, in name order.
//
// Usage: replay FILE_OR_DIR...
// Status 1 when an input cannot be read or nothing was given to replay; an
// input that breaks the converter aborts, as it does under the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i)
        if (!collect(argv[i], files))
            return 1;
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIR...  (no input to replay)\n", argc > 0 ? argv[0] : "replay");
        return 1;
    }
    for (const fs::path& file : files)
        if (!replay_file(file))
            return 1;
    std::printf("replayed %zu input%s\n", files.size(), files.size() == 1 ? "" : "s");
    return 0;
}
