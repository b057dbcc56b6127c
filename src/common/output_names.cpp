/*
 * Builds output names in malloc'd memory: a stem from the input path, then a suffix with the set
 * and, for images, the frame. Each buffer is sized for the longest suffix before formatting.
 */
#include "common/output_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"

char* output_stem(const char* input_path, const char* folder)
{
    const char* slash = std::strrchr(input_path, '/');
    // Input "a/b.bin" with folder "out" gives "out/b.bin"; without a folder the path is kept
    // whole, directories included.
    const char* name = folder == nullptr ? input_path : slash != nullptr ? slash + 1 : input_path;
    const size_t size = (folder != nullptr ? std::strlen(folder) + 1 : 0) + std::strlen(name) + 1;
    auto* stem = static_cast<char*>(allocate_or_null(size));
    if (stem != nullptr)
        std::snprintf(stem, size, "%s%s%s", folder != nullptr ? folder : "", folder != nullptr ? "/" : "", name);
    return stem;
}

char* make_output_name(const char* stem, int set_index, int frame)
{
    // "_" + ten-digit set + "_" + five-digit frame + ".png" + NUL: the longest
    // suffix a set below 2^31 and a frame up to 65535 can give.
    const size_t size = std::strlen(stem) + 22;
    auto* name = static_cast<char*>(std::malloc(size));
    if (name != nullptr)
        format_output_name(name, size, stem, set_index, frame);
    return name;
}

size_t format_output_name(char* name, size_t size, const char* stem, int set_index, int frame)
{
    // The widths are minimums, so larger numbers lengthen the name: stem "x", set 1, frame 2 give
    // "x_01_002.png", and frame 1234 keeps all four digits.
    const int length = std::snprintf(name, size, "%s_%02d_%03d.png", stem, set_index, frame);
    // A result of `size` or more tells the caller the name was cut.
    return length > 0 ? size_t(length) : 0;
}

char* make_animation_name(const char* stem, int32_t set_index)
{
    // "_" + ten-digit set + ".webp" + NUL.
    const size_t size = std::strlen(stem) + 17;
    auto* name = static_cast<char*>(allocate_or_null(size));
    if (name != nullptr)
        std::snprintf(name, size, "%s_%02d.webp", stem, int(set_index));
    return name;
}
