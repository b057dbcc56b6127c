#include "run_fuzzer.h"

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/run.h"

namespace {

// What a text stream kept: how much was written and how it ended.
struct text_tail {
    size_t size;
    char last[8];
};

ssize_t keep_tail(void* cookie, const char* data, size_t size)
{
    auto* tail = static_cast<text_tail*>(cookie);
    for (size_t i = size > sizeof tail->last ? size - sizeof tail->last : 0; i < size; ++i) {
        std::memmove(tail->last, tail->last + 1, sizeof tail->last - 1);
        tail->last[sizeof tail->last - 1] = data[i];
    }
    tail->size += size;
    return ssize_t(size);
}

FILE* open_tail(text_tail& tail)
{
    tail = text_tail{};
    return fopencookie(&tail, "w", cookie_io_functions_t{nullptr, keep_tail, nullptr, nullptr});
}

bool ends_with(const text_tail& tail, const char* text)
{
    const size_t n = std::strlen(text);
    return tail.size >= n && std::memcmp(tail.last + sizeof tail.last - n, text, n) == 0;
}

// The images of one run: only enough of each to tell a whole PNG.
struct image_tally {
    unsigned opened;
    unsigned closed;
    unsigned cut;  // closed without the signature first and IEND last
};

struct image_tail {
    image_tally* tally;
    uint64_t size;
    unsigned char first[8];
    unsigned char last[12];
};

const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
const unsigned char png_end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

void* open_image(void* context, const char*)
{
    auto* image = static_cast<image_tail*>(std::calloc(1, sizeof(image_tail)));
    if (image == nullptr)
        return nullptr;
    image->tally = static_cast<image_tally*>(context);
    ++image->tally->opened;
    return image;
}

bool write_image(void* handle, const unsigned char* data, size_t size)
{
    auto* image = static_cast<image_tail*>(handle);
    for (size_t i = 0; i < size; ++i) {
        const uint64_t at = image->size + i;
        if (at < sizeof image->first)
            image->first[at] = data[i];
    }
    for (size_t i = size > sizeof image->last ? size - sizeof image->last : 0; i < size; ++i) {
        std::memmove(image->last, image->last + 1, sizeof image->last - 1);
        image->last[sizeof image->last - 1] = data[i];
    }
    image->size += size;
    return true;
}

void flush_image(void*) {}

bool close_image(void* handle)
{
    auto* image = static_cast<image_tail*>(handle);
    const bool whole = image->size >= sizeof image->first + sizeof image->last &&
                       std::memcmp(image->first, png_signature, sizeof png_signature) == 0 &&
                       std::memcmp(image->last, png_end, sizeof png_end) == 0;
    ++image->tally->closed;
    if (!whole)
        ++image->tally->cut;
    std::free(image);
    return true;
}

[[noreturn]] void broken(const char* what, int status)
{
    std::fprintf(stderr, "run_fuzzer: %s (status %d)\n", what, status);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const fuzz_choice choice = choose_from_byte(data[0]);
    FILE* input = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    if (input == nullptr)
        broken("cannot open the input as a memory stream", -1);

    text_tail out_tail;
    text_tail err_tail;
    FILE* out = open_tail(out_tail);
    FILE* err = open_tail(err_tail);
    if (out == nullptr || err == nullptr)
        broken("cannot open the text streams", -1);
    image_tally tally{};
    const image_files files{&tally, open_image, write_image, flush_image, close_image};

    const int status = run_conversion(run_request{choice.input_path, input, out, err, files, choice.jobs, choice.budget});

    std::fclose(input);
    std::fclose(out);
    std::fclose(err);
    if (status != 0 && status != 1)
        broken("the run returned neither 0 nor 1", status);
    if (tally.opened != tally.closed)
        broken("an image was opened and never closed", status);
    if (status == 0 && (err_tail.size != 0 || !ends_with(out_tail, "Done!\n") || tally.cut != 0))
        broken("a run that succeeded printed a message, did not end with Done!, or cut an image", status);
    if (status == 1 && err_tail.size == 0)
        broken("a run that failed printed no message", status);
    return 0;
}
