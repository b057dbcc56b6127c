// Writes the fuzzing seed corpus: DIR/gfo3/*.gfo3 and DIR/gfo2/*.gfo2, one
// folder per version because the fuzzer gives every input of one run the
// same extension, and the extension is what picks the version.
//
// Usage: make_seeds DIR
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "seeds.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "make_seeds");
        return 1;
    }
    const std::filesystem::path root = argv[1];
    for (const seeds::seed& s : seeds::make_seeds()) {
        const std::filesystem::path dir = root / (s.version == 2 ? "gfo2" : "gfo3");
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::filesystem::path path = dir / seeds::file_name(s);
        if (ec || !gfof::write_file(path.string(), s.data)) {
            std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
            return 1;
        }
    }
    return 0;
}
