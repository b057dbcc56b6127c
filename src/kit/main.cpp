// mirabon-kit: lists, extracts and animates the textures of GFOF containers,
// and packs edited images back.
#include <getopt.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/animate.h"
#include "kit/extract.h"
#include "kit/list.h"
#include "pack/pack.h"
#include "run/jobs.h"
#include "run/run.h"

namespace {

const char usage_text[] =
    "usage: mirabon-kit list [--json] INPUT...\n"
    "       mirabon-kit extract [-o DIR] [-q] [-j N] INPUT...\n"
    "       mirabon-kit animate [-o DIR] [--fps N] INPUT\n"
    "       mirabon-kit pack [--images DIR] [--nearest] [--force] [-j N] INPUT OUTPUT\n"
    "       mirabon-kit --help | --version\n";

const char help_text[] =
    "\n"
    "  list      what the converter reads of each input, writing no file;\n"
    "            --json gives one JSON document for all inputs\n"
    "  extract   the converter's images of every input, NAME_SS_FFF.png\n"
    "            from each input's file name, beside it or in DIR (-o);\n"
    "            -j N threads in all (default: MIRABON_JOBS, or every\n"
    "            processor); -q shows only failures and the summary\n"
    "  animate   one looping, lossless WebP per set that shows an image,\n"
    "            NAME_SS.webp, each image shown until the next change; the\n"
    "            set's frames at 60 a second unless --fps N (1 to 1000)\n"
    "  pack      INPUT's images, edited or not, back into a new container\n"
    "            OUTPUT: the images beside INPUT as extract names them, or\n"
    "            in DIR (--images); --nearest takes the nearest colour where\n"
    "            a pixel is none of its frame's; --force replaces OUTPUT\n"
    "\n"
    "Messages read \"mirabon-kit: FILE: what went wrong\". Status 0 when every\n"
    "input went through, 1 when one did not, 2 after bad usage.\n";

int usage_error()
{
    std::fputs(usage_text, stderr);
    return 2;
}

int run_list(int argc, char** argv)
{
    static const option options[] = {{"json", no_argument, nullptr, 'J'}, {nullptr, 0, nullptr, 0}};
    bool json = false;
    int c = 0;
    while ((c = getopt_long(argc, argv, "+", options, nullptr)) != -1) {
        if (c != 'J')
            return usage_error();
        json = true;
    }
    if (optind >= argc)
        return usage_error();
    return list_inputs(argv + optind, argc - optind, json, stdout, stderr);
}

// MIRABON_JOBS, or one job per processor; 0 after a message when the
// variable is no count.
unsigned default_jobs()
{
    return jobs_from_environment("mirabon-kit: ", stderr);
}

int run_extract(int argc, char** argv)
{
    static const option options[] = {{nullptr, 0, nullptr, 0}};
    extract_options chosen{nullptr, false, 0};
    int c = 0;
    while ((c = getopt_long(argc, argv, "+o:qj:", options, nullptr)) != -1) {
        if (c == 'o' && *optarg != '\0')
            chosen.folder = optarg;
        else if (c == 'q')
            chosen.quiet = true;
        else if (c == 'j' && (chosen.jobs = parse_jobs(optarg)) != 0)
            continue;
        else
            return usage_error();
    }
    if (optind >= argc)
        return usage_error();
    if (chosen.jobs == 0 && (chosen.jobs = default_jobs()) == 0)
        return 2;
    return extract_inputs(argv + optind, argc - optind, chosen, stdout, stderr);
}

// Digits only, 1 to max_fps; 0 for anything else.
unsigned parse_fps(const char* text)
{
    return parse_count(text, max_fps);
}

int run_animate(int argc, char** argv)
{
    static const option options[] = {{"fps", required_argument, nullptr, 'F'}, {nullptr, 0, nullptr, 0}};
    animate_options chosen{nullptr, 60};
    int c = 0;
    while ((c = getopt_long(argc, argv, "+o:", options, nullptr)) != -1) {
        if (c == 'o' && *optarg != '\0')
            chosen.folder = optarg;
        else if (c != 'F' || (chosen.fps = parse_fps(optarg)) == 0)
            return usage_error();
    }
    if (argc - optind != 1)
        return usage_error();
    if ((chosen.jobs = default_jobs()) == 0)
        return 2;
    return animate_input(argv[optind], chosen, stdout, stderr);
}

int run_pack_command(int argc, char** argv)
{
    static const option options[] = {{"images", required_argument, nullptr, 'I'},
                                     {"nearest", no_argument, nullptr, 'N'},
                                     {"force", no_argument, nullptr, 'F'},
                                     {nullptr, 0, nullptr, 0}};
    pack_request request{nullptr, nullptr, nullptr, false, false, false, 0, stdout, stderr};
    int c = 0;
    while ((c = getopt_long(argc, argv, "+j:", options, nullptr)) != -1) {
        if (c == 'I' && *optarg != '\0')
            request.images_dir = optarg;
        else if (c == 'N')
            request.nearest = true;
        else if (c == 'F')
            request.force = true;
        else if (c != 'j' || (request.jobs = parse_jobs(optarg)) == 0)
            return usage_error();
    }
    if (argc - optind != 2)
        return usage_error();
    if (request.jobs == 0 && (request.jobs = default_jobs()) == 0)
        return 2;
    request.input_path = argv[optind];
    request.output_path = argv[optind + 1];
    return run_pack(request);
}

}  // namespace

int main(int argc, char** argv)
{
    // --help and --version win wherever they stand, before a "--".
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage_text, stdout);
            std::fputs(help_text, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("mirabon-kit " MIRABON_VERSION);
            return 0;
        }
    }
    if (argc < 2)
        return usage_error();
    // getopt's own complaints would not read as the kit's messages.
    opterr = 0;
    if (std::strcmp(argv[1], "list") == 0)
        return run_list(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "extract") == 0)
        return run_extract(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "animate") == 0)
        return run_animate(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "pack") == 0)
        return run_pack_command(argc - 1, argv + 1);
    return usage_error();
}
