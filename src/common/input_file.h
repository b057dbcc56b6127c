// Opening a file to read: every reader of a container or an image opens it
// here.
#pragma once

#include <cstdio>

// Opens `path` for binary reading as fopen(path, "rb") does, except that a
// FIFO or a socket is refused (null, errno ESPIPE) before anything can wait
// for a writer: every reader seeks, which no pipe allows. Any other kind of
// file (a directory, a device) opens as fopen opens it.
FILE* open_input_file(const char* path);
