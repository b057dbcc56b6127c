// Running mirabon-kit, and what the converter itself does with the same
// input, for the kit's tests to hold the two together.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli.h"

namespace kit {

inline cli::run_result run_kit(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                               int timeout_seconds = 60)
{
    std::vector<std::string> argv{MIRABON_KIT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return cli::run_program(MIRABON_KIT_BINARY, argv, cwd, timeout_seconds);
}

// One change as the converter prints it; `image` is empty when none is
// written (no texture yet, or the run fails at it).
struct converter_change {
    int set = 0;
    int frame = 0;
    int palette = 0;
    int texture = 0;
    std::string image;
    bool operator==(const converter_change&) const = default;
};

inline void PrintTo(const converter_change& c, std::ostream* os)
{
    *os << c.set << ": frame " << c.frame << ": palette " << c.palette << ", texture " << c.texture << " -> '"
        << c.image << "'";
}

struct converter_run {
    int status = -1;
    std::vector<converter_change> changes;
    int images = 0;
    std::string err;
};

// Converts dir/input with the converter, by that relative name, and reads
// its lines back.
inline converter_run run_converter(const std::filesystem::path& dir, const std::string& input)
{
    converter_run run;
    const cli::run_result r = cli::run_mirabon({input}, dir);
    EXPECT_TRUE(r.exited) << "the converter did not run";
    run.status = r.exit_code;
    run.err = r.err;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        converter_change c;
        char rest = 0;
        if (std::sscanf(line.c_str(), "%d: frame %d: palette %d, texture %d%c", &c.set, &c.frame, &c.palette,
                        &c.texture, &rest) == 4) {
            run.changes.push_back(c);
        } else if (!run.changes.empty() && line.find(".png: ") != std::string::npos) {
            run.changes.back().image = line.substr(0, line.find(".png: ") + 4);
            ++run.images;
        }
    }
    // An image libpng refuses has its line printed, but no image is made.
    if (run.status != 0 && run.err.find("failed while trying to generate PNG.") != std::string::npos &&
        !run.changes.empty() && !run.changes.back().image.empty()) {
        run.changes.back().image.clear();
        --run.images;
    }
    return run;
}

// The converter's message as the kit gives it: each line after
// "mirabon-kit: NAME: ".
inline std::string prefixed(const std::string& name, const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out += "mirabon-kit: " + name + ": " + text.substr(at, end - at) + "\n";
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

}  // namespace kit
