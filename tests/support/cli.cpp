/*
 * Gives tests a scratch directory, file helpers, a way to run a program under a deadline, and PNG
 * reading and writing. A temp_dir that could not be made keeps an empty path, and the helpers that
 * take a directory answer that with an empty or failing result instead of working in the current
 * directory. run_program forks, drains the child's output with poll, then lets reap collect its
 * status and peak; one deadline covers both stages. read_png brings an image to 8-bit RGBA, with
 * libpng's errors returning through longjmp, and write_png stores RGBA pixels in a chosen form.
 */
#include "support/cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli {

namespace fs = std::filesystem;

// A constructor cannot use the ASSERT macros, so a failure is recorded with ADD_FAILURE and `path`
// stays empty. mkdtemp writes the final name over the X's, which is why it works on a string of
// its own.
temp_dir::temp_dir()
{
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        ADD_FAILURE() << "no temp directory: " << ec.message();
        return;
    }
    std::string pattern = (base / "mirabon-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    path = pattern;
}

temp_dir::~temp_dir()
{
    if (!path.empty()) {
        std::error_code ec;
        // The error_code form does not throw on a file system error, which in a destructor would
        // end the process. Symbolic links are removed themselves, not what they point to.
        fs::remove_all(path, ec);
    }
}

fs::path write_file(const fs::path& dir, const std::string& name, const bytes& data)
{
    if (dir.empty())
        return {};
    const fs::path p = dir / name;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // Closed before the stream is tested: data still buffered may fail to reach the disk only now,
    // and the result must show that.
    f.close();
    return f ? p : fs::path();
}

// An empty file gives an empty vector, a file that cannot be opened gives nullopt, so callers can
// tell the two apart.
std::optional<bytes> read_file(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad())
        return std::nullopt;
    return data;
}

