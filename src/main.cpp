// mirabon: writes the animated textures of a GFOF container as PNG images.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commit/commit.h"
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
    say("Couldn't guess GFOF type from extension, assuming 3\n");
    return 3;
}

const char* plural(int count)
{
    return count == 1 ? "" : "s";
}

// The processors this process may run on, as `nproc` counts them.
unsigned available_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    if (count < 1)
        return 1;
    return unsigned(count) < max_jobs ? unsigned(count) : max_jobs;
}

// MIRABON_JOBS: digits only, 1 to max_jobs. 0 when it is anything else.
unsigned parse_jobs(const char* text)
{
    unsigned value = 0;
    if (*text == '\0')
        return 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        value = value * 10 + unsigned(*c - '0');
        if (value > max_jobs)
            return 0;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::puts("mirabon " MIRABON_VERSION);
        std::printf("usage: %s input.gfo3\n", argc > 0 ? argv[0] : "mirabon");
        return 1;
    }
    unsigned jobs = available_processors();
    if (const char* asked = std::getenv("MIRABON_JOBS")) {
        jobs = parse_jobs(asked);
        if (jobs == 0) {
            std::fprintf(stderr, "MIRABON_JOBS must be a whole number from 1 to %u, not \"%s\"\n",
                         max_jobs, asked);
            return 1;
        }
    }

    const char* input_path = argv[1];
    FILE* stream = std::fopen(input_path, "rb");
    if (stream == nullptr) {
        complain("error opening %s\n", input_path);
        fail_container();
    }
    container_input input{input_path, stream, choose_format_version(input_path), {}};

    const chunk_index chunks = scan_chunks(stream);
    if (chunks.gtex_body == -1 || chunks.gtpa_body == -1) {
        complain("GTPA and GTEX chunks not found\n");
        fail_container();
    }
    input.directory = read_texture_directory(stream, chunks.gtex_body);
    const int palettes = input.directory.palette_count;
    const int textures = input.directory.texture_count;
    say("%d palette%s, %d texture%s\n", palettes, plural(palettes), textures, plural(textures));

    // A stored count with its top bit set is negative as held, and so no set is read.
    const auto set_count = int32_t(read_set_count(stream, chunks.gtpa_body));
    say("%d texture set%s\n", int(set_count), plural(set_count));

    start_commits(jobs);
    for (int32_t i = 0; i < set_count; ++i) {
        const uint32_t offset = read_set_offset(stream, chunks.gtpa_body, uint32_t(i));
        texture_set set = read_texture_set(stream, offset, input.format_version, input.directory);
        run_timeline(input, i, set);
        release_texture_set(set);
    }
    finish_commits();

    std::fclose(stream);
    std::puts("Done!");
    return 0;
}
