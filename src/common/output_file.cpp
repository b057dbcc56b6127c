#include "common/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/temporary_files.h"

namespace {

// The mode of the file a temporary replaces, so a replaced file keeps it as
// cp and editors keep it; false where there is none (a new file keeps the
// mode its temporary was made with, 0666 less the umask).
bool replaced_mode(const char* name, mode_t& mode)
{
    struct stat info {};
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    mode = info.st_mode & 0777;
    return true;
}

// The name of a temporary beside `name`: NAME.XXXXXX, or, where that is
// longer than the file system takes, the name less its last seven
// characters and then .XXXXXX, as long as the name itself, so a temporary
// fits wherever its file does.
bool temporary_name(output_file& out, bool as_long_as_the_name)
{
    const size_t length = std::strlen(out.name);
    const size_t base = std::strrchr(out.name, '/') != nullptr ? size_t(std::strrchr(out.name, '/') + 1 - out.name) : 0;
    if (as_long_as_the_name && length - base <= 7) {
        errno = ENAMETOOLONG;
        return false;
    }
    const size_t kept = as_long_as_the_name ? length - 7 : length;
    std::free(out.temporary);
    out.temporary = static_cast<char*>(allocate_or_null(kept + 8));
    if (out.temporary == nullptr)
        return false;
    std::snprintf(out.temporary, kept + 8, "%.*s.XXXXXX", int(kept), out.name);
    return true;
}

// A temporary beside the name, with the mode its file will have.
FILE* open_temporary(output_file& out)
{
    int fd = -1;
    if (temporary_name(out, false))
        fd = create_temporary(out.temporary, &out.slot);
    if (fd < 0 && errno == ENAMETOOLONG && temporary_name(out, true))
        fd = create_temporary(out.temporary, &out.slot);
    if (fd < 0)
        return nullptr;
    mode_t mode = 0;
    const bool kept = out.mode == output_mode::temporary && replaced_mode(out.name, mode);
    FILE* file = !kept || fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        unlink(out.temporary);
        release_temporary(out.slot);
        errno = error;
    }
    return file;
}

// A write past the process's file size limit fails with EFBIG instead of
// ending the process, whatever the caller's disposition of SIGXFSZ: the
// signal is held off this thread for the call, and the one such a write
// raises is taken back, so the caller's handler (or the default, which
// ends the process) never sees the library's own writes. A caller that
// holds SIGXFSZ off already keeps what it gets.
template <typename Call>
bool within_size_limit(Call call)
{
    sigset_t size_limit;
    sigset_t before;
    sigemptyset(&size_limit);
    sigaddset(&size_limit, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &size_limit, &before);
    const bool ok = call();
    const int error = errno;
    if (!sigismember(&before, SIGXFSZ)) {
        const timespec now{0, 0};
        if (!ok && error == EFBIG)
            sigtimedwait(&size_limit, nullptr, &now);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    errno = error;
    return ok;
}

void release_output(output_file* file)
{
    std::free(file->temporary);
    std::free(file->name);
    std::free(file);
}

// Into place: over an existing file, or for no_clobber only where there is
// none (a name taken meanwhile keeps its file).
output_outcome put_in_place(const output_file& out)
{
    if (out.mode == output_mode::no_clobber) {
        if (link(out.temporary, out.name) == 0) {
            unlink(out.temporary);
            return output_outcome::written;
        }
        int error = errno;
        // A file system without hard links: checked, then renamed.
        if (error != EEXIST && access(out.name, F_OK) != 0 && errno == ENOENT) {
            if (std::rename(out.temporary, out.name) == 0)
                return output_outcome::written;
            error = errno;
        }
        unlink(out.temporary);
        errno = error;
        return error == EEXIST ? output_outcome::skipped : output_outcome::failed;
    }
    if (std::rename(out.temporary, out.name) == 0)
        return output_outcome::written;
    const int error = errno;
    unlink(out.temporary);
    errno = error;
    return output_outcome::failed;
}

}  // namespace

output_file* open_output_file(const char* name, output_mode mode)
{
    auto* out = static_cast<output_file*>(allocate_or_null(sizeof(output_file)));
    if (out == nullptr)
        return nullptr;
    *out = output_file{nullptr, strdup(name), nullptr, -1, false, false, mode};
    if (out->name != nullptr)
        out->file = mode == output_mode::direct ? std::fopen(name, "wb") : open_temporary(*out);
    if (out->file == nullptr) {
        const int error = out->name != nullptr ? errno : ENOMEM;
        release_output(out);
        errno = error;
        return nullptr;
    }
    return out;
}

bool write_output_file(output_file* file, const void* data, size_t size)
{
    const bool ok = within_size_limit([&] { return std::fwrite(data, 1, size, file->file) == size; });
    file->failed = file->failed || !ok;
    return ok;
}

void flush_output_file(output_file* file)
{
    within_size_limit([&] { return std::fflush(file->file) == 0; });
}

namespace {

// The folder's entry for the renamed file reaches the disk too, as git and
// SQLite make their files last.
void sync_folder(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    char* folder = slash != nullptr ? strndup(name, size_t(slash - name) + 1) : strdup(".");
    const int fd = folder != nullptr ? open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    std::free(folder);
}

}  // namespace

output_outcome close_output_file(output_file* file, bool whole)
{
    // A durable file's bytes are on the disk before its name is.
    if (file->durable && whole && !file->failed)
        file->failed = !within_size_limit([&] { return std::fflush(file->file) == 0; }) ||
                       fsync(fileno(file->file)) != 0;
    // A direct file's outcome is its close's alone, as the converter's was:
    // its writes were answered one by one.
    const bool closed = within_size_limit([&] { return std::fclose(file->file) == 0; });
    const bool ok = closed && !file->failed;
    int error = errno;
    output_outcome outcome = closed ? output_outcome::written : output_outcome::failed;
    if (file->temporary != nullptr) {
        if (ok && whole) {
            outcome = put_in_place(*file);
            error = errno;
            if (outcome == output_outcome::written && file->durable)
                sync_folder(file->name);
        } else {
            unlink(file->temporary);
            outcome = output_outcome::failed;
        }
        release_temporary(file->slot);
    }
    release_output(file);
    errno = error;
    return outcome;
}

output_outcome write_whole_file(const char* name, const void* data, size_t size, output_mode mode)
{
    output_file* file = open_output_file(name, mode);
    if (file == nullptr)
        return output_outcome::failed;
    write_output_file(file, data, size);
    return close_output_file(file, true);
}

namespace {

void* open_direct(void*, const char* name)
{
    return open_output_file(name, output_mode::direct);
}

bool write_direct(void* file, const unsigned char* data, size_t size)
{
    return write_output_file(static_cast<output_file*>(file), data, size);
}

void flush_direct(void* file)
{
    flush_output_file(static_cast<output_file*>(file));
}

bool close_direct(void* file)
{
    return close_output_file(static_cast<output_file*>(file), true) ==
           output_outcome::written;
}

}  // namespace

image_files stdio_image_files()
{
    return image_files{nullptr, open_direct, write_direct, flush_direct, close_direct};
}
