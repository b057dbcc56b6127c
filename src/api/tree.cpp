// A mod project through the library: the caller's options read as this
// version knows them, the kit's streams turned into the caller's text, and
// the tree's own calls (tree/tree.h), the very ones mirabon-kit makes.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "api/sizes.h"
#include "api/streams.h"
#include "common/memory.h"
#include "mirabon.h"
#include "run/run.h"
#include "tree/tree.h"

namespace {

// The smallest size 0.4 takes: every field up to the flags.
constexpr size_t smallest_tree_options = offsetof(mirabon_tree_options, flags) + sizeof(unsigned);

// The bits each call accepts. refusal_of turns down a bit outside the mask instead of ignoring it,
// so a new flag has to be added here before its call can use it.
constexpr unsigned extract_flags = MIRABON_TREE_INDEXED | MIRABON_TREE_PALETTES | MIRABON_TREE_NO_CLOBBER;
constexpr unsigned pack_flags = MIRABON_TREE_ALL | MIRABON_TREE_IGNORE_MANIFEST | MIRABON_TREE_FORCE |
                                MIRABON_TREE_DRY_RUN | MIRABON_TREE_NEAREST | MIRABON_TREE_PALETTES_FROM_IMAGES;

// Text that does not fit is cut and still terminated: a 5-byte buffer receives "stop" from
// "stopped". A null or zero-sized buffer is left alone.
void put_message(char* message, size_t message_size, const char* text)
{
    if (message != nullptr && message_size != 0)
        std::snprintf(message, message_size, "%s", text);
}

// The messages, kept for `message`, and handed on to the caller's text.
struct tree_streams {
    // Points at the copy local to run_tree_call, so the streams must be closed before that
    // function returns.
    const mirabon_tree_options* options;
    FILE* out;
    FILE* err;
    // Allocated by open_memstream and dependable only after the keeper is flushed or closed;
    // close_streams frees it.
    char* kept;  // the messages so far
    size_t kept_size;
    FILE* keeper;
};

// Both streams end here. Only error text is also kept for the message, while either kind goes to
// the caller's function when there is one.
void to_caller(void* context, int which, const char* bytes, size_t size)
{
    auto& s = *static_cast<tree_streams*>(context);
    if (which == MIRABON_STREAM_ERR && s.keeper != nullptr)
        std::fwrite(bytes, 1, size, s.keeper);
    if (s.options->text != nullptr)
        s.options->text(s.options->text_context, mirabon_stream(which), bytes, size);
}

// Opens all three even if one fails, leaving nulls that close_streams skips. The address of s
// becomes the callback context, so the structure must stay where it is until the streams are
// closed.
bool open_streams(tree_streams& s)
{
    s.keeper = open_memstream(&s.kept, &s.kept_size);
    s.out = open_text_stream(to_caller, &s, MIRABON_STREAM_OUT, false);
    s.err = open_text_stream(to_caller, &s, MIRABON_STREAM_ERR, true);
    return s.keeper != nullptr && s.out != nullptr && s.err != nullptr;
}

void close_streams(tree_streams& s, char* message, size_t message_size)
{
    // These close before the keeper because closing flushes buffered text through to_caller, which
    // may still write to the keeper.
    for (FILE* made : {s.out, s.err})
        if (made != nullptr)
            std::fclose(made);
    if (s.keeper != nullptr) {
        // Closing the keeper brings kept and its terminator up to date, so the copy into the
        // message has to follow it.
        std::fclose(s.keeper);
        put_message(message, message_size, s.kept != nullptr ? s.kept : "");
    }
    std::free(s.kept);
}

// Returns a constant sentence for the first rule broken, or null when the call may go ahead. The
// order matters: the pointer is tested before the size is read, and the size before the structure
// is copied.
const char* refusal_of(const mirabon_tree_options* caller, const char* const* folders, size_t count, unsigned allowed)
{
    if (caller == nullptr)
        return "no options given\n";
    if (!size_accepted(caller, smallest_tree_options))
        return "the options' size is below the smallest any version takes\n";
    const auto options = copy_in<mirabon_tree_options>(caller);
    if (options.jobs > max_jobs)
        return "more jobs asked for than MIRABON_MAX_JOBS\n";
    if ((options.flags & ~allowed) != 0)
        return "a flag this call does not take\n";
    // A null list is fine as long as its count is zero; the loops below rely on this check before
    // they index.
    if ((options.name_count != 0 && options.names == nullptr) || (options.set_count != 0 && options.sets == nullptr))
        return "a count without its list\n";
    for (size_t i = 0; i < options.name_count; ++i)
        if (options.names[i] == nullptr || options.names[i][0] == '\0')
            return "an empty name pattern\n";
    for (size_t i = 0; i < options.set_count; ++i)
        if (options.sets[i] < 0)
            return "a negative set\n";
    for (size_t i = 0; i < count; ++i)
        if (folders[i] == nullptr || folders[i][0] == '\0')
            return "a folder's name is missing\n";
    return nullptr;
}

bool is_folder(const char* path)
{
    // stat follows symbolic links, so a link to a folder counts; a path that cannot be examined
    // does not.
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A refusal, or the call run with the caller's options as this version
// knows them, the kit's streams and the caller's progress callback as its
// stop: `failed` when it says 1, CANCELLED when the callback stopped it.
template <typename run_function>
mirabon_status run_tree_call(const mirabon_tree_options* caller, const char* refusal, mirabon_status failed,
                             char* message, size_t message_size, const run_function& run)
{
    // Must come before the copy below, since a refused caller pointer may be null or its size too
    // small.
    if (refusal != nullptr) {
        put_message(message, message_size, refusal);
        return MIRABON_ERROR_ARGUMENT;
    }
    const auto options = copy_in<mirabon_tree_options>(caller);
    tree_streams s{&options, nullptr, nullptr, nullptr, 0, nullptr};
    call_stop stop;
    stop.ask = options.progress;
    stop.context = options.progress_context;
    // Stands only if the streams cannot be opened; otherwise the result of run replaces it.
    mirabon_status status = MIRABON_ERROR_NO_MEMORY;
    if (open_streams(s))
        status = run(options, &stop, s.out, s.err) == 0 ? MIRABON_OK : failed;
    else
        put_message(message, message_size, "out of memory\n");
    // A stop takes precedence over the status derived from run's return value.
    if (status != MIRABON_ERROR_NO_MEMORY && stop.stopped.load())
        status = MIRABON_ERROR_CANCELLED;
    // With no memory for the streams, the null keeps the "out of memory" text just stored from
    // being overwritten by the kept text.
    close_streams(s, status == MIRABON_ERROR_NO_MEMORY ? nullptr : message, message_size);
    // Comes after close_streams so that this sentence replaces the kept messages instead of being
    // replaced by them.
    if (status == MIRABON_ERROR_CANCELLED)
        put_message(message, message_size, "stopped by the caller\n");
    return status;
}

}  // namespace

extern "C" {

mirabon_status mirabon_tree_options_init_sized(mirabon_tree_options* options, size_t size)
{
    if (options == nullptr || size < smallest_tree_options)
        return MIRABON_ERROR_ARGUMENT;
    // Clears no more than the caller's structure holds. If the library's were 120 bytes and the
    // caller's 200, 120 would be cleared and 200 recorded as the size.
    std::memset(options, 0, size < sizeof *options ? size : sizeof *options);
    std::memcpy(options, &size, sizeof size);
    return MIRABON_OK;
}

mirabon_status mirabon_extract_tree(const char* game, const char* work, const mirabon_tree_options* caller,
                                    char* message, size_t message_size)
{
    // Empties the message first, so a buffer never shows text from an earlier call.
    put_message(message, message_size, "");
    const char* folders[] = {game, work};
    const char* refusal = refusal_of(caller, folders, 2, extract_flags);
    // Looked at only once refusal_of has found the names present, because is_folder passes its
    // path straight to stat.
    if (refusal == nullptr && !is_folder(game))
        refusal = "the game is not a folder\n";
    return run_tree_call(caller, refusal, MIRABON_ERROR_CONTAINER, message, message_size,
                         [&](const mirabon_tree_options& options, call_stop* stop, FILE* out, FILE* err) {
                             extract_options chosen{};
                             chosen.folder = work;
                             // Zero jobs, which is also what a freshly initialised structure
                             // holds, selects the library's default count.
                             chosen.jobs = options.jobs != 0 ? options.jobs : mirabon_default_jobs();
                             chosen.no_clobber = (options.flags & MIRABON_TREE_NO_CLOBBER) != 0;
                             chosen.indexed = (options.flags & MIRABON_TREE_INDEXED) != 0;
                             chosen.palettes = (options.flags & MIRABON_TREE_PALETTES) != 0;
                             chosen.sets = set_choice{options.sets, options.set_count};
                             chosen.stop = stop;
                             const name_patterns names{options.names, options.name_count};
                             return extract_tree(game, names, chosen, out, err);
                         });
}

mirabon_status mirabon_pack_tree(const char* work, const char* game, const char* mod,
                                 const mirabon_tree_options* caller, char* message, size_t message_size)
{
    put_message(message, message_size, "");
    const char* folders[] = {work, game, mod};
    const char* refusal = refusal_of(caller, folders, 3, pack_flags);
    // The mod folder only needs a name here; unlike the other two, it is not required to exist.
    if (refusal == nullptr && (!is_folder(work) || !is_folder(game)))
        refusal = "the work folder or the game is not a folder\n";
    return run_tree_call(caller, refusal, MIRABON_ERROR_EDIT, message, message_size,
                         [&](const mirabon_tree_options& options, call_stop* stop, FILE* out, FILE* err) {
                             const unsigned f = options.flags;
                             // The values are matched to the request's fields by position, so
                             // their order must follow the declaration. Swapping two of the flag
                             // tests would still compile, as all of them are bool.
                             tree_pack_request request{work,
                                                             game,
                                                             mod,
                                                             {options.names, options.name_count},
                                                             (f & MIRABON_TREE_ALL) != 0,
                                                             (f & MIRABON_TREE_IGNORE_MANIFEST) != 0,
                                                             (f & MIRABON_TREE_FORCE) != 0,
                                                             (f & MIRABON_TREE_DRY_RUN) != 0,
                                                             (f & MIRABON_TREE_NEAREST) != 0,
                                                             (f & MIRABON_TREE_PALETTES_FROM_IMAGES) != 0,
                                                             options.jobs != 0 ? options.jobs : mirabon_default_jobs(),
                                                             out,
                                                             err};
                             // Set by name after the positional list, and it carries the caller's
                             // progress callback into the pack.
                             request.stop = stop;
                             return pack_tree(request);
                         });
}

}  // extern "C"
