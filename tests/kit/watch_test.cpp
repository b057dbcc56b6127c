// pack --watch driven as a modder's editor drives it: an edited image
// saved, the container rebuilt; a bad one saved, a refusal and the last good
// output kept; Ctrl-C, status 130 and nothing half-written. Every wait has
// a deadline, and the child is killed after the test's last.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "kit/tree_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

using kit::edited_pixels;
using kit::one_texture;

struct watcher {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string out_text;
    std::string err_text;
};

watcher start_watch(const std::vector<std::string>& args, const fs::path& cwd, bool polling)
{
    watcher w;
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return w;
    kit::exec_args argv;
    kit::make_kit_argv(args, argv);
    w.pid = fork();
    if (w.pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        if (polling)
            setenv("MIRABON_KIT_WATCH_POLL", "1", 1);
        else
            unsetenv("MIRABON_KIT_WATCH_POLL");
        execv(argv.pointers[0], argv.pointers.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    w.out = out[0];
    w.err = err[0];
    return w;
}

// A watch a failed assertion left running is killed when its test ends.
struct reaper {
    const watcher& w;
    ~reaper()
    {
        if (w.pid > 0 && waitpid(w.pid, nullptr, WNOHANG) == 0) {
            kill(w.pid, SIGKILL);
            waitpid(w.pid, nullptr, 0);
        }
    }
};

// Reads the child's streams until `text` shows in its output (or, with
// `in_err`, its messages), at most `seconds`.
bool wait_for(watcher& w, const std::string& text, int seconds, bool in_err = false)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while ((in_err ? w.err_text : w.out_text).find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p[2] = {{w.out, POLLIN, 0}, {w.err, POLLIN, 0}};
        if (poll(p, 2, int(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(p[i].fd, buffer, sizeof buffer);
            if (got > 0)
                (i == 0 ? w.out_text : w.err_text).append(buffer, size_t(got));
            else if (got == 0 && i == 0)
                return (in_err ? w.err_text : w.out_text).find(text) != std::string::npos;
        }
    }
    return true;
}

// SIGINT, then its status within the deadline; killed past it.
int interrupt(watcher& w, int seconds)
{
    kill(w.pid, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(w.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(w.pid, SIGKILL);
            waitpid(w.pid, &status, 0);
            close(w.out);
            close(w.err);
            return -1;
        }
        usleep(10000);
    }
    wait_for(w, "\x01", 1);  // what is left in the pipes
    close(w.out);
    close(w.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class kit_watch : public testing::TestWithParam<bool> {};

TEST_P(kit_watch, rebuilds_each_saved_edit_keeps_the_last_good_output_and_ends_on_ctrl_c)
{
    const bool polling = GetParam();
    cli::temp_dir dir;
    const fs::path game = dir.path / "game";
    fs::create_directories(game / "level1");
    fs::create_directories(game / "level2");
    const gfof::container c = one_texture(0);
    cli::write_file(game / "level1", "tex.gfo3", gfof::build(c));
    cli::write_file(game / "level2", "tex.gfo3", gfof::build(one_texture(1)));
    ASSERT_EQ(kit::run_kit({"extract", "-q", "-o", "work", "game"}, dir.path).exit_code, 0);

    watcher w = start_watch({"pack", "--watch", "--images", "work", "game", "mod"}, dir.path, polling);
    const reaper reap{w};
    ASSERT_GT(w.pid, 0);
    ASSERT_TRUE(wait_for(w, "; Ctrl-C ends\n", 20)) << w.out_text << w.err_text;
    EXPECT_TRUE(w.out_text.starts_with("2 containers: 0 packed, 2 unchanged, 0 failures\n")) << w.out_text;
    if (polling) {
        EXPECT_NE(w.err_text.find("watching by looking every 500 ms"), std::string::npos) << w.err_text;
    }

    // An edit saved: its container is rebuilt, and only it.
    const fs::path image = dir.path / "work" / "level1" / "tex.gfo3_00_000.png";
    ASSERT_TRUE(cli::write_png(image, 16, 8, edited_pixels(c, 0)));
    ASSERT_TRUE(wait_for(w, "mod/level1/tex.gfo3: 1 texture changed, 0 appended\n", 20)) << w.out_text << w.err_text;
    EXPECT_EQ(cli::list_files(dir.path / "mod"), std::vector<std::string>{"level1/tex.gfo3"});
    const auto good = cli::read_file(dir.path / "mod" / "level1" / "tex.gfo3");
    ASSERT_TRUE(good);

    // Saved again: the output is replaced by the watch itself.
    ASSERT_TRUE(cli::write_png(image, 16, 8, edited_pixels(c, 3)));
    w.out_text.clear();
    ASSERT_TRUE(wait_for(w, "mod/level1/tex.gfo3: 1 texture changed, 0 appended\n", 20)) << w.out_text << w.err_text;
    const auto better = cli::read_file(dir.path / "mod" / "level1" / "tex.gfo3");
    ASSERT_TRUE(better);
    EXPECT_NE(*better, *good);

    // A bad image: refused, said, and the last good output stays.
    cli::write_file(image.parent_path(), image.filename(), gfof::bytes(100, 'x'));
    ASSERT_TRUE(wait_for(w, "refused, the last good outputs kept\n", 20)) << w.out_text << w.err_text;
    EXPECT_NE(w.err_text.find("mirabon-kit: work/level1/tex.gfo3_00_000.png: "), std::string::npos) << w.err_text;
    EXPECT_EQ(cli::read_file(dir.path / "mod" / "level1" / "tex.gfo3"), better);

    // And the watch goes on.
    ASSERT_TRUE(cli::write_png(image, 16, 8, edited_pixels(c, 0)));
    w.out_text.clear();
    ASSERT_TRUE(wait_for(w, "mod/level1/tex.gfo3: 1 texture changed, 0 appended\n", 20)) << w.out_text << w.err_text;
    EXPECT_EQ(cli::read_file(dir.path / "mod" / "level1" / "tex.gfo3"), good);

    EXPECT_EQ(interrupt(w, 20), 130);
    // Nothing half-written: no temporary left beside the output.
    EXPECT_EQ(cli::list_files(dir.path / "mod"), std::vector<std::string>{"level1/tex.gfo3"});
}

// A game of three containers, one a folder deeper, extracted into work/.
void extract_three(const fs::path& dir)
{
    const fs::path game = dir / "game";
    fs::create_directories(game / "level1");
    fs::create_directories(game / "level2");
    fs::create_directories(game / "level3" / "deep");
    cli::write_file(game / "level1", "tex.gfo3", gfof::build(one_texture(0)));
    cli::write_file(game / "level2", "tex.gfo3", gfof::build(one_texture(1)));
    cli::write_file(game / "level3" / "deep", "tex.gfo3", gfof::build(one_texture(2)));
    ASSERT_EQ(kit::run_kit({"extract", "-q", "-o", "work", "game"}, dir).exit_code, 0);
}

// Folders that appear below WORK once the watch runs are watched too: one
// moved in with its edited image, one made (two deep) and filled at once,
// then an edit in it.
TEST_P(kit_watch, folders_made_after_the_start_are_watched)
{
    const bool polling = GetParam();
    cli::temp_dir dir;
    extract_three(dir.path);
    fs::rename(dir.path / "work" / "level2", dir.path / "level2_aside");
    fs::remove_all(dir.path / "work" / "level3");
    watcher w = start_watch({"pack", "--watch", "--images", "work", "game", "mod"}, dir.path, polling);
    const reaper reap{w};
    ASSERT_GT(w.pid, 0);
    ASSERT_TRUE(wait_for(w, "; Ctrl-C ends\n", 20)) << w.out_text << w.err_text;
    EXPECT_NE(w.out_text.find("watching 2 folders"), std::string::npos) << w.out_text;

    ASSERT_TRUE(cli::write_png(dir.path / "level2_aside" / "tex.gfo3_00_000.png", 16, 8, edited_pixels(one_texture(1), 0)));
    fs::rename(dir.path / "level2_aside", dir.path / "work" / "level2");
    ASSERT_TRUE(wait_for(w, "mod/level2/tex.gfo3: 1 texture changed, 0 appended\n", 20)) << w.out_text << w.err_text;

    fs::create_directories(dir.path / "work" / "level3" / "deep");
    const fs::path image = dir.path / "work" / "level3" / "deep" / "tex.gfo3_00_000.png";
    ASSERT_TRUE(cli::write_png(image, 16, 8, edited_pixels(one_texture(2), 0)));
    ASSERT_TRUE(wait_for(w, "mod/level3/deep/tex.gfo3: 1 texture changed, 0 appended\n", 20))
        << w.out_text << w.err_text;
    const auto first = cli::read_file(dir.path / "mod" / "level3" / "deep" / "tex.gfo3");
    ASSERT_TRUE(first);
    w.out_text.clear();
    ASSERT_TRUE(cli::write_png(image, 16, 8, edited_pixels(one_texture(2), 5)));
    ASSERT_TRUE(wait_for(w, "mod/level3/deep/tex.gfo3: 1 texture changed, 0 appended\n", 20))
        << w.out_text << w.err_text;
    EXPECT_NE(cli::read_file(dir.path / "mod" / "level3" / "deep" / "tex.gfo3"), first);
    EXPECT_EQ(interrupt(w, 20), 130);
    EXPECT_EQ(cli::list_files(dir.path / "mod"), (std::vector<std::string>{"level2/tex.gfo3", "level3/deep/tex.gfo3"}));
}

// More events than inotify's queue holds while the watch cannot read them
// (stopped): the edit among those dropped is packed all the same, every
// container being looked at again.
TEST(kit_watch_overflow, a_full_queue_makes_every_container_looked_at_again)
{
    long queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued <= 0 || queued > 1000000)
        GTEST_SKIP() << "inotify's queue holds " << queued << " events";
    cli::temp_dir dir;
    extract_three(dir.path);
    watcher w = start_watch({"pack", "--watch", "--images", "work", "game", "mod"}, dir.path, false);
    const reaper reap{w};
    ASSERT_GT(w.pid, 0);
    ASSERT_TRUE(wait_for(w, "; Ctrl-C ends\n", 20)) << w.out_text << w.err_text;
    ASSERT_EQ(kill(w.pid, SIGSTOP), 0);
    // Two names in turn, so the kernel merges no event into the one before.
    const std::string names[2] = {(dir.path / "work" / "level1" / "a.txt").string(),
                                  (dir.path / "work" / "level1" / "b.txt").string()};
    for (long i = 0; i < queued + 16; ++i) {
        const int fd = open(names[i % 2].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_TRUE(cli::write_png(dir.path / "work" / "level2" / "tex.gfo3_00_000.png", 16, 8,
                               edited_pixels(one_texture(1), 0)));
    ASSERT_EQ(kill(w.pid, SIGCONT), 0);
    ASSERT_TRUE(wait_for(w, "mod/level2/tex.gfo3: 1 texture changed, 0 appended\n", 30)) << w.out_text << w.err_text;
    EXPECT_NE(w.out_text.find("events were lost (inotify's queue was full): every container looked at again\n"),
              std::string::npos)
        << w.out_text;
    EXPECT_EQ(interrupt(w, 20), 130);
    EXPECT_EQ(cli::list_files(dir.path / "mod"), std::vector<std::string>{"level2/tex.gfo3"});
}

INSTANTIATE_TEST_SUITE_P(ways, kit_watch, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "polling" : "inotify"; });

// One container watched: its images beside it.
TEST(kit_watch_single, one_container_is_rebuilt_on_each_save)
{
    cli::temp_dir dir;
    const gfof::container c = one_texture(0);
    cli::write_file(dir.path, "a.gfo3", gfof::build(c));
    ASSERT_EQ(kit::run_kit({"extract", "-q", "a.gfo3"}, dir.path).exit_code, 0);
    watcher w = start_watch({"pack", "--watch", "a.gfo3", "new.gfo3"}, dir.path, false);
    const reaper reap{w};
    ASSERT_GT(w.pid, 0);
    ASSERT_TRUE(wait_for(w, "; Ctrl-C ends\n", 20)) << w.out_text << w.err_text;
    EXPECT_TRUE(w.out_text.starts_with("new.gfo3: no image changed, a copy of a.gfo3\n")) << w.out_text;
    ASSERT_TRUE(cli::write_png(dir.path / "a.gfo3_00_000.png", 16, 8, edited_pixels(c, 0)));
    ASSERT_TRUE(wait_for(w, "new.gfo3: 1 texture changed, 0 appended\n", 20)) << w.out_text << w.err_text;
    const cli::run_result again = cli::run_mirabon({"new.gfo3"}, dir.path);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(cli::read_png(dir.path / "new.gfo3_00_000.png").rgba, edited_pixels(c, 0));
    EXPECT_EQ(interrupt(w, 20), 130);
}

}  // namespace
