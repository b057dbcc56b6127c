// The public face of the core: one handle per open container, each call
// reading through the same stages, with the same checks, as a run does.
#include "mirabon.h"

#include <sched.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "api/streams.h"
#include "common/fault.h"
#include "common/input_file.h"
#include "common/memory.h"
#include "common/memory_stream.h"
#include "container/container.h"
#include "container/timeline.h"
#include "image/png_encoder.h"
#include "image/raster.h"
#include "run/jobs.h"
#include "run/run.h"
#include "texture/render.h"
#include "texture/rle.h"
#include "texture/texture_record.h"

static_assert(max_jobs == MIRABON_MAX_JOBS, "the header's bound is the run's");

struct mirabon_container {
    // Room for "error opening PATH" with the longest path Linux takes, and
    // for libpng's lines before a failure.
    char message[4096 + 512];
    bool is_open;
    char* path;  // malloc'd; "" for memory, whose names are never used
    container_input input;
    int64_t gtpa_body;
    int32_t set_count;
    // The set read last: renders of one set's changes read it once.
    int loaded_index;  // -1: none
    texture_set loaded;
};

namespace {

mirabon_status status_of(fault_kind kind)
{
    switch (kind) {
    case fault_kind::none: return MIRABON_OK;
    case fault_kind::cannot_open: return MIRABON_ERROR_OPEN;
    case fault_kind::no_chunks: return MIRABON_ERROR_NO_CHUNKS;
    case fault_kind::container: return MIRABON_ERROR_CONTAINER;
    case fault_kind::render: return MIRABON_ERROR_RENDER;
    case fault_kind::texture: return MIRABON_ERROR_TEXTURE;
    case fault_kind::expansion:
    case fault_kind::expansion_sizes: return MIRABON_ERROR_EXPANSION;
    case fault_kind::image: return MIRABON_ERROR_IMAGE;
    case fault_kind::output: return MIRABON_ERROR_OUTPUT;
    }
    return MIRABON_ERROR_CONTAINER;
}

void clear_message(mirabon_container& c)
{
    c.message[0] = '\0';
}

// Adds to the message, cut at its end.
void append_message(mirabon_container& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_message(mirabon_container& c, const char* format, ...)
{
    const size_t used = std::strlen(c.message);
    va_list args;
    va_start(args, format);
    std::vsnprintf(c.message + used, sizeof c.message - used, format, args);
    va_end(args);
}

// A fault in the converter's words.
mirabon_status fail(mirabon_container& c, const fault& f)
{
    const size_t used = std::strlen(c.message);
    describe_fault(f, c.path != nullptr ? c.path : "", c.message + used, sizeof c.message - used);
    return status_of(f.kind);
}

// The caller's mistakes, which the converter cannot make, in words of ours.
mirabon_status refuse(mirabon_container& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
mirabon_status refuse(mirabon_container& c, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(c.message, sizeof c.message, format, args);
    va_end(args);
    return MIRABON_ERROR_ARGUMENT;
}

mirabon_status no_memory(mirabon_container& c)
{
    std::snprintf(c.message, sizeof c.message, "out of memory\n");
    return MIRABON_ERROR_NO_MEMORY;
}

mirabon_status not_open(mirabon_container& c)
{
    return refuse(c, "no container is open\n");
}

// After open: the chunks, the directory and the set count, read as a run
// reads them before its first set.
fault read_container(mirabon_container& c)
{
    FILE* stream = c.input.stream;
    chunk_index chunks{};
    if (const fault f = read_container_head(stream, chunks, c.input.directory))
        return f;
    uint32_t stored_count = 0;
    if (const fault f = read_set_count(stream, chunks.gtpa_body, stored_count))
        return f;
    c.gtpa_body = chunks.gtpa_body;
    c.set_count = int32_t(stored_count);
    return {};
}

mirabon_status finish_open(mirabon_container& c, FILE* stream, int version)
{
    c.input.stream = stream;
    c.input.format_version = version;
    if (const fault f = read_container(c)) {
        const mirabon_status s = fail(c, f);
        mirabon_close(&c);
        return s;
    }
    c.is_open = true;
    return MIRABON_OK;
}

// The set's record, read as a run reads it when it comes to the set.
fault load_set(mirabon_container& c, int set)
{
    if (c.loaded_index == set)
        return {};
    release_texture_set(c.loaded);
    c.loaded_index = -1;
    if (const fault f = read_set_record(c.input, c.gtpa_body, uint32_t(set), c.loaded))
        return f;
    c.loaded_index = set;
    return {};
}

mirabon_status check_set(mirabon_container& c, int set)
{
    if (!c.is_open)
        return not_open(c);
    if (set < 0 || set >= c.set_count)
        return refuse(c, "set %d is not in the container, which has %d\n", set, c.set_count < 0 ? 0 : c.set_count);
    if (const fault f = load_set(c, set))
        return fail(c, f);
    return MIRABON_OK;
}

// Change number `index` of the loaded set.
bool find_change(const mirabon_container& c, size_t index, frame_change& change)
{
    timeline_cursor at = start_timeline();
    for (size_t i = 0; next_change(c.loaded, c.loaded_index, at, change); ++i)
        if (i == index)
            return true;
    return false;
}

// The change's image request with its stored texels and palette read, as a
// run builds it; the caller releases it whatever the outcome.
mirabon_status prepare_image(mirabon_container& c, int set, size_t index, image_request& request)
{
    request = image_request{};
    if (const mirabon_status s = check_set(c, set))
        return s;
    frame_change change{};
    if (!find_change(c, index, change))
        return refuse(c, "set %d has no change %zu\n", set, index);
    if (change.texture == -1)
        return refuse(c, "change %zu of set %d has no texture, and so no image\n", index, set);
    if (const fault f = read_image_request(c.input, change, request))
        return fail(c, f);
    return MIRABON_OK;
}

// PNG bytes gathered in memory, and libpng's lines in the handle's message.
struct png_memory {
    mirabon_container* c;
    unsigned char* data;
    size_t size;
    size_t capacity;
    bool out_of_memory;
};

write_result memory_write(void* context, const unsigned char* data, size_t size)
{
    auto& out = *static_cast<png_memory*>(context);
    if (size > out.capacity - out.size) {
        size_t capacity = out.capacity != 0 ? out.capacity : 8192;
        while (capacity - out.size < size) {
            if (capacity > SIZE_MAX / 2) {
                out.out_of_memory = true;
                return write_result::no_memory;
            }
            capacity *= 2;
        }
        auto* grown = static_cast<unsigned char*>(std::realloc(out.data, capacity));
        if (grown == nullptr) {
            out.out_of_memory = true;
            return write_result::no_memory;
        }
        out.data = grown;
        out.capacity = capacity;
    }
    std::memcpy(out.data + out.size, data, size);
    out.size += size;
    return write_result::written;
}

void memory_flush(void*)
{
}

void memory_message(void* context, const char* line, size_t size)
{
    append_message(*static_cast<png_memory*>(context)->c, "%.*s", int(size), line);
}

// The caller's image callbacks behind the converter's image files; each
// open image carries the callbacks with it.
struct caller_image {
    const mirabon_convert_options* options;
    void* image;
};

void* caller_open(void* context, const char* name)
{
    const auto* options = static_cast<const mirabon_convert_options*>(context);
    auto* opened = static_cast<caller_image*>(allocate_or_null(sizeof(caller_image)));
    if (opened == nullptr)
        return nullptr;
    opened->options = options;
    opened->image = options->image_open(options->image_context, name);
    if (opened->image == nullptr) {
        std::free(opened);
        return nullptr;
    }
    return opened;
}

bool caller_write(void* handle, const unsigned char* data, size_t size)
{
    const auto* opened = static_cast<caller_image*>(handle);
    return opened->options->image_write(opened->image, data, size) == 0;
}

void caller_flush(void*)
{
}

bool caller_close(void* handle)
{
    auto* opened = static_cast<caller_image*>(handle);
    const bool closed = opened->options->image_close(opened->image) == 0;
    std::free(opened);
    return closed;
}

void text_to_caller(void* context, int which, const char* bytes, size_t size)
{
    const auto* options = static_cast<const mirabon_convert_options*>(context);
    options->text(options->text_context, mirabon_stream(which), bytes, size);
}

void put_message(char* message, size_t message_size, const char* text)
{
    if (message != nullptr && message_size != 0)
        std::snprintf(message, message_size, "%s", text);
}

mirabon_status refuse_conversion(char* message, size_t message_size, const char* text)
{
    put_message(message, message_size, text);
    return MIRABON_ERROR_ARGUMENT;
}

}  // namespace

extern "C" {

const char* mirabon_version(void)
{
    return MIRABON_VERSION;
}

unsigned mirabon_default_jobs(void)
{
    return available_processors();
}

mirabon_container* mirabon_create(void)
{
    auto* c = static_cast<mirabon_container*>(std::calloc(1, sizeof(mirabon_container)));
    if (c != nullptr)
        c->loaded_index = -1;
    return c;
}

void mirabon_destroy(mirabon_container* container)
{
    if (container == nullptr)
        return;
    mirabon_close(container);
    std::free(container);
}

const char* mirabon_last_message(const mirabon_container* container)
{
    return container != nullptr ? container->message : "";
}

void mirabon_close(mirabon_container* container)
{
    if (container == nullptr)
        return;
    mirabon_container& c = *container;
    release_texture_set(c.loaded);
    c.loaded_index = -1;
    if (c.input.stream != nullptr)
        std::fclose(c.input.stream);
    std::free(c.path);
    c.path = nullptr;
    c.input = container_input{};
    c.is_open = false;
    c.gtpa_body = 0;
    c.set_count = 0;
}

mirabon_status mirabon_open_path(mirabon_container* container, const char* path)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    mirabon_close(&c);
    clear_message(c);
    if (path == nullptr)
        return refuse(c, "no path given\n");
    c.path = strdup(path);
    if (c.path == nullptr)
        return no_memory(c);
    c.input.path = c.path;
    int version = 3;
    if (!version_from_name(path, version))
        append_message(c, "%s", version_guess_line);
    FILE* stream = open_input_file(path);
    if (stream == nullptr) {
        clear_message(c);
        const mirabon_status s = fail(c, make_fault(fault_kind::cannot_open));
        mirabon_close(&c);
        return s;
    }
    const size_t guessed = std::strlen(c.message);
    const mirabon_status s = finish_open(c, stream, version);
    // The guess is the converter's first line; a failure's words replace it.
    if (s != MIRABON_OK && guessed != 0)
        std::memmove(c.message, c.message + guessed, std::strlen(c.message + guessed) + 1);
    return s;
}

mirabon_status mirabon_open_memory(mirabon_container* container, const void* data, size_t size, int version)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    mirabon_close(&c);
    clear_message(c);
    if (data == nullptr && size != 0)
        return refuse(c, "no data given\n");
    if (version != 2 && version != 3)
        return refuse(c, "version %d is neither 2 nor 3\n", version);
    c.path = strdup("");
    if (c.path == nullptr)
        return no_memory(c);
    c.input.path = c.path;
    FILE* stream = open_memory_stream(data, size);
    if (stream == nullptr) {
        mirabon_close(&c);
        return no_memory(c);
    }
    return finish_open(c, stream, version);
}

mirabon_status mirabon_get_info(mirabon_container* container, mirabon_container_info* info)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (info == nullptr || info->size < sizeof(mirabon_container_info))
        return refuse(c, "the info's size is not set\n");
    if (!c.is_open)
        return not_open(c);
    info->version = c.input.format_version;
    info->palette_count = c.input.directory.palette_count;
    info->texture_count = c.input.directory.texture_count;
    info->set_count = c.set_count;
    return MIRABON_OK;
}

