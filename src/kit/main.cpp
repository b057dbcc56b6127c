// mirabon-kit: lists, extracts and animates the textures of GFOF containers,
// and packs edited images back.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/temporary_files.h"
#include "kit/animate.h"
#include "kit/extract.h"
#include "kit/list.h"
#include "pack/pack.h"
#include "run/jobs.h"
#include "run/run.h"
#include "tree/tree.h"

namespace {

const char usage_text[] =
    "usage: mirabon-kit list [--json] [--set N]... INPUT...\n"
    "       mirabon-kit extract [-o DIR] [-q] [-j N] [--set N]... [--no-clobber] [--indexed] [--palettes]\n"
    "                           INPUT...\n"
    "       mirabon-kit extract -o WORK [--name GLOB]... [options as above] GAME\n"
    "       mirabon-kit animate [-o DIR] [--fps N] [--set N]... INPUT\n"
    "       mirabon-kit pack [--images DIR] [--palettes DIR | --palettes-from-images] [--nearest] [--force]\n"
    "                        [--keep-indices] [--dry-run] [-j N] INPUT OUTPUT\n"
    "       mirabon-kit pack --images WORK [--all] [--ignore-manifest] [--name GLOB]... [--nearest]\n"
    "                        [--palettes-from-images] [--force] [--dry-run] [-j N] GAME MOD\n"
    "       mirabon-kit pack --watch [pack's options but --dry-run] INPUT OUTPUT | GAME MOD\n"
    "       mirabon-kit --help | --version\n";

const char version_note[] =
    "The converter's banner reads \"mirabon 0.1\": the version of its command line, unchanged since 0.1.";

// Printed straight after usage_text, hence the blank line it opens with.
const char help_text[] =
    "\n"
    "  list      what the converter reads of each input, writing no file;\n"
    "            --json gives one JSON document for all inputs\n"
    "  extract   the converter's images of every input, NAME_SS_FFF.png\n"
    "            from each input's file name, beside it or in DIR (-o);\n"
    "            -j N threads in all (default: MIRABON_JOBS, or every\n"
    "            processor); -q shows only failures and the summary;\n"
    "            --no-clobber keeps every image that exists already;\n"
    "            --indexed writes indexed PNGs: the palette in force as PLTE,\n"
    "            entry for entry, the texels as indices; --palettes writes\n"
    "            each palette the images show, NAME_palette_PPP.gpl (GIMP)\n"
    "            and NAME_palette_PPP.txt (AARRGGBB, alpha exact)\n"
    "  animate   one looping, lossless WebP per set that shows an image,\n"
    "            NAME_SS.webp, each image shown until the next change; the\n"
    "            set's frames at 60 a second unless --fps N (1 to 1000)\n"
    "  pack      INPUT's images, edited or not, back into a new container\n"
    "            OUTPUT: the images beside INPUT as extract names them, or\n"
    "            in DIR (--images); --nearest takes the nearest colour where\n"
    "            a pixel is none of its frame's; --force replaces OUTPUT;\n"
    "            --keep-indices keeps a texel where an indexed image moved it\n"
    "            to another entry of the same colour; --dry-run says what\n"
    "            would change and writes nothing\n"
    "\n"
    "--set N (repeatable) keeps list, extract and animate to those sets.\n"
    "Options may come anywhere among the inputs; \"--\" ends them.\n"
    "Messages read \"mirabon-kit: FILE: what went wrong\". Status 0 when every\n"
    "input went through, 1 when one did not, 2 after bad usage, 128 + N after\n"
    "signal N (130 for Ctrl-C).\n";

// Declared apart from the definition to carry the attribute, which lets the compiler check each
// call's arguments against its format string.
int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What is wrong on the first line, then where help is.
int usage_error(const char* format, ...)
{
    std::fputs("mirabon-kit: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\nTry 'mirabon-kit --help' for more information.\n", stderr);
    // Returning the status lets a caller report and give up in one statement, as in "return
    // usage_error(...)".
    return 2;
}

// getopt's '?' (an unknown option) or ':' (a missing argument), in words.
int option_error(int c, char** argv, const char* command)
{
    // getopt_long has already stepped past a long option it refuses, so the word before optind is
    // the one typed. Short options can be bundled, as in -qj, so for them the messages take the
    // letter from optopt instead.
    const char* typed = argv[optind - 1];
    if (c == ':') {
        if (std::strncmp(typed, "--", 2) == 0)
            return usage_error("%s: option '%s' needs an argument", command, typed);
        return usage_error("%s: option '-%c' needs an argument", command, optopt);
    }
    // optopt is 0 after an unknown long option, which has no letter to show; then the whole word
    // is quoted.
    if (optopt != 0)
        return usage_error("%s: unknown option '-%c'", command, optopt);
    return usage_error("%s: unknown option '%s'", command, typed);
}

// A whole number from `low` to `high`, or a usage message naming `option`.
bool parse_number(const char* option, const char* text, unsigned long low, unsigned long high, unsigned long& value)
{
    // With a `high` of 1000, "12345" is read as 1, 12, 123, 1234 and then grows no more: already
    // too large, it cannot overflow. The remaining characters are still checked, so "12345x" is
    // reported as no number rather than as out of range. An empty text, a sign or a space is
    // refused, and leading zeros are accepted.
    value = 0;
    bool digits = *text != '\0';
    for (const char* c = text; digits && *c != '\0'; ++c) {
        digits = *c >= '0' && *c <= '9';
        // Past the bound stays past it, however long the number.
        if (digits && value <= high)
            value = value * 10 + unsigned(*c - '0');
    }
    if (!digits)
        usage_error("%s: '%s' is not a whole number", option, text);
    else if (value < low || value > high)
        usage_error("%s: %s is not between %lu and %lu", option, text, low, high);
    // After a false return `value` may hold a partial or out-of-range number, so callers use it
    // only on true. The message is already out by then.
    return digits && value >= low && value <= high;
}

bool parse_jobs_option(const char* text, unsigned& jobs)
{
    unsigned long value = 0;
    // Starting at 1 keeps 0 free to mean that no -j was given, which is what run_extract and
    // run_pack_command test before they ask default_jobs.
    if (!parse_number("-j", text, 1, max_jobs, value))
        return false;
    jobs = unsigned(value);
    return true;
}

bool parse_folder_option(const char* option, const char* text, const char*& folder)
{
    if (*text == '\0') {
        usage_error("%s: the folder name is empty", option);
        return false;
    }
    // Keeps a pointer into argv, not a copy; a repeated option replaces the earlier folder.
    folder = text;
    return true;
}

// The sets asked for, in a list as long as the arguments can make it.
struct set_list {
    // Null until the first --set. The list owns this array, and the command that declared the list
    // frees it.
    int32_t* sets;
    size_t count;
};

bool parse_set_option(const char* text, set_list& list, int argc)
{
    unsigned long value = 0;
    // The upper bound is the largest int32_t, so the cast below keeps the number as it is.
    if (!parse_number("--set", text, 0, 0x7FFFFFFF, value))
        return false;
    // Each --set takes up at least one element of argv, so argc slots are enough for all of them
    // and the append below needs no check. A set named twice is stored twice.
    if (list.sets == nullptr)
        list.sets = static_cast<int32_t*>(std::calloc(size_t(argc), sizeof(int32_t)));
    if (list.sets == nullptr) {
        usage_error("--set: not enough memory");
        return false;
    }
    list.sets[list.count++] = int32_t(value);
    return true;
}

set_choice choice_of(const set_list& list)
{
    // Borrows the array, so the list may be freed only after the command has run. Without a --set
    // the count is 0, which means every set.
    return set_choice{list.sets, list.count};
}

// Shared by three option tables. It must differ from the other codes of each table; as it is in
// none of the short option strings, typing -S is still an unknown option.
constexpr int set_option = 'S';

// MIRABON_JOBS, or one job per processor; 0 after a message when the
// variable is no count.
unsigned default_jobs()
{
    return jobs_from_environment("mirabon-kit: ", stderr);
}

int run_list(int argc, char** argv)
{
    static const option options[] = {{"json", no_argument, nullptr, 'J'},
                                     {"set", required_argument, nullptr, set_option},
                                     {nullptr, 0, nullptr, 0}};
    list_options chosen{};
    set_list sets{nullptr, 0};
    int c = 0;
    // -1 means that nothing has been decided yet. Each later step runs only while the status is
    // negative, so the first problem is the one reported and the cleanup at the end is reached on
    // every path.
    int status = -1;
    // The leading ':' makes getopt_long return ':' for a missing argument instead of '?', which
    // option_error relies on. As it goes, getopt_long moves the inputs behind the options, so
    // afterwards they stand from argv[optind] on, wherever they were typed.
    while (status < 0 && (c = getopt_long(argc, argv, ":", options, nullptr)) != -1) {
        if (c == 'J')
            chosen.json = true;
        else if (c != set_option)
            status = option_error(c, argv, "list");
        else if (!parse_set_option(optarg, sets, argc))
            status = 2;
    }
    if (status < 0 && optind >= argc)
        status = usage_error("list: no input given");
    // list starts no thread, but the variable is refused as by every other
    // command, so a script learns of it from the first it runs.
    if (status < 0 && default_jobs() == 0)
        status = 2;
    // Taken only now because the first --set allocates the array; a choice made earlier would hold
    // null.
    chosen.sets = choice_of(sets);
    if (status < 0)
        status = list_inputs(argv + optind, argc - optind, chosen, stdout, stderr);
    std::free(sets.sets);
    return status;
}

// The --name patterns, in a list as long as the arguments can make it.
struct pattern_list {
    // The array belongs to the list and is freed by the command; the patterns themselves point
    // into argv.
    const char** patterns;
    size_t count;
};

bool parse_name_option(const char* text, pattern_list& list, int argc)
{
    if (*text == '\0') {
        usage_error("--name: the pattern is empty");
        return false;
    }
    // Room for argc patterns is enough, for the same reason as in parse_set_option.
    if (list.patterns == nullptr)
        list.patterns = static_cast<const char**>(std::calloc(size_t(argc), sizeof(char*)));
    if (list.patterns == nullptr) {
        usage_error("--name: not enough memory");
        return false;
    }
    list.patterns[list.count++] = text;
    return true;
}

constexpr int name_option = 'M';

bool is_folder(const char* path)
{
    // stat follows symbolic links, so a link to a folder counts as one. A path that cannot be
    // looked up gives false and is then handled as a container's name.
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// -1 while the option went well, else the status.
int extract_option(int c, char** argv, int argc, extract_options& chosen, set_list& sets, pattern_list& names)
{
    bool ok = true;
    if (c == name_option)
        ok = parse_name_option(optarg, names, argc);
    else if (c == 'o')
        ok = parse_folder_option("-o", optarg, chosen.folder);
    else if (c == 'q')
        chosen.quiet = true;
    else if (c == 'j')
        ok = parse_jobs_option(optarg, chosen.jobs);
    else if (c == 'K')
        chosen.no_clobber = true;
    else if (c == 'I')
        chosen.indexed = true;
    else if (c == 'P')
        chosen.palettes = true;
    else if (c == set_option)
        ok = parse_set_option(optarg, sets, argc);
    else
        return option_error(c, argv, "extract");
    // Whatever makes `ok` false has already printed its message, so only the status is left to
    // give.
    return ok ? -1 : 2;
}

int run_extract(int argc, char** argv)
{
    static const option options[] = {{"no-clobber", no_argument, nullptr, 'K'},
                                     {"indexed", no_argument, nullptr, 'I'},
                                     {"palettes", no_argument, nullptr, 'P'},
                                     {"set", required_argument, nullptr, set_option},
                                     {"name", required_argument, nullptr, name_option},
                                     {nullptr, 0, nullptr, 0}};
    extract_options chosen{};
    set_list sets{nullptr, 0};
    pattern_list names{nullptr, 0};
    int c = 0;
    int status = -1;
    while (status < 0 && (c = getopt_long(argc, argv, ":o:qj:", options, nullptr)) != -1)
        status = extract_option(c, argv, argc, chosen, sets, names);
    if (status < 0 && optind >= argc)
        status = usage_error("extract: no input given");
    // A folder is a game's tree, extracted alone into a folder of its own.
    bool tree = false;
    // Looks at each input, so a folder among several is refused wherever it stands: "a.gfo2 GAME"
    // fails on GAME. A folder on its own passes only with -o.
    for (int i = optind; status < 0 && i < argc; ++i) {
        if (!is_folder(argv[i]))
            continue;
        tree = true;
        if (argc - optind != 1)
            status = usage_error("extract: %s is a folder, which is extracted alone", argv[i]);
        else if (chosen.folder == nullptr)
            status = usage_error("extract: %s is a folder; -o WORK says where its images go", argv[i]);
    }
    if (status < 0 && names.count != 0 && !tree)
        status = usage_error("extract: --name chooses containers in a folder, and no folder is given");
    // default_jobs is asked only when no -j was given, so a bad MIRABON_JOBS does not stop a
    // command that names its own count.
    if (status < 0 && chosen.jobs == 0 && (chosen.jobs = default_jobs()) == 0)
        status = 2;
    chosen.sets = choice_of(sets);
    if (status < 0 && tree)
        status = extract_tree(argv[optind], name_patterns{names.patterns, names.count}, chosen, stdout, stderr);
    else if (status < 0)
        status = extract_inputs(argv + optind, argc - optind, chosen, stdout, stderr);
    // Freed after the command has returned, since the choice and the patterns passed to it point
    // into these arrays. Both may be null, which free accepts.
    std::free(sets.sets);
    std::free(names.patterns);
    return status;
}

int run_animate(int argc, char** argv)
{
    static const option options[] = {{"fps", required_argument, nullptr, 'F'},
                                     {"set", required_argument, nullptr, set_option},
                                     {nullptr, 0, nullptr, 0}};
    animate_options chosen{};
    set_list sets{nullptr, 0};
    int c = 0;
    int status = -1;
    unsigned long fps = 0;
    while (status < 0 && (c = getopt_long(argc, argv, ":o:", options, nullptr)) != -1) {
        // A parser that refuses its argument clears `ok`, while option_error sets the status
        // itself; the line that ends the loop body joins the two without losing either.
        bool ok = true;
        if (c == 'o')
            ok = parse_folder_option("-o", optarg, chosen.folder);
        else if (c == 'F')
            ok = parse_number("--fps", optarg, 1, max_fps, fps) && (chosen.fps = unsigned(fps)) != 0;
        else if (c == set_option)
            ok = parse_set_option(optarg, sets, argc);
        else
            status = option_error(c, argv, "animate");
        status = ok ? status : 2;
    }
    if (status < 0 && argc - optind != 1)
        status = argc - optind == 0 ? usage_error("animate: no input given")
                                    : usage_error("animate: one input only, not %d", argc - optind);
    // animate has no -j of its own, so the count always comes from default_jobs.
    if (status < 0 && (chosen.jobs = default_jobs()) == 0)
        status = 2;
    chosen.sets = choice_of(sets);
    if (status < 0)
        status = animate_input(argv[optind], chosen, stdout, stderr);
    std::free(sets.sets);
    return status;
}

// pack --images WORK GAME MOD: the tree's request from the single one's options.
int run_pack_tree(const pack_request& single, bool all, bool ignore_manifest, bool watch, const pattern_list& names,
                  char** operands)
{
    // A tree needs the folder it was extracted to, while a single container can do without
    // --images and use the images beside it.
    if (single.images_dir == nullptr)
        return usage_error("pack: %s is a folder; --images WORK names the folder it was extracted to", operands[0]);
    if (single.palettes_dir != nullptr)
        return usage_error("pack: on a tree the palette files are read beside the images; --palettes is for one container");
    tree_pack_request request{single.images_dir, operands[0], operands[1], {names.patterns, names.count}, all,
                              ignore_manifest, single.force, single.dry_run, single.nearest,
                              single.palettes_from_images, single.jobs, single.out, single.err};
    // watch_pack takes either request and null for the other: the single container's comes first,
    // the tree's second.
    return watch ? watch_pack(nullptr, &request) : pack_tree(request);
}

int run_pack_command(int argc, char** argv)
{
    static const option options[] = {{"images", required_argument, nullptr, 'I'},
                                     {"nearest", no_argument, nullptr, 'N'},
                                     {"force", no_argument, nullptr, 'F'},
                                     {"dry-run", no_argument, nullptr, 'D'},
                                     {"palettes", required_argument, nullptr, 'P'},
                                     {"palettes-from-images", no_argument, nullptr, 'R'},
                                     {"keep-indices", no_argument, nullptr, 'K'},
                                     {"all", no_argument, nullptr, 'A'},
                                     {"ignore-manifest", no_argument, nullptr, 'G'},
                                     {"name", required_argument, nullptr, name_option},
                                     {"watch", no_argument, nullptr, 'W'},
                                     {nullptr, 0, nullptr, 0}};
    pack_request request{nullptr, nullptr, nullptr, false, false, false, 0, stdout, stderr};
    bool all = false;
    bool ignore_manifest = false;
    bool watch = false;
    pattern_list names{nullptr, 0};
    int c = 0;
    int status = -1;
    while (status < 0 && (c = getopt_long(argc, argv, ":j:", options, nullptr)) != -1) {
        bool ok = true;
        if (c == 'I')
            ok = parse_folder_option("--images", optarg, request.images_dir);
        else if (c == 'N')
            request.nearest = true;
        else if (c == 'F')
            request.force = true;
        else if (c == 'D')
            request.dry_run = true;
        else if (c == 'j')
            ok = parse_jobs_option(optarg, request.jobs);
        else if (c == 'P')
            ok = parse_folder_option("--palettes", optarg, request.palettes_dir);
        else if (c == 'R')
            request.palettes_from_images = true;
        else if (c == 'K')
            request.keep_indices = true;
        else if (c == 'A')
            all = true;
        else if (c == 'G')
            ignore_manifest = true;
        else if (c == 'W')
            watch = true;
        else if (c == name_option)
            ok = parse_name_option(optarg, names, argc);
        else
            status = option_error(c, argv, "pack");
        // option_error leaves `ok` true and sets the status itself, so its result is not
        // overwritten here.
        if (!ok)
            status = 2;
    }
    const int operands = argc - optind;
    // Tested only with exactly two operands, so argv[optind] exists. The first operand alone
    // decides between a tree and a single container.
    const bool tree = status < 0 && operands == 2 && is_folder(argv[optind]);
    // The first branch that matches decides, so at most one problem is reported here. The order
    // matters: the operands are counted before they are used, and the job count is settled before
    // either kind of pack starts.
    if (status >= 0) {
        // The option's own message is out.
    } else if (request.palettes_dir != nullptr && request.palettes_from_images) {
        status = usage_error("pack: --palettes and --palettes-from-images are two ways to say the palettes; take one");
    } else if (operands != 2) {
        status = usage_error("pack: an input and an output are needed, not %d name%s", operands, operands == 1 ? "" : "s");
    } else if (!tree && (all || ignore_manifest || names.count != 0)) {
        // When several of these options were given, one is named: --all before --ignore-manifest
        // before --name.
        status = usage_error("pack: %s is for a tree (a folder GAME and a folder MOD)",
                             all ? "--all" : ignore_manifest ? "--ignore-manifest" : "--name");
    } else if (watch && request.dry_run) {
        // The next condition also does work: without a -j it stores the default count in the
        // request. Only a count of 0 enters that branch; otherwise the chain goes on to the
        // packing below with the count filled in.
        status = usage_error("pack: --watch writes each rebuild; --dry-run writes nothing: take one");
    } else if (request.jobs == 0 && (request.jobs = default_jobs()) == 0) {
        status = 2;
    } else if (tree) {
        status = run_pack_tree(request, all, ignore_manifest, watch, names, argv + optind);
    } else {
        request.input_path = argv[optind];
        request.output_path = argv[optind + 1];
        status = watch ? watch_pack(&request, nullptr) : run_pack(request);
    }
    std::free(names.patterns);
    return status;
}

// The command's status, or 128 + the signal that stopped it.
int finish(int status)
{
    // A signal outweighs the command's own status, even a 0: after Ctrl-C, signal 2, the result is
    // 130.
    return interruption() != 0 ? 128 + interruption() : status;
}

}  // namespace

int main(int argc, char** argv)
{
    // --help and --version win wherever they stand, before a "--".
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        // Only the exact word counts, but it counts even where an option expects its argument:
        // "extract -o --help" prints the help.
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage_text, stdout);
            std::fputs(help_text, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            // The converter's banner keeps its command line's version.
            std::printf("mirabon-kit %s\n%s\n", MIRABON_VERSION, version_note);
            return 0;
        }
    }
    if (argc < 2)
        return usage_error("no command given (list, extract, animate or pack)");
    // getopt's own complaints would not read as the kit's messages.
    opterr = 0;
    // The commands get argv from their own name on, so that name takes the place of the program's,
    // which getopt_long skips. list is not passed through finish, as no signal handler is
    // installed for it.
    if (std::strcmp(argv[1], "list") == 0)
        return run_list(argc - 1, argv + 1);
    // The commands that write files end cleanly on a signal.
    const bool writes = std::strcmp(argv[1], "extract") == 0 || std::strcmp(argv[1], "animate") == 0 ||
                        std::strcmp(argv[1], "pack") == 0;
    // Installed before the command starts, so that a signal early in its work is already noted for
    // finish. An unknown command skips this and falls through to the message at the end.
    if (writes && !watch_signals()) {
        std::fputs("mirabon-kit: the signal handlers cannot be installed\n", stderr);
        return 1;
    }
    if (std::strcmp(argv[1], "extract") == 0)
        return finish(run_extract(argc - 1, argv + 1));
    if (std::strcmp(argv[1], "animate") == 0)
        return finish(run_animate(argc - 1, argv + 1));
    if (std::strcmp(argv[1], "pack") == 0)
        return finish(run_pack_command(argc - 1, argv + 1));
    return usage_error("unknown command '%s' (list, extract, animate or pack)", argv[1]);
}
