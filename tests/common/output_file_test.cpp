// The one file writer: the converter's files straight under their names,
// the kit's under a temporary name until whole; and the table of
// temporaries a hard stop removes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/output_file.h"
#include "common/temporary_files.h"
#include "support/child.h"
#include "support/cli.h"

namespace {

namespace fs = std::filesystem;

// The two contents differ in length and letters, so a read back tells which file is in place, and
// a new file laid over the old one in part would match neither.
const cli::bytes old_bytes{'o', 'l', 'd'};
const cli::bytes new_bytes{'n', 'e', 'w', '!'};

bool put(output_file* file, const cli::bytes& data)
{
    return write_output_file(file, data.data(), data.size());
}

// Closing with whole false would drop a temporary, but a direct file has no other name to fall
// back on, so the outcome is still written and the bytes stay.
TEST(output_file, direct_is_under_its_name_from_the_start)
{
    cli::temp_dir dir;
    const fs::path name = dir.path / "a.png";
    output_file* file = open_output_file(name.c_str(), output_mode::direct);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"a.png"});
    EXPECT_TRUE(put(file, new_bytes));
    // Whole or not, a direct file stays: the converter's behaviour.
    EXPECT_EQ(close_output_file(file, false, output_mode::direct), output_outcome::written);
    EXPECT_EQ(cli::read_file(name), new_bytes);
}

// One way a temporary can end. With existing set, a.png holds old_bytes before the open; whole is
// what the writer says at the close. The last two fields are the expected answer and which content
// is then found under the name.
struct temporary_case {
    const char* name;
    output_mode mode;
    bool existing;
    bool whole;
    output_outcome outcome;
    bool new_in_place;  // else the old file (or none) is left
};

class temporary_output : public testing::TestWithParam<temporary_case> {};

