// The one writer of the files a run makes: the converter's images straight
// under their names, as it always wrote them; the kit's images and
// animations under a temporary name beside the final one (NAME.XXXXXX),
// renamed into place only when whole, so no reader ever sees half a file.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/records.h"

enum class output_mode {
    direct,      // created (or truncated) under its name
    temporary,   // renamed over its name when whole
    no_clobber,  // the same, but an existing file is kept and this one dropped
};

struct output_file {
    FILE* file;
    char* name;       // the final name
    char* temporary;  // null when direct
    int slot;         // in the table of temporaries, or -1
    bool failed;      // a write failed
    // Made to last before it is renamed into place, and the rename after:
    // for one valuable file, not for a run's many images.
    bool durable;
    output_mode mode;
};

// Null, with errno set, when the file cannot be created. A write past the
// process's file size limit fails like any other (EFBIG), without SIGXFSZ.
output_file* open_output_file(const char* name, output_mode mode);
bool write_output_file(output_file* file, const void* data, size_t size);
void flush_output_file(output_file* file);

enum class output_outcome { written, skipped, failed };

// Closes and releases the file. A temporary one is renamed into place when
// `whole` and every write went through, and removed otherwise; a direct one
// stays as it is. `skipped` when no_clobber found the name taken, which
// only the link into place tells, at the last moment. A durable file is
// synced to the disk before the rename, and its folder after.
output_outcome close_output_file(output_file* file, bool whole);

// The whole of `data` as one file.
output_outcome write_whole_file(const char* name, const void* data, size_t size, output_mode mode);

// The converter's image files: direct, each closed as it is.
image_files stdio_image_files();
