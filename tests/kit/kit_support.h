// Running mirabon-kit, and what the converter itself does with the same
// input, for the kit's tests to hold the two together.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

// A usage error as the kit gives it: what is wrong on the first line, then
// where help is.
inline std::string usage_error(const std::string& what)
{
    return "mirabon-kit: " + what + "\nTry 'mirabon-kit --help' for more information.\n";
}

// A command line a command refuses before it reads its input.
struct refused_usage {
    const char* name;
    std::vector<std::string> args;
    std::string what;  // the first line, after "mirabon-kit: "
};

inline void PrintTo(const refused_usage& c, std::ostream* os)
{
    *os << c.name;
}

// Status 2, the usage error alone, and nothing written beside the one
// input, a.gfo3 holding `container`.
inline void expect_refused_usage(const refused_usage& c, const cli::bytes& container)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "a.gfo3", container).empty());
    const cli::run_result r = run_kit(c.args, dir.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_error(c.what));
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"a.gfo3"});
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

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kit {

// The kit's argv as execv takes it: the strings, and pointers into them
// that end in a null.
struct exec_args {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

inline void make_kit_argv(const std::vector<std::string>& args, exec_args& e)
{
    e.strings = {MIRABON_KIT_BINARY};
    e.strings.insert(e.strings.end(), args.begin(), args.end());
    for (std::string& a : e.strings)
        e.pointers.push_back(a.data());
    e.pointers.push_back(nullptr);
}

// Whether a pseudo-terminal can be had here: none where /dev/pts is missing
// or not mounted (a chroot or a bare container, say).
inline bool pseudo_terminal_present()
{
    const int probe = posix_openpt(O_RDWR | O_NOCTTY);
    const bool present = probe >= 0 && grantpt(probe) == 0 && unlockpt(probe) == 0 && ptsname(probe) != nullptr &&
                         access(ptsname(probe), F_OK) == 0;
    if (probe >= 0)
        close(probe);
    return present;
}

// Why a terminal test skips, as its output and ctest's list of tests that
// did not run (pseudo_terminal.missing_without_dev_pts_so_the_terminal_tests_skip) say.
constexpr const char* no_terminal_reason =
    "no pseudo-terminal can be opened here: /dev/pts is missing or not mounted, so the tests "
    "on a terminal skip";

struct pty_result {
    bool exited = false;
    int exit_code = -1;
    bool timed_out = false;
    // No pseudo-terminal can be had here (a chroot without /dev/pts, say):
    // the test has nothing to show and is skipped.
    bool no_terminal = false;
    std::string screen_bytes;  // everything the program wrote to its terminal
    bool interrupted = false;  // SIGINT was sent
};

// Runs the kit on a pseudo-terminal of `columns` columns as both its
// standard output and standard error, reading until it ends; killed after
// `timeout_seconds`.
// With `interrupt_when`, SIGINT goes to the program once it holds, as
// Ctrl-C sends it.
inline pty_result run_kit_in_pty(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                 unsigned short columns = 100, int timeout_seconds = 60,
                                 const std::function<bool()>& interrupt_when = {})
{
    pty_result result;
    if (cwd.empty())
        return result;
    exec_args argv;
    make_kit_argv(args, argv);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    if (!pseudo_terminal_present()) {
        result.no_terminal = true;
        return result;
    }
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return result;
    }
    if (pid == 0) {
        if (chdir(cwd.c_str()) == 0)
            execv(MIRABON_KIT_BINARY, argv.pointers.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (interrupt_when && !result.interrupted && interrupt_when()) {
            kill(pid, SIGINT);
            result.interrupted = true;
        }
        pollfd p{master, POLLIN, 0};
        const int wait_ms = interrupt_when && !result.interrupted ? 2 : int(left.count());
        if (poll(&p, 1, std::min(wait_ms, int(left.count()))) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;  // EIO once the program and its terminal are gone
        result.screen_bytes.append(buffer, size_t(got));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    result.exited = WIFEXITED(status);
    result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

// What a terminal shows after those bytes: printable text overwrites in
// place, "\r" goes to the line's start, "\n" to the next line, ESC [ K
// wipes to the end of the line. Any other control sequence is refused
// (`unknown` set), as the bar uses no other.
inline std::vector<std::string> final_screen(const std::string& bytes, bool& unknown)
{
    std::vector<std::string> lines{""};
    size_t column = 0;
    unknown = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        std::string& line = lines.back();
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\033') {
            if (bytes.compare(i, 3, "\033[K") == 0) {
                line.resize(std::min(line.size(), column));
                i += 2;
            } else {
                unknown = true;
            }
        } else if (static_cast<unsigned char>(c) < 0x20) {
            unknown = true;
        } else {
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    for (std::string& line : lines)
        line.erase(line.find_last_not_of(' ') + 1);
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// ---- A run stopped by a signal

struct signalled_run {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;  // the one that ended it, when it did not exit
    bool timed_out = false;
    bool sent = false;  // `ready` held while it ran, and the signal went
    std::string out;
    std::string err;
};

inline std::string read_text(const std::filesystem::path& path)
{
    const std::optional<cli::bytes> data = cli::read_file(path);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

// Runs the kit in `cwd` with its standard output and error in files, and
// sends it `signal` as soon as `ready()` holds (asked every millisecond or
// so); killed, with its group, after `timeout_seconds`.
inline signalled_run run_kit_until(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                   int signal, const std::function<bool()>& ready, int timeout_seconds = 60)
{
    signalled_run result;
    cli::temp_dir logs;
    if (cwd.empty() || logs.path.empty())
        return result;
    exec_args argv;
    make_kit_argv(args, argv);
    const std::string out_path = (logs.path / "out").string();
    const std::string err_path = (logs.path / "err").string();
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in >= 0 && out >= 0 && err >= 0 && dup2(in, 0) == 0 && dup2(out, 1) == 1 && dup2(err, 2) == 2 &&
            chdir(cwd.c_str()) == 0)
            execv(MIRABON_KIT_BINARY, argv.pointers.data());
        _exit(127);
    }
    setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        if (!result.sent && ready()) {
            kill(pid, signal);
            result.sent = true;
        }
        usleep(1000);
    }
    result.exited = WIFEXITED(status);
    result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    return result;
}

// Whether `dir` holds a file whose name ends in `suffix` yet.
inline bool holds_file_ending(const std::filesystem::path& dir, const std::string& suffix)
{
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().ends_with(suffix))
            return true;
    return false;
}

}  // namespace kit