mirabon_status mirabon_get_texture_info(mirabon_container* container, int texture, mirabon_texture_info* info)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (info == nullptr || info->size < sizeof(mirabon_texture_info))
        return refuse(c, "the info's size is not set\n");
    if (!c.is_open)
        return not_open(c);
    if (texture < 0 || texture >= c.input.directory.texture_count)
        return refuse(c, "texture %d is not in the container, which has %d\n", texture,
                      c.input.directory.texture_count);
    uint32_t offset = 0;
    if (!read_texture_offset(c.input, texture, offset)) {
        // The converter reads a texture only for a frame, and names the
        // frame; alone, the texture is named.
        std::snprintf(c.message, sizeof c.message, "failed reading the directory entry of texture %d\n", texture);
        return MIRABON_ERROR_RENDER;
    }
    image_request request{};
    texture_source source{};
    if (const fault f = read_texture_header(c.input, offset, request, source))
        return fail(c, f);
    info->width = request.width;
    info->height = request.height;
    info->bits_per_texel = request.format.bits_per_texel;
    info->indexed = request.format.indexed ? 1 : 0;
    return MIRABON_OK;
}

mirabon_status mirabon_get_changes(mirabon_container* container, int set, mirabon_change* changes,
                                   size_t capacity, size_t* count)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (count == nullptr || (changes == nullptr && capacity != 0))
        return refuse(c, "no room for the changes given\n");
    *count = 0;
    if (const mirabon_status s = check_set(c, set))
        return s;
    timeline_cursor at = start_timeline();
    frame_change change{};
    size_t found = 0;
    while (next_change(c.loaded, set, at, change)) {
        if (found < capacity)
            changes[found] = mirabon_change{change.frame, change.palette, change.texture};
        ++found;
    }
    *count = found;
    return MIRABON_OK;
}