// Names are relative to `dir` with forward slashes, such as "big/t.gfo3", and sorted because a
// directory is walked in no fixed order. Directories are left out, and so is a link to a device,
// since the type is that of the link's target.
std::vector<std::string> list_files(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    if (dir.empty())
        return names;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file())
            names.push_back(fs::relative(it->path(), dir).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// /dev/full can be opened but refuses writes as if the disk were full, so a program writing to
// this name meets its error after the open.
bool link_to_dev_full(const fs::path& dir, const std::string& name)
{
    if (dir.empty())
        return false;
    std::error_code ec;
    fs::create_symlink("/dev/full", dir / name, ec);
    return !ec;
}

bool make_unopenable(const fs::path& dir, const std::string& name, special_file kind)
{
    if (dir.empty())
        return false;
    const std::string path = (dir / name).string();
    if (kind == special_file::fifo)
        return mkfifo(path.c_str(), 0600) == 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address needs room for the closing zero as well, so a path exactly as long as the array
    // is refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the file, and the file stays when the descriptor is closed.
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return bound;
}

namespace {

// The -1 marks the descriptor as closed, so a second call does nothing and cannot close a number
// that has since been reused.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The child leads a process group of its own, so whatever it started goes too.
void kill_run(pid_t pid)
{
    // A negative pid addresses the whole group. The second call reaches the child even if the
    // group was never set up.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// Waits for the child until the deadline, then kills it; false when it
// cannot be waited for at all.
bool reap(pid_t pid, std::chrono::steady_clock::time_point deadline, run_result& result, int& status)
{
    rusage usage{};
    for (;;) {
        const pid_t got = wait4(pid, &status, WNOHANG, &usage);
        if (got == pid)
            result.peak_kib = usage.ru_maxrss;
        if (got == pid)
            return true;
        if (got < 0 && errno != EINTR) {
            result.err += std::string("wait4: ") + std::strerror(errno);
            return false;
        }
        // The status is asked for before the clock is looked at, so a child that has already ended
        // is not counted as timed out here. After the kill the wait blocks, as the child is sure
        // to end.
        if (got == 0 && std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill_run(pid);
            pid_t killed;
            while ((killed = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
            }
            result.peak_kib = usage.ru_maxrss;
            return killed == pid;
        }
        if (got == 0)
            usleep(1000);
    }
}

}  // namespace

// `argv` holds the whole argument list, its first entry being the name the program sees for
// itself. Exit code 126 stands for a child that could not set up its streams or directory, 127 for
// a program that could not be started. In merged mode both streams share one pipe, so `err` holds
// only messages of this function and reap.
run_result run_program(const std::string& program, const std::vector<std::string>& argv,
                       const fs::path& cwd, int timeout_seconds, streams how)
{
    run_result result;
    if (cwd.empty()) {
        result.err = "run_program: no directory to run in";
        return result;
    }
    const bool merged = how == streams::merged;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of the started program, which gets just the copies
    // dup2 makes on 1 and 2. A write end left open there would hold back end of file.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || (!merged && pipe2(err_pipe, O_CLOEXEC) != 0)) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        return result;
    }

    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = cwd.string();
    const int err_target = merged ? out_pipe[1] : err_pipe[1];

    const pid_t pid = fork();
    if (pid < 0) {
        result.err = std::string("fork: ") + std::strerror(errno);
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
            close_fd(*fd);
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // Close-on-exec: the copy on 0 is all the program gets.
        const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_target, 2) < 0)
            _exit(126);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    // Also here, so that a kill right after the fork already finds the group.
    setpgid(pid, pid);
    // The parent must give up its write ends: while it held one, read would never report end of
    // file and the loop would last until the deadline.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // From here the read ends are closed through these copies. In merged mode the second is -1
    // from the start and is skipped.
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill_run(pid);
            break;
        }
        pollfd polls[2];
        // poll gets the open descriptors without gaps, and `which` leads back to the stream: once
        // stdout has closed, polls[0] is stderr and which[0] is 1.
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                polls[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        }
        const int ready = poll(polls, n, int(left.count()));
        if (ready < 0 && errno != EINTR) {
            // Without poll the output cannot be drained, and a child blocked
            // on a full pipe would never end: stop it now.
            result.err += std::string("poll: ") + std::strerror(errno);
            kill_run(pid);
            break;
        }
        for (nfds_t k = 0; ready > 0 && k < n; ++k) {
            // A hang-up is read as well: there may be output left in the pipe, and only a read of
            // 0 closes the descriptor and lets the loop end.
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t got = read(polls[k].fd, buf, sizeof buf);
            if (got > 0)
                sinks[which[k]]->append(buf, size_t(got));
            else if (got == 0 || errno != EINTR)
                close_fd(fds[which[k]]);
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);

    // A child that closed its output may still be running: the deadline holds for it too.
    int status = 0;
    if (!reap(pid, deadline, result, status))
        return result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

namespace {

// Shared by read_png, decode_png and the error handler. It lives in read_png's frame, so the
// message outlasts the jump.
struct png_failure {
    char message[256];
    jmp_buf jump;
};

// libpng requires that an error handler does not return, hence the jump. The message is copied
// first, cut to 255 characters if longer, because its text may lie in a frame the jump discards.
void on_png_error(png_structp png, png_const_charp message)
{
    auto* failure = static_cast<png_failure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    longjmp(failure->jump, 1);
}

// Without a handler libpng would print its warnings to stderr.
void on_png_warning(png_structp, png_const_charp) {}

// Kept free of objects with destructors between setjmp and any longjmp, so
// the jump skips nothing that needs cleaning up.
bool decode_png(FILE* f, decoded_png& image, png_failure& failure)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(failure.message, sizeof failure.message, "png_create_read_struct failed");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // volatile: it changes after setjmp and is read after the jump.
    png_bytep* volatile rows = nullptr;
    // Errors raised by libpng from here on land in this branch. `rows` may still be null then,
    // which free accepts.
    if (setjmp(failure.jump)) {
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Raised through libpng so that the cleanup above serves this failure too.
    if (!info)
        png_error(png, "png_create_info_struct failed");
    png_init_io(png, f);
    png_read_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    // Read before the conversions below, so these two fields describe the file as stored, not the
    // RGBA handed back.
    image.color_type = png_get_color_type(png, info);
    image.bit_depth = png_get_bit_depth(png, info);

    // Palette, grey, 16-bit and opaque images all end as four bytes a pixel. A grey 0x80 becomes
    // 80 80 80 FF, and a 16-bit sample 0x1234 keeps its high byte, 0x12.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The buffer and row pointers below count on width * 4 bytes a row; a longer row would be
    // written past its place.
    if (png_get_rowbytes(png, info) != size_t(image.width) * 4)
        png_error(png, "unexpected row size after conversion");

    image.rgba.resize(size_t(image.width) * image.height * 4);
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * (image.height ? image.height : 1)));
    if (!rows)
        png_error(png, "out of memory");
    for (uint32_t y = 0; y < image.height; ++y)
        rows[y] = image.rgba.data() + size_t(y) * image.width * 4;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

// On failure `error` says why and the pixels are cleared, though width and height may already hold
// what the header gave.
decoded_png read_png(const fs::path& path)
{
    decoded_png image;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        image.error = "cannot open " + path.string();
        return image;
    }
    png_failure failure{};
    image.ok = decode_png(f, image, failure);
    std::fclose(f);
    if (!image.ok) {
        image.error = failure.message;
        image.rgba.clear();
    }
    return image;
}

