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

// A usage error as the kit gives it: what is wrong on the first line, then
// where help is.
inline std::string usage_error(const std::string& what)
{
    return "mirabon-kit: " + what + "\nTry 'mirabon-kit --help' for more information.\n";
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
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kit {

struct pty_result {
    bool exited = false;
    int exit_code = -1;
    bool timed_out = false;
    // No pseudo-terminal can be had here (a chroot without /dev/pts, say):
    // the test has nothing to show and is skipped.
    bool no_terminal = false;
    std::string screen_bytes;  // everything the program wrote to its terminal
};

// Runs the kit on a pseudo-terminal of `columns` columns as both its
// standard output and standard error, reading until it ends; killed after
// `timeout_seconds`.
inline pty_result run_kit_in_pty(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                 unsigned short columns = 100, int timeout_seconds = 60)
{
    pty_result result;
    if (cwd.empty())
        return result;
    std::vector<std::string> argv{MIRABON_KIT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    const int probe = posix_openpt(O_RDWR | O_NOCTTY);
    const bool have_terminal = probe >= 0 && grantpt(probe) == 0 && unlockpt(probe) == 0 && ptsname(probe) != nullptr &&
                               access(ptsname(probe), F_OK) == 0;
    if (probe >= 0)
        close(probe);
    if (!have_terminal) {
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
            execv(MIRABON_KIT_BINARY, pointers.data());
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
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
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

}  // namespace kit