mirabon_status mirabon_render_rgba(mirabon_container* container, int set, size_t change, unsigned char* rgba,
                                   size_t rgba_size)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    image_request request{};
    mirabon_status s = prepare_image(c, set, change, request);
    if (s == MIRABON_OK) {
        const uint64_t needed = uint64_t(request.width) * request.height * 4;
        if (rgba == nullptr || rgba_size < needed)
            s = refuse(c, "the image needs %llu bytes, not %zu\n", static_cast<unsigned long long>(needed),
                       rgba == nullptr ? size_t(0) : rgba_size);
        else if (rle_cursor stored = rle_start(request.stored, request.stored_size);
                 !render_rgba(request, rle_texel_source(stored), rgba))
            s = no_memory(c);
    }
    release_image_request(request);
    return s;
}

mirabon_status mirabon_encode_png(mirabon_container* container, int set, size_t change, unsigned char** png,
                                  size_t* png_size)
{
    if (container == nullptr)
        return MIRABON_ERROR_ARGUMENT;
    mirabon_container& c = *container;
    clear_message(c);
    if (png == nullptr || png_size == nullptr)
        return refuse(c, "nowhere to put the PNG given\n");
    *png = nullptr;
    *png_size = 0;
    image_request request{};
    mirabon_status s = prepare_image(c, set, change, request);
    if (s == MIRABON_OK) {
        band_buffers bands{};
        png_memory out{&c, nullptr, 0, 0, false};
        const png_target target{&out, memory_write, memory_flush, memory_message};
        // What the converter says when it cannot encode: the bands are its
        // memory, the PNG bytes ours.
        if (!allocate_bands(request, bands)) {
            s = fail(c, make_fault(fault_kind::image));
        } else {
            rle_cursor stored = rle_start(request.stored, request.stored_size);
            const bool encoded = encode_png(request, bands, rle_texel_source(stored), target);
            release_bands(bands);
            if (encoded) {
                *png = out.data;
                *png_size = out.size;
                out.data = nullptr;
            } else if (out.out_of_memory) {
                s = no_memory(c);
            } else {
                s = fail(c, make_fault(fault_kind::image));
            }
        }
        std::free(out.data);
    }
    release_image_request(request);
    return s;
}

