// Writes the fuzzing seed corpus: DIR/gfo3/*.gfo3 and DIR/gfo2/*.gfo2, one
// folder per version because the fuzzer gives every input of one run the
// same extension, and the extension is what picks the version; and
// DIR/in_memory/, every seed of both versions with the in-process entry's
// first byte before it, once with one job and once with four (run_fuzzer.h),
// and the valid ones once more each way with the round trip.
//
// Usage: make_seeds DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "run_fuzzer.h"
#include "seeds.h"

namespace {

bool write_seed(const std::filesystem::path& dir, const std::string& name, const gfof::bytes& data)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path path = dir / name;
    if (ec || !gfof::write_file(path.string(), data)) {
        std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "make_seeds");
        return 1;
    }
    const std::filesystem::path root = argv[1];
    for (const seeds::seed& s : seeds::make_seeds()) {
        const std::string name = seeds::file_name(s);
        if (!write_seed(root / (s.version == 2 ? "gfo2" : "gfo3"), name, s.data))
            return 1;
        for (const bool four_jobs : {false, true}) {
            gfof::bytes tagged(s.data.size() + 1);
            tagged[0] = seed_choice_byte(s.version, four_jobs);
            std::copy(s.data.begin(), s.data.end(), tagged.begin() + 1);
            if (!write_seed(root / "in_memory", (four_jobs ? "jobs4_" : "jobs1_") + name, tagged))
                return 1;
            // The valid ones take the round trip too, at one job and at four.
            tagged[0] = with_round_trip(tagged[0], true);
            if (s.status == 0 && !write_seed(root / "in_memory", (four_jobs ? "pack4_" : "pack1_") + name, tagged))
                return 1;
        }
    }
    return 0;
}
