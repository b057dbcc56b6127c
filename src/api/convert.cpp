// Whole conversions: the caller's options checked and read as this version
// knows them, the streams and images the run writes to, the run itself, and
// its outcome as a status and the lines of its error stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "api/callbacks.h"
#include "api/handle.h"
#include "api/sizes.h"
#include "api/streams.h"
#include "common/memory_stream.h"
#include "mirabon.h"
#include "run/run.h"

namespace {

void put_message(char* message, size_t message_size, const char* text)
{
    if (message != nullptr && message_size != 0)
        std::snprintf(message, message_size, "%s", text);
}

// Why the options cannot be used, or null.
const char* refusal_of(const mirabon_convert_options* options)
{
    if (options == nullptr)
        return "no options given\n";
    if (!size_accepted(options, MIRABON_CONVERT_OPTIONS_SIZE_0_1))
        return "the options' size is below the smallest any version takes\n";
    const auto known = copy_in<mirabon_convert_options>(options);
    if (known.input_path == nullptr)
        return "no input path given\n";
    if (known.jobs > max_jobs)
        return "more jobs asked for than MIRABON_MAX_JOBS\n";
    if (known.image_open != nullptr && (known.image_write == nullptr || known.image_close == nullptr))
        return "image_open given without image_write and image_close\n";
    return nullptr;
}

// What the run reads and writes; the ones made here are closed by close_streams.
struct conversion_streams {
    FILE* input;  // null: the file named by input_path
    FILE* out;
    FILE* made_out;
    FILE* err;  // always made here: the error_tee
};

// A progress stream fully buffered, as stdout to a pipe is; messages
// unbuffered, as stderr is. Every message flushes the progress first.
bool open_streams(const mirabon_convert_options& options, error_tee& tee, conversion_streams& streams)
{
    auto* context = const_cast<mirabon_convert_options*>(&options);
    streams = conversion_streams{nullptr, options.out, nullptr, nullptr};
    if (options.text != nullptr || options.out == nullptr)
        streams.out = streams.made_out =
            open_text_stream(options.text != nullptr ? text_to_caller : nullptr, context, MIRABON_STREAM_OUT, false);
    streams.err = open_text_stream(tee_error, &tee, MIRABON_STREAM_ERR, true);
    if (options.data != nullptr)
        streams.input = open_memory_stream(options.data, options.data_size);
    return streams.out != nullptr && streams.err != nullptr && (options.data == nullptr || streams.input != nullptr);
}

void close_streams(conversion_streams& streams)
{
    for (FILE* made : {streams.input, streams.made_out, streams.err})
        if (made != nullptr)
            std::fclose(made);
}

bool ask_caller(void* context, uint64_t done, uint64_t total)
{
    const auto& options = *static_cast<const mirabon_convert_options*>(context);
    return options.progress(options.progress_context, done, total) == 0;
}

run_request request_of(const mirabon_convert_options& options, const conversion_streams& streams)
{
    run_request request{options.input_path,
                        streams.input,
                        streams.out,
                        streams.err,
                        options.image_open != nullptr ? caller_image_files(options) : stdio_image_files(),
                        options.jobs != 0 ? options.jobs : mirabon_default_jobs(),
                        options.budget != 0 ? options.budget : default_budget};
    if (options.progress != nullptr)
        request.progress = work_progress{const_cast<mirabon_convert_options*>(&options), ask_caller};
    return request;
}

bool is_libpng_line(const char* line, size_t size)
{
    return size >= 4 && std::memcmp(line, "PNG ", 4) == 0;
}

// Where the libpng lines just before `end` begin.
size_t libpng_lines_before(const char* text, size_t end)
{
    while (end > 0) {
        size_t line = end - 1;
        while (line > 0 && text[line - 1] != '\n')
            --line;
        if (!is_libpng_line(text + line, end - line))
            break;
        end = line;
    }
    return end;
}

// The failure's lines as the error stream got them: libpng's, then the
// converter's words for the fault. Those words alone when the stream's copy
// does not end with them (its memory ran out).
void describe_outcome(const fault& outcome, const char* input_path, const growing_text& err, char* message,
                      size_t message_size)
{
    char* words = fault_text(outcome, input_path);
    const size_t length = words != nullptr ? std::strlen(words) : 0;
    const char* kept = text_view(err);
    const size_t kept_length = err.lost ? 0 : err.length;
    if (words != nullptr && kept_length >= length && std::memcmp(kept + kept_length - length, words, length) == 0)
        put_message(message, message_size, kept + libpng_lines_before(kept, kept_length - length));
    else
        put_message(message, message_size, words != nullptr ? words : "out of memory\n");
    std::free(words);
}

}  // namespace

extern "C" {

mirabon_status mirabon_convert_options_init_sized(mirabon_convert_options* options, size_t size)
{
    if (options == nullptr || size < MIRABON_CONVERT_OPTIONS_SIZE_0_1)
        return MIRABON_ERROR_ARGUMENT;
    std::memset(options, 0, size < sizeof *options ? size : sizeof *options);
    std::memcpy(options, &size, sizeof size);
    return MIRABON_OK;
}

// 0.1's symbol, for the programs built against 0.1; the header's macro of
// the same name is for the source.
void(mirabon_convert_options_init)(mirabon_convert_options* options)
{
    mirabon_convert_options_init_sized(options, MIRABON_CONVERT_OPTIONS_SIZE_0_1);
}

mirabon_status mirabon_convert(const mirabon_convert_options* caller, char* message, size_t message_size)
{
    put_message(message, message_size, "");
    if (const char* refusal = refusal_of(caller)) {
        put_message(message, message_size, refusal);
        return MIRABON_ERROR_ARGUMENT;
    }
    const auto options = copy_in<mirabon_convert_options>(caller);
    error_tee tee{&options, {}};
    conversion_streams streams{};
    mirabon_status s = MIRABON_OK;
    if (!open_streams(options, tee, streams)) {
        put_message(message, message_size, "out of memory\n");
        s = MIRABON_ERROR_NO_MEMORY;
    } else {
        fault outcome{};
        run_conversion(request_of(options, streams), outcome);
        s = status_of(outcome.kind);
        if (outcome)
            describe_outcome(outcome, options.input_path, tee.kept, message, message_size);
    }
    close_streams(streams);
    text_release(tee.kept);
    return s;
}

}  // extern "C"
