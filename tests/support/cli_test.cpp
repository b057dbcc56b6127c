// The command-line helper is what every end-to-end check stands on: argv must
// arrive untouched, the two streams must not mix unless merged on purpose, a
// hang must end, and no run may happen outside its own directory.
#include "support/cli.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(run_program, passes_arguments_exactly_and_keeps_streams_apart)
{
    cli::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string script = "printf '[%s]' \"$@\"; pwd; printf 'e\\0rr' >&2; exit 3";
    const auto r = cli::run_program("/bin/sh", {"sh", "-c", script, "sh", "a b", "", "*", "$HOME"}, dir.path);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "[a b][][*][$HOME]" + fs::canonical(dir.path).string() + "\n");
    EXPECT_EQ(r.err, std::string("e\0rr", 4));
}

TEST(run_program, merged_streams_keep_the_order_of_the_writes)
{
    cli::temp_dir dir;
    const std::string script = "printf out1; printf err1 >&2; printf out2; printf err2 >&2";
    const auto r = cli::run_program("/bin/sh", {"sh", "-c", script}, dir.path, 60, cli::streams::merged);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "out1err1out2err2");
    EXPECT_EQ(r.err, "");
}

// The descriptors of /dev/null that this process hands to every child it
// starts (above 2, without close-on-exec), as " 10 12".
std::string inherited_null_descriptors()
{
    std::string list;
    std::error_code ec;
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        std::error_code link_ec;
        if (fd > 2 && fs::read_symlink(entry.path(), link_ec) == "/dev/null" && fcntl(fd, F_GETFD) == 0)
            fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
        // Appended in two steps: g++ 12 at -O3 warns falsely about " " + string.
        list += ' ';
        list += std::to_string(fd);
    }
    return list;
}

// Standard input is the only descriptor of /dev/null the program gets beyond
// those every child of this process inherits, and it sees the environment of
// the test.
TEST(run_program, hands_over_the_environment_and_no_stray_descriptor)
{
    cli::temp_dir dir;
    ASSERT_EQ(setenv("MIRABON_CLI_TEST", "a b=c", 1), 0);
    const std::string script =
        "printf '[%s]' \"$MIRABON_CLI_TEST\"; for f in /proc/$$/fd/*; do n=${f##*/}; "
        "[ \"$n\" -gt 0 ] && [ \"$(readlink \"$f\")\" = /dev/null ] && printf ' %s' \"$n\"; done; true";
    const auto r = cli::run_program("/bin/sh", {"sh", "-c", script}, dir.path);
    unsetenv("MIRABON_CLI_TEST");
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "[a b=c]" + inherited_null_descriptors());
    EXPECT_EQ(r.err, "");
}

struct hang_case {
    const char* name;
    const char* script;
};

void PrintTo(const hang_case& c, std::ostream* os)
{
    *os << c.name;
}

class hanging_run : public testing::TestWithParam<hang_case> {};

// Alive and not yet a zombie.
bool running(const std::string& pid)
{
    const auto stat = cli::read_file("/proc/" + pid + "/stat");
    if (!stat)
        return false;
    const std::string text(stat->begin(), stat->end());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && text.compare(paren, 4, ") Z ") != 0;
}

// Killed at the deadline, also when the program has closed its output and
// only goes on running, and with whatever it started (whose process id it
// prints, if any).
TEST_P(hanging_run, is_killed_at_the_deadline)
{
    cli::temp_dir dir;
    const auto r = cli::run_program("/bin/sh", {"sh", "-c", GetParam().script}, dir.path, 1);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGKILL);
    if (!r.out.empty()) {
        const std::string pid = r.out.substr(0, r.out.find('\n'));
        // The kill is sent at once but may take a moment to land.
        for (int i = 0; i < 500 && running(pid); ++i)
            usleep(10000);
        EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the run";
    }
}

