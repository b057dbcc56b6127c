// A tree's pack with each of its own allocations failed in turn: every run
// either packs the edited container or fails with status 1 and leaves no
// output. None may end with status 0 and the edit passed over.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kit/kit_support.h"
#include "kit/tree_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/injected_faults.h"
#include "tree/tree.h"

namespace {

namespace fs = std::filesystem;

// One run of the pack: its exit status, what it said on its error stream, whether the chosen
// allocation was reached, and how many were counted.
struct packed {
    int status;
    std::string err;
    bool reached;
    int64_t counted;
};

// Calls pack_tree inside this process, where the injected fault applies; a `failing` of -1 lets
// every allocation through.
packed pack_into(const fs::path& top, const fs::path& mod, int64_t failing)
{
    // The request holds bare pointers into these strings, so they must live until pack_tree
    // returns.
    const std::string work = (top / "work").string(), game = (top / "game").string(), out = mod.string();
    tree_pack_request r{};
    r.work = work.c_str();
    r.game = game.c_str();
    r.mod = out.c_str();
    // One job, so that the order of allocations does not hang on how threads interleave.
    r.jobs = 1;
    std::FILE* said = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    r.out = said;
    r.err = errors;
    injected::fail_allocation(failing);
    packed p{pack_tree(r), "", injected::failed(), injected::allocations()};
    // Disarmed before the messages are gathered, as appending to p.err can allocate too.
    injected::fail_allocation(-1);
    std::rewind(errors);
    for (int c; (c = std::fgetc(errors)) != EOF;)
        p.err += char(c);
    std::fclose(said);
    std::fclose(errors);
    return p;
}

TEST(tree_pack_failure, every_failed_allocation_fails_the_pack_or_packs_the_edit)
{
    cli::temp_dir dir;
    const gfof::container c = kit::one_texture();
    fs::create_directories(dir.path / "game" / "level1");
    cli::write_file(dir.path / "game" / "level1", "tex.gfo3", gfof::build(c));
    const cli::run_result extracted = kit::run_kit({"extract", "-q", "-o", "work", "game"}, dir.path);
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    ASSERT_TRUE(cli::write_png(dir.path / "work" / "level1" / "tex.gfo3_00_000.png", 16, 8, kit::edited_pixels(c)));

    // The run without a fault gives the bytes to expect and the count that bounds the loop.
    const packed whole = pack_into(dir.path, dir.path / "whole", -1);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto expected = cli::read_file(dir.path / "whole" / "level1" / "tex.gfo3");
    ASSERT_TRUE(expected.has_value()) << "the edit was not packed";
    ASSERT_GT(whole.counted, 10);
    int failures = 0;
    for (int64_t n = 0; n < whole.counted + 20; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // A folder for each n: an output left by an earlier run would be refused as existing
        // already.
        const fs::path mod = dir.path / ("mod" + std::to_string(n));
        const packed p = pack_into(dir.path, mod, n);
        if (!p.reached)
            break;
        const fs::path output = mod / "level1" / "tex.gfo3";
        if (p.status == 0) {
            // A missing output reads as an empty optional, so an edit passed over under status 0
            // differs from `expected` here.
            EXPECT_EQ(cli::read_file(output), expected) << p.err;
        } else {
            ++failures;
            EXPECT_EQ(p.status, 1);
            EXPECT_NE(p.err, "");
            EXPECT_FALSE(fs::exists(output));
        }
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
