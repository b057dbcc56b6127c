// mirabon: writes the animated textures of a GFOF container as PNG images.
#include <csignal>
#include <cstdio>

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
    // Past a file size limit its own output fails as a write, with its
    // message and status 1, as the library's image writes do.
    std::signal(SIGXFSZ, SIG_IGN);
    const unsigned jobs = jobs_from_environment("", stderr);
    if (jobs == 0)
        return 1;
    mirabon_convert_options options;
    mirabon_convert_options_init(&options);
    options.input_path = argv[1];
    options.jobs = jobs;
    options.out = stdout;
    options.err = stderr;
    return mirabon_convert(&options, nullptr, 0) == MIRABON_OK ? 0 : 1;
}
