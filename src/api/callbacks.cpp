/*
 * Fits the caller's C callbacks to the function shapes that a run uses for images and text. An
 * opened image is a small heap record pairing the options with the caller's own handle, so that
 * write and close find the callbacks again; caller_open makes it and caller_close frees it. Text
 * is passed straight on, and the error tee keeps a copy as well.
 */
#include "api/callbacks.h"

#include <cstdio>
#include <cstdlib>

#include "common/memory.h"

namespace {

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
    // A null returned here leaves nobody holding the record, so it has to be freed now.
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
    // The record goes even when the caller's close reports a failure, so a handle is closed once
    // only.
    const bool closed = opened->options->image_close(opened->image) == 0;
    std::free(opened);
    return closed;
}

}  // namespace

image_files caller_image_files(const mirabon_convert_options& options)
{
    return image_files{const_cast<mirabon_convert_options*>(&options), caller_open, caller_write, caller_flush,
                       caller_close};
}

void text_to_caller(void* context, int which, const char* bytes, size_t size)
{
    const auto* options = static_cast<const mirabon_convert_options*>(context);
    options->text(options->text_context, mirabon_stream(which), bytes, size);
}

void tee_error(void* context, int which, const char* bytes, size_t size)
{
    auto& tee = *static_cast<error_tee*>(context);
    text_append(tee.kept, bytes, size);
    const mirabon_convert_options& options = *tee.options;
    if (options.text != nullptr)
        options.text(options.text_context, mirabon_stream(which), bytes, size);
    else if (options.err != nullptr)
        std::fwrite(bytes, 1, size, options.err);
}
