// The one file writer: the converter's files straight under their names,
// the kit's under a temporary name until whole; and the table of
// temporaries a hard stop removes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/output_file.h"
#include "common/temporary_files.h"
#include "support/child.h"
#include "support/cli.h"

#if defined(__SANITIZE_THREAD__)
#define MIRABON_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIRABON_THREAD_SANITIZER 1
#endif
#endif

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

TEST(output_file, direct_is_under_its_name_from_the_start)
{
    cli::temp_dir dir;
    const fs::path name = dir.path / "a.png";
    output_file* file = open_output_file(name.c_str(), output_mode::direct);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"a.png"});
    EXPECT_TRUE(put(file, new_bytes));
    // Whole or not, a direct file stays: the converter's behaviour.
    EXPECT_EQ(close_output_file(file, false), output_outcome::written);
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
    ASSERT_EQ(meanwhile.size(), c.existing ? 2u : 1u);
    EXPECT_TRUE(meanwhile.back().starts_with("a.png.")) << meanwhile.back();
    EXPECT_EQ(meanwhile.back().size(), std::string("a.png.XXXXXX").size());
    EXPECT_TRUE(put(file, new_bytes));
    EXPECT_EQ(close_output_file(file, c.whole), c.outcome);
    const std::vector<std::string> after = cli::list_files(dir.path);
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
            umask(027);
            std::vector<std::thread> writers;
            std::vector<int> wrong(16, 0);
            for (int t = 0; t < 16; ++t)
                writers.emplace_back([&, t] {
                    for (int i = 0; i < 500; ++i) {
                        const fs::path name = folder / (std::to_string(t) + "_" + std::to_string(i) + ".png");
                        output_file* file = open_output_file(name.c_str(), output_mode::temporary);
                        struct stat info {};
                        const bool made = file != nullptr && put(file, new_bytes) &&
                                          close_output_file(file, true) ==
                                              output_outcome::written &&
                                          stat(name.c_str(), &info) == 0;
                        wrong[t] += made && (info.st_mode & 0777) == 0640 ? 0 : 1;
                    }
                });
            for (std::thread& writer : writers)
                writer.join();
            for (const int count : wrong)
                if (count != 0)
                    return 10;
            return umask(0) == 027 ? 0 : 11;
        },
        60);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exit_code, 0);
}

// A write that fails while the close succeeds: a block larger than the
// stream's buffer goes to the file at once and stops at the size limit,
// leaving nothing for the close to fail on. Nothing may come under the
// name, and the write must fail as a write (EFBIG), not by SIGXFSZ ending
// the process, whatever the caller's disposition, which stays as it was.
std::atomic<int> size_signals{0};

void count_size_signal(int)
{
    ++size_signals;
}

struct size_limit_case {
    const char* name;
    output_mode mode;
    bool caller_handler;  // else SIGXFSZ keeps its default, which ends the process
};

class size_limit : public testing::TestWithParam<size_limit_case> {};

TEST_P(size_limit, a_write_that_fails_leaves_nothing_and_no_signal)
{
    const size_limit_case& c = GetParam();
    cli::temp_dir dir;
    const std::string name = (dir.path / "a.webp").string();
    const child::outcome o = child::run(
        [&] {
            if (c.caller_handler && signal(SIGXFSZ, count_size_signal) == SIG_ERR)
                return 100;
            const rlimit limit{65536, 65536};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 101;
            const std::vector<unsigned char> data(1 << 20, 7);
            output_file* file = open_output_file(name.c_str(), c.mode);
            if (file == nullptr)
                return 102;
            const bool wrote = write_output_file(file, data.data(), data.size());
            const int error = errno;
            if (close_output_file(file, true) != output_outcome::failed)
                return 103;
            if (wrote || error != EFBIG)
                return 104;
            struct sigaction now {};
            sigset_t mask;
            sigemptyset(&mask);
            if (sigaction(SIGXFSZ, nullptr, &now) != 0 || pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0 ||
                sigismember(&mask, SIGXFSZ) || now.sa_handler != (c.caller_handler ? count_size_signal : SIG_DFL))
                return 105;
            // Nothing pending either: the signal the write raised was taken back.
            sigset_t pending;
            sigpending(&pending);
            return size_signals != 0 || sigismember(&pending, SIGXFSZ) ? 106 : 0;
        },
        60);
    EXPECT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    modes, size_limit,
    testing::Values(size_limit_case{"temporary", output_mode::temporary, false},
                    size_limit_case{"no_clobber", output_mode::no_clobber, false},
                    size_limit_case{"temporary_with_a_handler", output_mode::temporary, true}),
    [](const testing::TestParamInfo<size_limit_case>& info) { return std::string(info.param.name); });

// A temporary fits wherever its file does: a name of up to the longest a
// folder takes (255 bytes here) is written, and its temporary is no longer
// than it when NAME.XXXXXX would not fit.
class long_name : public testing::TestWithParam<int> {};

