// The PNG reader pack reads edited images with: whatever the bytes, a
// status, and after `read` exactly width * height pixels within the limit.
//
// Input: byte 0 chooses the limit, 1 << (byte % 23) pixels; the rest is
// the PNG, read through a memory stream as pack reads its file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/memory_stream.h"
#include "fuzz_bytes.h"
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
    return 0;
}
