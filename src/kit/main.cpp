// mirabon-kit: lists, extracts and animates the textures of GFOF containers.
#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "kit/list.h"

namespace {

const char usage_text[] =
    "usage: mirabon-kit list [--json] INPUT...\n"
    "       mirabon-kit --help | --version\n";

const char help_text[] =
    "\n"
    "  list      what the converter reads of each input, writing no file;\n"
    "            --json gives one JSON document for all inputs\n"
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
    return usage_error();
}