INSTANTIATE_TEST_SUITE_P(run_program, hanging_run,
                         testing::Values(hang_case{"writing_nothing", "sleep 30"},
                                         hang_case{"output_closed", "exec >&- 2>&-; sleep 30"},
                                         hang_case{"waiting_for_its_own_child", "sleep 30 & echo $!; wait"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shell holds the 50 MB of its command substitution at once.
TEST(run_program, reports_the_peak_memory_of_the_run)
{
    cli::temp_dir dir;
    const auto r = cli::run_program(
        "/bin/sh", {"sh", "-c", "x=$(head -c 50000000 /dev/zero | tr '\\0' a); echo ${#x}"}, dir.path);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.out, "50000000\n");
    EXPECT_GT(r.peak_kib, 50000000 / 1024);
    const auto idle = cli::run_program("/bin/sh", {"sh", "-c", "true"}, dir.path);
    EXPECT_LT(idle.peak_kib, 50000000 / 1024);
}

TEST(run_program, reports_a_program_that_cannot_start)
{
    cli::temp_dir dir;
    const auto r = cli::run_program((dir.path / "missing").string(), {"missing"}, dir.path);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 127);
}

// Where no directory can be made the test fails, and nothing is written or
// run in the current folder instead.
TEST(temp_dir, without_a_directory_nothing_is_written_or_run)
{
    const char* old = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    for (const char* base : {"/proc", "/no/such/dir"}) {
        SCOPED_TRACE(base);
        ASSERT_EQ(setenv("TMPDIR", base, 1), 0);
        std::optional<cli::temp_dir> dir;
        EXPECT_NONFATAL_FAILURE(dir.emplace(), base);
        EXPECT_TRUE(dir->path.empty());
        EXPECT_TRUE(cli::write_file(dir->path, "stray", {1}).empty());
        const auto r = cli::run_program("/bin/sh", {"sh", "-c", "echo > stray"}, dir->path);
        EXPECT_FALSE(r.exited);
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(fs::exists("stray"));
    }
    if (saved)
        setenv("TMPDIR", saved->c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(temp_dir, lists_files_and_cleans_up)
{
    fs::path kept;
    {
        cli::temp_dir dir;
        kept = dir.path;
        ASSERT_TRUE(fs::is_directory(kept));
        EXPECT_TRUE(cli::list_files(kept).empty());
        ASSERT_FALSE(cli::write_file(kept, "b file.bin", {1, 2, 3}).empty());
        fs::create_directory(kept / "sub");
        ASSERT_FALSE(cli::write_file(kept / "sub", "a", {}).empty());
        EXPECT_EQ(cli::list_files(kept), (std::vector<std::string>{"b file.bin", "sub/a"}));
        EXPECT_EQ(cli::read_file(kept / "b file.bin"), (cli::bytes{1, 2, 3}));
        EXPECT_EQ(cli::read_file(kept / "nope"), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(read_png, reads_back_type_depth_and_pixels)
{
    cli::temp_dir dir;
    const std::string path = (dir.path / "grey.png").string();
    // A 3 x 2 grey image: the reader must report the stored type and still
    // hand out RGBA.
    const png_byte grey[6] = {0, 50, 100, 150, 200, 250};
    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = 3;
    out.height = 2;
    out.format = PNG_FORMAT_GRAY;
    ASSERT_TRUE(png_image_write_to_file(&out, path.c_str(), 0, grey, 0, nullptr));

    const cli::decoded_png in = cli::read_png(path);
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.width, 3u);
    EXPECT_EQ(in.height, 2u);
    EXPECT_EQ(in.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(in.bit_depth, 8);
    ASSERT_EQ(in.rgba.size(), 24u);
    EXPECT_EQ(in.rgba[4 * 4 + 0], 200);
    EXPECT_EQ(in.rgba[4 * 4 + 2], 200);
    EXPECT_EQ(in.rgba[4 * 4 + 3], 255);

    ASSERT_FALSE(cli::write_file(dir.path, "broken.png", {0x89, 'P', 'N', 'G', 1, 2}).empty());
    const cli::decoded_png bad = cli::read_png(dir.path / "broken.png");
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.error.empty());
}

// A write may be taken into the stream's buffer; the close must then fail.
TEST(link_to_dev_full, opens_for_writing_and_takes_no_byte)
{
    cli::temp_dir dir;
    ASSERT_TRUE(cli::link_to_dev_full(dir.path, "full.png"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "full.png"));
    FILE* f = std::fopen((dir.path / "full.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite("x", 1, 1, f), 1u);
    EXPECT_NE(std::fclose(f), 0);
    EXPECT_TRUE(cli::list_files(dir.path).empty());
}