TEST_P(long_name, is_written_under_a_temporary_that_fits)
{
    cli::temp_dir dir;
    const std::string base = std::string(size_t(GetParam()) - 5, 'n') + ".webp";
    const fs::path name = dir.path / base;
    for (const output_mode mode : {output_mode::temporary, output_mode::no_clobber}) {
        fs::remove(name);
        EXPECT_EQ(write_whole_file(name.c_str(), new_bytes.data(), new_bytes.size(), mode), output_outcome::written)
            << std::strerror(errno);
        EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{base});
    }
    output_file* file = open_output_file(name.c_str(), output_mode::temporary);
    ASSERT_NE(file, nullptr);
    const long longest = pathconf(dir.path.c_str(), _PC_NAME_MAX);
    const size_t temporary = std::strlen(fs::path(file->temporary).filename().c_str());
    if (long(base.size()) + 7 > longest)
        EXPECT_EQ(temporary, base.size());
    else
        EXPECT_EQ(temporary, base.size() + 7);
    EXPECT_EQ(close_output_file(file, false), output_outcome::failed);
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{base});
}

INSTANTIATE_TEST_SUITE_P(lengths, long_name, testing::Values(20, 248, 249, 252, 255));

// A hard stop removes what is held, and only that: a temporary released by
// its writer stays. Then no temporary is made any more (the process is
// ending), so each case runs in a child of its own.
TEST(temporary_files, removal_takes_every_held_file_and_no_other)
{
    cli::temp_dir dir;
    const fs::path name = dir.path / "a.png";
    const std::string released = (dir.path / "released.XXXXXX").string();
    const child::outcome o = child::run(
        [&] {
            output_file* file = open_output_file(name.c_str(), output_mode::temporary);
            std::string kept = released;
            int slot = -1;
            const int fd = create_temporary(kept.data(), &slot);
            if (file == nullptr || fd < 0 || slot < 0)
                return 100;
            close(fd);
            release_temporary(slot);
            remove_temporaries();
            if (cli::list_files(dir.path) != std::vector<std::string>{fs::path(kept).filename().string()})
                return 101;
            // Its writer then finds it gone: nothing comes under the name.
            if (!put(file, new_bytes) || close_output_file(file, true) != output_outcome::failed)
                return 102;
            if (cli::list_files(dir.path) != std::vector<std::string>{fs::path(kept).filename().string()})
                return 103;
            return open_output_file((dir.path / "late.png").c_str(), output_mode::temporary) == nullptr ? 0 : 104;
        },
        60);
    EXPECT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 0);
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

// The handler's reading of the table while writers take, fill and give
// back slots side by side: the path it reads is never one being written
// (a race ThreadSanitizer reports), and what it removes is only ever a
// temporary, never another file of the folder.
TEST(temporary_files, removal_while_slots_are_refilled_reads_only_whole_paths)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "kept", old_bytes).empty());
    const child::outcome o = child::run(
        [&] {
            std::atomic<int> made{0};
            std::atomic<bool> done{false};
            std::vector<std::thread> writers;
            for (int t = 0; t < 4; ++t)
                writers.emplace_back([&, t] {
                    // Names of different lengths, so a path read half
                    // written would be another name.
                    const std::string stem = (dir.path / std::string(size_t(1 + t * 40), char('a' + t))).string();
                    while (!done) {
                        output_file* file = open_output_file(stem.c_str(), output_mode::temporary);
                        if (file != nullptr)
                            close_output_file(file, false);
                        ++made;
                    }
                });
            while (made < 400)
                std::this_thread::yield();
            for (int sweep = 0; sweep < 50; ++sweep)
                remove_temporaries();
            done = true;
            for (std::thread& w : writers)
                w.join();
            return cli::list_files(dir.path) == std::vector<std::string>{"kept"} ? 0 : 100;
        },
        60);
    EXPECT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 0);
}

// A hard stop while writers are creating temporaries: a file is in the
// table before it exists, so none made in any instant is left behind.
TEST(temporary_files, a_hard_stop_while_temporaries_are_made_leaves_none)
{
#ifdef MIRABON_THREAD_SANITIZER
    // ThreadSanitizer runs a handler late, inside its own runtime, where
    // the handler's wait for a slot being filled waits on a thread that
    // waits on the runtime.
    GTEST_SKIP() << "signal handlers run inside ThreadSanitizer's runtime";
#endif
    cli::temp_dir dir;
    for (int round = 0; round < 40; ++round) {
        const std::string stem = (dir.path / "image.png").string();
        const child::outcome o = child::run(
            [&] {
                if (!watch_signals())
                    return 100;
                std::atomic<int> made{0};
                for (int t = 0; t < 4; ++t)
                    std::thread([&] {
                        for (;;) {
                            output_file* file = open_output_file(stem.c_str(), output_mode::temporary);
                            if (file != nullptr)
                                close_output_file(file, false);
                            ++made;
                        }
                    }).detach();
                while (made < 200)
                    std::this_thread::yield();
                raise(SIGTERM);
                raise(SIGTERM);
                return 101;
            },
            60);
        ASSERT_FALSE(o.exited) << "exit code " << o.exit_code;
        ASSERT_EQ(o.signal, SIGTERM);
        ASSERT_EQ(cli::list_files(dir.path), std::vector<std::string>{}) << "round " << round;
    }
}

TEST(temporary_files, a_name_too_long_is_not_held)
{
    std::string name = std::string(5000, 'x') + "XXXXXX";
    int slot = 0;
    EXPECT_EQ(create_temporary(name.data(), &slot), -1);
    EXPECT_EQ(slot, -1);
}

}  // namespace