bool write_png(const std::filesystem::path& path, uint32_t width, uint32_t height, const bytes& rgba, saved_as how)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    // Indexed by the value of `how`, so the order must follow that of saved_as.
    const int types[] = {PNG_COLOR_TYPE_RGBA, PNG_COLOR_TYPE_RGB,  PNG_COLOR_TYPE_GRAY,
                         PNG_COLOR_TYPE_PALETTE, PNG_COLOR_TYPE_RGBA, PNG_COLOR_TYPE_RGBA};
    const int depth = how == saved_as::rgba16 || how == saved_as::rgba16_inexact ? 16 : 8;
    png_set_IHDR(png, info, width, height, depth, types[int(how)], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette images: the distinct colours in order of first use, alpha in tRNS.
    std::vector<png_color> colours;
    // Runs parallel to `colours`: entry i is the alpha of colour i.
    std::vector<png_byte> alphas;
    std::map<uint32_t, uint8_t> index_of;
    std::vector<bytes> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
            switch (how) {
            case saved_as::rgba8: rows[y].insert(rows[y].end(), p, p + 4); break;
            case saved_as::rgb8: rows[y].insert(rows[y].end(), p, p + 3); break;
            case saved_as::grey8: rows[y].push_back(p[0]); break;
            case saved_as::rgba16:
            case saved_as::rgba16_inexact:
                // Repeating the byte gives the exact 16-bit value, 0x12 becoming 0x1212. The
                // inexact form flips the lowest bit of the low byte, 0x1213, while the high byte
                // still reads 0x12.
                for (int c = 0; c < 4; ++c)
                    rows[y].insert(rows[y].end(), {p[c], uint8_t(how == saved_as::rgba16 ? p[c] : p[c] ^ 1)});
                break;
            case saved_as::palette8: {
                // Alpha is part of the key, so one colour with two alphas takes two entries. The
                // bytes 10 20 30 FF give 0x102030FF.
                const uint32_t key = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
                if (!index_of.count(key)) {
                    // The index is the palette's size before the colour is added, so the first
                    // colour gets 0.
                    index_of[key] = uint8_t(colours.size());
                    colours.push_back(png_color{p[0], p[1], p[2]});
                    alphas.push_back(p[3]);
                }
                rows[y].push_back(index_of[key]);
                break;
            }
            }
        }
    }
    if (how == saved_as::palette8) {
        png_set_PLTE(png, info, colours.data(), int(colours.size()));
        png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
    }
    // These point into `rows`, which must stay unchanged until png_write_png has finished.
    std::vector<png_bytep> pointers;
    for (bytes& row : rows)
        pointers.push_back(row.data());
    png_set_rows(png, info, pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the last bytes, so a failure there counts as a failed write.
    return std::fclose(file) == 0;
}


// Takes the stream over: reads it from the start, wherever writing left it, and closes it. `c` is
// an int so that a byte 0xFF is not taken for EOF.
std::string read_and_close(FILE* stream)
{
    std::string text;
    std::rewind(stream);
    for (int c; (c = std::fgetc(stream)) != EOF;)
        text.push_back(char(c));
    std::fclose(stream);
    return text;
}

}  // namespace cli