TEST_P(temporary_output, appears_under_its_name_only_when_whole)
{
    const temporary_case& c = GetParam();
    cli::temp_dir dir;
    const fs::path name = dir.path / "a.png";
    if (c.existing) {
        ASSERT_FALSE(cli::write_file(dir.path, "a.png", old_bytes).empty());
    }
    output_file* file = open_output_file(name.c_str(), c.mode);
    ASSERT_NE(file, nullptr);
    // Meanwhile only the temporary is new, beside the name.
    const std::vector<std::string> meanwhile = cli::list_files(dir.path);
    // With an old file the folder lists a.png and the temporary. The temporary's name begins with
    // a.png and is longer, so it sorts last, and the checks on back() count on the listing being
    // in name order.
    ASSERT_EQ(meanwhile.size(), c.existing ? 2u : 1u);
    EXPECT_TRUE(meanwhile.back().starts_with("a.png.")) << meanwhile.back();
    // Six characters follow the last dot, 12 in all. Only the length is compared, as the suffix
    // differs from run to run.
    EXPECT_EQ(meanwhile.back().size(), std::string("a.png.XXXXXX").size());
    EXPECT_TRUE(put(file, new_bytes));
    EXPECT_EQ(close_output_file(file, c.whole, c.mode), c.outcome);
    const std::vector<std::string> after = cli::list_files(dir.path);
    // The temporary must be gone whatever the outcome. One name is left if there was an old file
    // or the new one took its place; a new file that was not whole leaves the folder empty.
    EXPECT_EQ(after, c.existing || c.new_in_place ? std::vector<std::string>{"a.png"} : std::vector<std::string>{});
    if (c.new_in_place) {
        EXPECT_EQ(cli::read_file(name), new_bytes);
    } else if (c.existing) {
        EXPECT_EQ(cli::read_file(name), old_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    output_file, temporary_output,
    testing::Values(
        temporary_case{"new", output_mode::temporary, false, true, output_outcome::written, true},
        temporary_case{"over_an_old_one", output_mode::temporary, true, true, output_outcome::written, true},
        temporary_case{"not_whole", output_mode::temporary, false, false, output_outcome::failed, false},
        temporary_case{"not_whole_over_an_old_one", output_mode::temporary, true, false, output_outcome::failed, false},
        temporary_case{"no_clobber_new", output_mode::no_clobber, false, true, output_outcome::written, true},
        temporary_case{"no_clobber_over_an_old_one", output_mode::no_clobber, true, true, output_outcome::skipped,
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

// The parent folder is missing, so neither the temporary nor the direct file can be created, and
// both modes must say so at the open rather than at the first write.
TEST(output_file, a_file_that_cannot_be_made_is_null)
{
    cli::temp_dir dir;
    const fs::path name = dir.path / "no such folder" / "a.png";
    EXPECT_EQ(open_output_file(name.c_str(), output_mode::temporary), nullptr);
    EXPECT_EQ(open_output_file(name.c_str(), output_mode::direct), nullptr);
}

// Many writers at once: each file gets the mode the umask gives, and the
// umask itself stays as it was.
TEST(output_file, files_written_side_by_side_keep_the_umask)
{
    cli::temp_dir dir;
    const fs::path folder = dir.path;
    const child::outcome o = child::run(
        [&] {
            // The umask belongs to the whole process, so this runs in a child and the other tests
            // keep theirs. With 027 a file asked for as 0666 comes out as 0640; one left at the
            // 0600 that mkstemp gives would fail the check.
            umask(027);
            std::vector<std::thread> writers;
            // Each thread writes only its own element, and the counts are read after the joins, so
            // no lock is needed.
            std::vector<int> wrong(16, 0);
            for (int t = 0; t < 16; ++t)
                writers.emplace_back([&, t] {
                    for (int i = 0; i < 500; ++i) {
                        // Thread and round number make 8000 different names, so no writer replaces
                        // another's file.
                        const fs::path name = folder / (std::to_string(t) + "_" + std::to_string(i) + ".png");
                        output_file* file = open_output_file(name.c_str(), output_mode::temporary);
                        struct stat info {};
                        const bool made = file != nullptr && put(file, new_bytes) &&
                                          close_output_file(file, true, output_mode::temporary) ==
                                              output_outcome::written &&
                                          stat(name.c_str(), &info) == 0;
                        // The conditional takes in the whole expression before it, so 1 is added
                        // when any step failed or the mode is not 0640. The mode is looked at only
                        // if made is true, as info is not filled in otherwise.
                        wrong[t] += made && (info.st_mode & 0777) == 0640 ? 0 : 1;
                    }
                });
            for (std::thread& writer : writers)
                writer.join();
            for (const int count : wrong)
                if (count != 0)
                    return 10;
            // umask can only be read by setting it, and the child ends here, so the 0 left behind
            // does no harm. Exit code 10 means a wrong file, 11 a changed umask.
            return umask(0) == 027 ? 0 : 11;
        },
        60);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exit_code, 0);
}

// A hard stop removes what is held, and only that.
TEST(temporary_files, removal_takes_every_held_file_and_no_other)
{
    cli::temp_dir dir;
    const fs::path name = dir.path / "a.png";
    output_file* file = open_output_file(name.c_str(), output_mode::temporary);
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(cli::write_file(dir.path, "released", old_bytes).empty());
    // This file is held and let go again, so it shows that a released slot no longer names
    // anything to remove. The open output file is held by its writer all the while.
    const int slot = hold_temporary((dir.path / "released").c_str());
    ASSERT_GE(slot, 0);
    release_temporary(slot);
    remove_temporaries();
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"released"});
    // Its writer then finds it gone: nothing comes under the name.
    EXPECT_TRUE(put(file, new_bytes));
    // The writer says the file is whole, yet the temporary it would move into place has been
    // removed, so the close has to report failure.
    EXPECT_EQ(close_output_file(file, true, output_mode::temporary), output_outcome::failed);
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"released"});
}

// The first signal only marks the run; a second, while it ends, removes
// what is held and ends the process by that signal.
TEST(temporary_files, a_second_signal_removes_the_temporaries_and_ends_by_it)
{
    cli::temp_dir dir;
    const std::string name = (dir.path / "a.png").string();
    // The second signal ends the process it is raised in, so that has to be a child.
    const child::outcome o = child::run(
        [&] {
            if (!watch_signals())
                return 100;
            output_file* file = open_output_file(name.c_str(), output_mode::temporary);
            // raise returns only after the handler has run in this thread, so interruption() can
            // be asked at once.
            if (file == nullptr || raise(SIGTERM) != 0 || interruption() != SIGTERM)
                return 101;
            raise(SIGTERM);
            // Reached only if the second signal did not end the process; the child then counts as
            // exited and the checks below fail.
            return 102;
        },
        60);
    EXPECT_FALSE(o.exited) << "exit code " << o.exit_code;
    EXPECT_EQ(o.signal, SIGTERM);
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{});
}

TEST(temporary_files, a_name_too_long_is_not_held)
{
    // Slots count from 0, so -1 can't be taken for one. 5000 characters is more than the 4096 that
    // Linux allows a path.
    EXPECT_EQ(hold_temporary(std::string(5000, 'x').c_str()), -1);
}

}  // namespace
