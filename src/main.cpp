// mirabon: writes the animated textures of a GFOF container as PNG images.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "mirabon.h"
#include "run/jobs.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        // The command line's own banner: its interface is 0.1's whatever
        // the library's version.
        std::puts("mirabon 0.1");
        std::printf("usage: %s input.gfo3\n", argc > 0 ? argv[0] : "mirabon");
        return 1;
    }
    unsigned jobs = mirabon_default_jobs();
    if (const char* asked = std::getenv("MIRABON_JOBS")) {
        jobs = parse_jobs(asked);
        if (jobs == 0) {
            std::fprintf(stderr, "MIRABON_JOBS must be a whole number from 1 to %u, not \"%s\"\n",
                         unsigned(MIRABON_MAX_JOBS), asked);
            return 1;
        }
    }
#ifdef M_ARENA_MAX
    // What a thread frees stays resident in its own malloc arena; with a few
    // hundred threads that alone would pass the memory bound, so beyond 16
    // they share 16 arenas. Each image allocates only a handful of blocks.
    if (jobs > 16)
        mallopt(M_ARENA_MAX, 16);
#endif
    mirabon_convert_options options;
    mirabon_convert_options_init(&options);
    options.input_path = argv[1];
    options.jobs = jobs;
    options.out = stdout;
    options.err = stderr;
    return mirabon_convert(&options, nullptr, 0) == MIRABON_OK ? 0 : 1;
}
