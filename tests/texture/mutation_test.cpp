// Every byte of one small valid container broken in a few ways, and the file
// cut at every length: whatever the damage, the converter must end on its
// own with 0 or 1, and a failure must say one of its known messages. Under
// the sanitizers this also catches any read or write out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli.h"
#include "support/gfof_writer.h"
#include "texture_fixtures.h"

namespace {

using namespace texture_fixtures;

// All three texel formats, both palette kinds, several changes in one set.
gfof::bytes small_container()
{
    gfof::container c;
    c.version = 3;
    c.palettes = {gfof::make_palette(palette_colours(256)), gfof::make_palette(palette_colours(16))};
    c.textures = {gfof::make_texture(gfof::format_indexed8, grid_8bit()),
                  gfof::make_texture(gfof::format_indexed4, grid_4bit()),
                  gfof::make_texture(gfof::format_intensity4, grid_4bit(10, 3))};
    c.sets = {gfof::make_set({{0, 0}, {4, 1}}, {{0, 0}, {4, 1}, {8, 2}})};
    return gfof::build(c);
}

// Lines the converter or libpng may write to standard error, and the ones a
// failure may end with.
bool known_line(const std::string& line)
{
    static const std::regex known(
        "[0-9a-f]+ != [0-9a-f]+|PNG (Warning|Error): .*|GTPA and GTEX chunks not found|"
        "failed rendering set -?[0-9]+ frame [0-9]+|failed processing texture|"
        "decompression did not go as expected|failed while trying to generate PNG\\.|failed\\.");
    return std::regex_match(line, known);
}

bool final_line(const std::string& line)
{
    static const std::regex final_message(
        "failed rendering set -?[0-9]+ frame [0-9]+|failed processing texture|"
        "decompression did not go as expected|failed while trying to generate PNG\\.|failed\\.");
    return std::regex_match(line, final_message);
}

// Empty when the run ended as it may; otherwise what was wrong.
std::string check_run(const cli::run_result& r)
{
    if (r.timed_out)
        return "timed out";
    if (!r.exited)
        return "killed by signal " + std::to_string(r.signal);
    if (r.exit_code == 0) {
        const std::string done = "Done!\n";
        if (r.out.size() < done.size() || r.out.compare(r.out.size() - done.size(), done.size(), done) != 0)
            return "status 0 without \"Done!\"";
        return r.err.empty() ? "" : "status 0 with standard error: " + r.err;
    }
    if (r.exit_code != 1)
        return "status " + std::to_string(r.exit_code) + ", standard error: " + r.err;
    if (r.err.empty() || r.err.back() != '\n')
        return "status 1, standard error not ending a line: '" + r.err + "'";
    std::istringstream lines(r.err);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!known_line(line))
            return "unknown message line: '" + line + "'";
        last = line;
    }
    return final_line(last) ? "" : "status 1 ending with '" + last + "'";
}

// One damaged file: the byte at `pos` set to `value`, or (pos == npos) the
// first `value` bytes alone.
struct mutant {
    size_t pos;
    size_t value;
};

constexpr size_t cut = size_t(-1);

gfof::bytes apply(const gfof::bytes& valid, const mutant& m)
{
    if (m.pos == cut)
        return gfof::bytes(valid.begin(), valid.begin() + std::ptrdiff_t(m.value));
    gfof::bytes file = valid;
    file[m.pos] = uint8_t(m.value);
    return file;
}

std::vector<mutant> all_mutants(const gfof::bytes& valid)
{
    std::vector<mutant> mutants;
    for (size_t pos = 0; pos < valid.size(); ++pos) {
        std::vector<uint8_t> values;
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(valid[pos] ^ 0x80)})
            if (v != valid[pos] && std::find(values.begin(), values.end(), v) == values.end())
                values.push_back(v);
        for (uint8_t v : values)
            mutants.push_back({pos, v});
    }
    for (size_t length = 0; length < valid.size(); ++length)
        mutants.push_back({cut, length});
    return mutants;
}

std::string describe(const mutant& m)
{
    return m.pos == cut ? "cut at " + std::to_string(m.value) + " bytes"
                        : "byte " + std::to_string(m.pos) + " set to " + std::to_string(m.value);
}

// Each worker has a directory of its own and keeps its findings apart; the
// results are looked at once all runs are over.
TEST(damaged_container, every_byte_changed_and_every_cut_ends_cleanly)
{
    const gfof::bytes valid = small_container();
    ASSERT_LT(valid.size(), 1024u);
    {
        // The unbroken file converts, so the damage is what every failure comes from.
        cli::temp_dir dir;
        ASSERT_FALSE(cli::write_file(dir.path, "m.gfo3", valid).empty());
        ASSERT_EQ(check_run(cli::run_program(MIRABON_BINARY, {MIRABON_BINARY, "m.gfo3"}, dir.path)), "");
        ASSERT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"m.gfo3", "m.gfo3_00_000.png",
                                                                      "m.gfo3_00_004.png", "m.gfo3_00_008.png"}));
    }

    const std::vector<mutant> mutants = all_mutants(valid);
    std::vector<std::string> problems(mutants.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        cli::temp_dir dir;
        for (size_t i = next++; i < mutants.size(); i = next++) {
            if (cli::write_file(dir.path, "m.gfo3", apply(valid, mutants[i])).empty()) {
                problems[i] = "input not written";
                continue;
            }
            problems[i] = check_run(cli::run_program(MIRABON_BINARY, {MIRABON_BINARY, "m.gfo3"}, dir.path, 30));
        }
    };
    // Every run is its own process, so the workers only wait on them.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();

    int reported = 0;
    for (size_t i = 0; i < mutants.size() && reported < 20; ++i) {
        if (!problems[i].empty()) {
            ADD_FAILURE() << describe(mutants[i]) << ": " << problems[i];
            ++reported;
        }
    }
}

}  // namespace
