#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

FILE* open_input_file(const char* path)
{
    // Opened without waiting, then judged by what was opened: a check of
    // the name first could be answered by another file than the one read.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    int error = 0;
    if (fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
        error = ESPIPE;
    else {
        // Reads wait again as fopen's would, on a terminal say.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
    }
    FILE* stream = error == 0 ? fdopen(fd, "rb") : nullptr;
    if (stream == nullptr) {
        error = error != 0 ? error : errno;
        close(fd);
        errno = error;
    }
    return stream;
}
