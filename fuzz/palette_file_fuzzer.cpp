// The palette-file readers (.gpl and the AARRGGBB hex list), with the
// writer as their oracle: a file read is written again from its colours
// and must read back as the same colours; a refused one leaves the
// caller's colours as they were, with a one-line message naming its line.
//
// Input: byte 0 bit 0 the format (0: .gpl, 1: hex), bit 1 the entries
// expected (0: 16, 1: 256), bit 2 the colours themselves (the rest, four
// bytes an entry) written and read back instead of the rest read as a file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_bytes.h"
#include "palette_file/palette_file.h"

namespace {

const char target[] = "palette_file_fuzzer";

// Written and read again, the colours must come back, alpha 255 in .gpl.
void round_trip(palette_format format, const unsigned char (*rgba)[4], size_t count)
{
    char* text = nullptr;
    size_t size = 0;
    if (!write_palette_file(format, "fuzz \x01 title", &rgba[0][0], count, &text, &size))
        fuzz_finding(target, "a palette could not be written");
    palette_colours back{};
    char message[128];
    if (!read_palette_file(format, reinterpret_cast<const unsigned char*>(text), size, count, back, message,
                           sizeof message)) {
        std::fprintf(stderr, "%s: %s\n%.*s\n", target, message, int(size), text);
        fuzz_finding(target, "a palette file the writer wrote is refused");
    }
    std::free(text);
    if (back.count != count || back.has_alpha != (format == palette_format::hex))
        fuzz_finding(target, "a palette read back with another count or alpha");
    for (size_t e = 0; e < count; ++e)
        for (int c = 0; c < 4; ++c)
            if (back.rgba[e][c] != (c == 3 && format == palette_format::gimp ? 255 : rgba[e][c]))
                fuzz_finding(target, "a palette read back with another colour");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const palette_format format = (data[0] & 1) != 0 ? palette_format::hex : palette_format::gimp;
    const size_t expected = (data[0] & 2) != 0 ? 256 : 16;
    if ((data[0] & 4) != 0) {
        static unsigned char rgba[palette_file_most_entries][4];
        std::memset(rgba, 0, sizeof rgba);
        std::memcpy(rgba, data + 1, size - 1 < sizeof rgba ? size - 1 : sizeof rgba);
        round_trip(format, rgba, expected);
        return 0;
    }
    palette_colours colours;
    std::memset(&colours, 0x5A, sizeof colours);
    char message[96];
    std::memset(message, 'x', sizeof message);
    if (read_palette_file(format, data + 1, size - 1, expected, colours, message, sizeof message)) {
        if (colours.count != expected)
            fuzz_finding(target, "a palette file read with another count than expected");
        round_trip(format, colours.rgba, colours.count);
        return 0;
    }
    palette_colours untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    if (std::memcmp(&colours, &untouched, sizeof colours) != 0)
        fuzz_finding(target, "a refused palette file changed the caller's colours");
    if (std::memchr(message, '\0', sizeof message) == nullptr || std::strchr(message, '\n') != nullptr ||
        std::strncmp(message, "line ", 5) != 0)
        fuzz_finding(target, "a refusal without a one-line message naming its line");
    return 0;
}
