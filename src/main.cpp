// mirabon: writes the animated textures of a GFOF container as PNG images.
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "container/container.h"
#include "container/timeline.h"

namespace {

// The version comes from the name alone: the text from the last '.' of the
// whole path must be exactly ".gfo2" or ".gfo3".
int choose_format_version(const char* path)
{
    const char* suffix = std::strrchr(path, '.');
    if (suffix != nullptr && std::strcmp(suffix, ".gfo2") == 0)
        return 2;
    if (suffix != nullptr && std::strcmp(suffix, ".gfo3") == 0)
        return 3;
    std::puts("Couldn't guess GFOF type from extension, assuming 3");
    return 3;
}

const char* plural(int count)
{
    return count == 1 ? "" : "s";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::puts("mirabon " MIRABON_VERSION);
        std::printf("usage: %s input.gfo3\n", argc > 0 ? argv[0] : "mirabon");
        return 1;
    }
    const char* input_path = argv[1];
    FILE* stream = std::fopen(input_path, "rb");
    if (stream == nullptr) {
        std::fprintf(stderr, "error opening %s\n", input_path);
        fail_container();
    }
    const int format_version = choose_format_version(input_path);

    const chunk_index chunks = scan_chunks(stream);
    if (chunks.gtex_body == -1 || chunks.gtpa_body == -1) {
        std::fprintf(stderr, "GTPA and GTEX chunks not found\n");
        fail_container();
    }
    const texture_directory directory = read_texture_directory(stream, chunks.gtex_body);
    std::printf("%d palette%s, %d texture%s\n", directory.palette_count,
                plural(directory.palette_count), directory.texture_count,
                plural(directory.texture_count));

    // A stored count with its top bit set is negative as held, and so no set is read.
    const auto set_count = int32_t(read_set_count(stream, chunks.gtpa_body));
    std::printf("%d texture set%s\n", int(set_count), plural(set_count));

    for (int32_t i = 0; i < set_count; ++i) {
        const uint32_t offset = read_set_offset(stream, chunks.gtpa_body, uint32_t(i));
        texture_set set = read_texture_set(stream, offset, format_version, directory);
        run_timeline(i, set, directory, stream, input_path, format_version);
        release_texture_set(set);
    }

    std::fclose(stream);
    std::puts("Done!");
    return 0;
}