void mirabon_free(void* memory)
{
    std::free(memory);
}

void mirabon_convert_options_init(mirabon_convert_options* options)
{
    if (options == nullptr)
        return;
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
}

mirabon_status mirabon_convert(const mirabon_convert_options* options, char* message, size_t message_size)
{
    put_message(message, message_size, "");
    if (options == nullptr || options->size < sizeof(mirabon_convert_options))
        return refuse_conversion(message, message_size, "the options' size is not set\n");
    if (options->input_path == nullptr)
        return refuse_conversion(message, message_size, "no input path given\n");
    if (options->jobs > max_jobs)
        return refuse_conversion(message, message_size, "more jobs asked for than MIRABON_MAX_JOBS\n");
    const bool caller_images = options->image_open != nullptr;
    if (caller_images && (options->image_write == nullptr || options->image_close == nullptr))
        return refuse_conversion(message, message_size, "image_open given without image_write and image_close\n");

    FILE* out = options->out;
    FILE* err = options->err;
    FILE* made_out = nullptr;
    FILE* made_err = nullptr;
    // A progress stream fully buffered, as stdout to a pipe is; messages
    // unbuffered, as stderr is. Every message flushes the progress first.
    if (options->text != nullptr || out == nullptr)
        out = made_out = open_text_stream(options->text != nullptr ? text_to_caller : nullptr,
                                          const_cast<mirabon_convert_options*>(options), MIRABON_STREAM_OUT, false);
    if (options->text != nullptr || err == nullptr)
        err = made_err = open_text_stream(options->text != nullptr ? text_to_caller : nullptr,
                                          const_cast<mirabon_convert_options*>(options), MIRABON_STREAM_ERR, true);
    FILE* input = nullptr;
    if (options->data != nullptr)
        input = open_memory_stream(options->data, options->data_size);
    mirabon_status s = MIRABON_OK;
    if (out == nullptr || err == nullptr || (options->data != nullptr && input == nullptr)) {
        put_message(message, message_size, "out of memory\n");
        s = MIRABON_ERROR_NO_MEMORY;
    } else {
        const image_files files =
            caller_images ? image_files{const_cast<mirabon_convert_options*>(options), caller_open, caller_write,
                                        caller_flush, caller_close}
                          : stdio_image_files();
        const run_request request{options->input_path,
                                  input,
                                  out,
                                  err,
                                  files,
                                  options->jobs != 0 ? options->jobs : mirabon_default_jobs(),
                                  options->budget != 0 ? options->budget : default_budget};
        fault outcome{};
        run_conversion(request, outcome);
        s = status_of(outcome.kind);
        if (outcome && message != nullptr && message_size != 0)
            describe_fault(outcome, options->input_path, message, message_size);
    }
    if (input != nullptr)
        std::fclose(input);
    if (made_out != nullptr)
        std::fclose(made_out);
    if (made_err != nullptr)
        std::fclose(made_err);
    return s;
}

}  // extern "C"
