// The PNG readers pack and the edit calls read edited images with: the
// RGBA reader (through a memory stream, as pack reads its file) and the
// edit's reader, which keeps an indexed PNG's indices and palette. Whatever
// the bytes, a status, and after `read` exactly width * height pixels
// within the limit, every index with its palette entry.
//
// Input: byte 0 chooses the limit, 1 << (byte % 23) pixels, and for the
// edit's reader the size it asks for: with its top bit set the header's
// own (the PNG's bytes 16 to 23, where an IHDR first holds them), else the
// limit as one row; the rest is the PNG.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/memory_stream.h"
#include "fuzz_bytes.h"
#include "edit/png_input.h"
#include "image/png_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint64_t most_pixels = uint64_t(1) << (data[0] % 23);
    FILE* file = open_memory_stream(data + 1, size - 1);
    if (file == nullptr)
        return 0;
    decoded_rgba image;
    const png_read_status status = read_png_rgba(file, most_pixels, image);
    std::fclose(file);
    if (std::memchr(image.message, '\0', sizeof image.message) == nullptr)
        fuzz_finding("png_read_fuzzer", "the message has no end");
    if (status == png_read_status::read) {
        const uint64_t pixels = uint64_t(image.width) * image.height;
        if (image.pixels == nullptr || pixels == 0 || pixels > most_pixels)
            fuzz_finding("png_read_fuzzer", "an image read without its pixels, or past the limit");
    } else if (image.pixels != nullptr) {
        fuzz_finding("png_read_fuzzer", "a refused image kept its pixels");
    } else if (status == png_read_status::damaged && image.message[0] == '\0') {
        fuzz_finding("png_read_fuzzer", "a damaged image without libpng's words");
    }
    std::free(image.pixels);

    uint32_t width = uint32_t(most_pixels);
    uint32_t height = 1;
    if ((data[0] & 0x80) != 0 && size >= 25) {
        width = uint32_t(data[17]) << 24 | uint32_t(data[18]) << 16 | uint32_t(data[19]) << 8 | data[20];
        height = uint32_t(data[21]) << 24 | uint32_t(data[22]) << 16 | uint32_t(data[23]) << 8 | data[24];
        if (uint64_t(width) * height > (uint64_t(1) << 22))
            width = height = 1;
    }
    png_input input{};
    const png_input_status read = read_png_input(data + 1, size - 1, width, height, input);
    if (std::memchr(input.message, '\0', sizeof input.message) == nullptr)
        fuzz_finding("png_read_fuzzer", "the edit reader's message has no end");
    if (read == png_input_status::read) {
        const uint64_t pixels = uint64_t(input.width) * input.height;
        if (input.pixels == nullptr || pixels == 0 || input.width != width || input.height != height)
            fuzz_finding("png_read_fuzzer", "the edit reader read an image without its pixels, or of another size");
        if (input.indexed && (input.entries < 1 || input.entries > 256))
            fuzz_finding("png_read_fuzzer", "an indexed image with no palette or too long a one");
        for (uint64_t i = 0; input.indexed && i < pixels; ++i)
            if (input.pixels[i] >= input.entries)
                fuzz_finding("png_read_fuzzer", "an index with no palette entry");
    }
    release_png_input(input);
    return 0;
}
