/* Preloaded into the kit by durability_test: notes every fsync (with the
 * file or folder it syncs), rename and link, in order, in the file
 * $MIRABON_SYNC_LOG. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void note(const char* what, const char* detail)
{
    const char* log = getenv("MIRABON_SYNC_LOG");
    if (log == NULL)
        return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    dprintf(fd, "%s %s\n", what, detail);
    close(fd);
}

int fsync(int fd)
{
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    char link_path[64];
    char target[4096];
    snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link_path, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    note("fsync", target);
    return real(fd);
}

int rename(const char* from, const char* to)
{
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    note("rename", to);
    return real(from, to);
}

int link(const char* from, const char* to)
{
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    note("link", to);
    return real(from, to);
}
