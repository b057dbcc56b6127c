// Writes the fuzzing seed corpus: DIR/gfo3/*.gfo3 and DIR/gfo2/*.gfo2, one
// folder per version because the fuzzer gives every input of one run the
// same extension, and the extension is what picks the version; and
// DIR/in_memory/, every seed of both versions with the in-process entry's
// first byte before it, once with one job and once with four (run_fuzzer.h),
// and the valid ones once more each way with the round trip. Then one
// folder for each of the other targets, named after it, its inputs in the
// target's own form: DIR/api_calls/ (the containers with programs of calls),
// DIR/png_read/ (libpng's PNGs of every kind and the converter's own),
// DIR/list_json/ (the containers with the listing's choices),
// DIR/palette_file/ (the palette writer's files of both formats, and
// colours to write), DIR/edit/ (the containers with programs of edits),
// DIR/web_fill/ (grids for the page's flood fill).
//
// Usage: make_seeds DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "mirabon.h"
#include "palette_file/palette_file.h"
#include "png_seeds.h"
#include "run_fuzzer.h"
#include "seeds.h"

namespace {

bool write_seed(const std::filesystem::path& dir, const std::string& name, const gfof::bytes& data)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path path = dir / name;
    if (ec || !gfof::write_file(path.string(), data)) {
        std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
        return false;
    }
    return true;
}

gfof::bytes prefixed(std::initializer_list<uint8_t> head, const gfof::bytes& data)
{
    gfof::bytes out;
    out.reserve(head.size() + data.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Programs of calls for api_calls_fuzzer (its operation bytes): every call
// with exact sizes; the same with sizes too small; with sizes larger than
// this version knows; and a conversion at three jobs between reopenings.
const std::initializer_list<uint8_t> api_programs[] = {
    {1, 6, 2, 0, 6, 3, 0, 6, 4, 0, 32, 5, 0, 0, 6, 6, 0, 0, 7, 0, 0, 6, 8, 2, 1, 0, 5, 6, 9, 6, 20, 11, 0, 0, 6, 12,
     0, 0, 6, 13, 0, 0},
    {1, 0, 2, 0, 0, 3, 0, 2, 4, 0, 0, 4, 0, 10, 5, 0, 0, 2, 7, 0, 0, 0, 8, 2, 1, 0, 5, 0, 9, 0, 0, 11, 0, 0, 2},
    {1, 4, 2, 0, 4, 3, 0, 4, 4, 0, 24, 4, 0, 23, 5, 0, 1, 3, 7, 0, 1, 4, 9, 4, 79, 12, 0, 1, 4},
    {9, 0x46, 40, 10, 0, 0, 1, 6, 5, 1, 1, 6, 6, 1, 2, 0, 0, 7, 3, 0, 5, 0xFF, 0, 6, 3, 0xF1, 0},
};

// Programs of edits for edit_fuzzer, four bytes an edit (its operation
// byte first): indices, then a palette's words; two pixels swapped; a
// palette as RGBA, then indices and a swap; indices twice on one image.
const std::initializer_list<uint8_t> edit_programs[] = {
    {0, 0, 3, 5, 2, 0, 0, 9},
    {1, 0, 0, 5},
    {0x82, 0, 1, 40, 0, 1, 7, 3, 1, 9, 2, 11},
    {0, 8, 1, 1, 3, 8, 2, 2, 1, 16, 4, 1},
};

// Palette files as the writer makes them, of both formats and sizes, with
// Windows line ends too; then colours for the target to write itself.
bool write_palette_seeds(const std::filesystem::path& dir)
{
    unsigned char rgba[256][4];
    for (unsigned e = 0; e < 256; ++e)
        for (unsigned c = 0; c < 4; ++c)
            rgba[e][c] = uint8_t(e * (c + 3) + c * 50);
    for (const palette_format format : {palette_format::gimp, palette_format::hex})
        for (const size_t count : {size_t(16), size_t(256)}) {
            char* text = nullptr;
            size_t size = 0;
            if (!write_palette_file(format, "seed palette", &rgba[0][0], count, &text, &size))
                return false;
            const uint8_t choice = uint8_t((format == palette_format::hex ? 1 : 0) | (count == 256 ? 2 : 0));
            const gfof::bytes file(text, text + size);
            std::free(text);
            gfof::bytes crlf;
            for (const uint8_t c : file) {
                if (c == '\n')
                    crlf.push_back('\r');
                crlf.push_back(c);
            }
            const std::string name = std::string(count == 256 ? "256" : "16") + palette_file_extension(format);
            gfof::bytes colours(&rgba[0][0], &rgba[0][0] + 4 * count);
            if (!write_seed(dir, "file_" + name, prefixed({choice}, file)) ||
                !write_seed(dir, "crlf_" + name, prefixed({choice}, crlf)) ||
                !write_seed(dir, "colours_" + name, prefixed({uint8_t(choice | 4)}, colours)))
                return false;
        }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "make_seeds");
        return 1;
    }
    const std::filesystem::path root = argv[1];
    for (const seeds::seed& s : seeds::make_seeds()) {
        const std::string name = seeds::file_name(s);
        if (!write_seed(root / (s.version == 2 ? "gfo2" : "gfo3"), name, s.data))
            return 1;
        for (const bool four_jobs : {false, true}) {
            gfof::bytes tagged(s.data.size() + 1);
            tagged[0] = seed_choice_byte(s.version, four_jobs);
            std::copy(s.data.begin(), s.data.end(), tagged.begin() + 1);
            if (!write_seed(root / "in_memory", (four_jobs ? "jobs4_" : "jobs1_") + name, tagged))
                return 1;
            // The valid ones take the round trip too, at one job and at four.
            tagged[0] = with_round_trip(tagged[0], true);
            if (s.status == 0 && !write_seed(root / "in_memory", (four_jobs ? "pack4_" : "pack1_") + name, tagged))
                return 1;
        }
    }
    for (const seeds::seed& s : seeds::make_seeds()) {
        const std::string name = seeds::file_name(s);
        const uint8_t version = s.version == 2 ? 0 : 1;
        int n = 0;
        for (const auto& program : api_programs) {
            gfof::bytes input = prefixed({version, uint8_t(program.size())}, gfof::bytes(program));
            input.insert(input.end(), s.data.begin(), s.data.end());
            if (!write_seed(root / "api_calls", "p" + std::to_string(n++) + "_" + name, input))
                return 1;
        }
        n = 0;
        for (const auto& program : edit_programs) {
            if (s.status != 0)
                break;
            gfof::bytes input = prefixed({version, uint8_t(program.size())}, gfof::bytes(program));
            input.insert(input.end(), s.data.begin(), s.data.end());
            if (!write_seed(root / "edit", "e" + std::to_string(n++) + "_" + name, input))
                return 1;
        }
        // Plain; named with quotes and control characters, twice, one set.
        if (!write_seed(root / "list_json", "plain_" + name, prefixed({version, 0}, s.data)) ||
            !write_seed(root / "list_json", "escaped_" + name, prefixed({uint8_t(version | 4 | 8 | 16), 0}, s.data)))
            return 1;
        // The converter's own PNGs, as pack reads them back unedited.
        mirabon_container* c = mirabon_create();
        if (c != nullptr && s.status == 0 && mirabon_open_memory(c, s.data.data(), s.data.size(), s.version) == MIRABON_OK) {
            size_t count = 0;
            for (size_t k = 0; mirabon_get_changes(c, 0, nullptr, 0, &count) == MIRABON_OK && k < count && k < 4; ++k) {
                unsigned char* png = nullptr;
                size_t size = 0;
                if (mirabon_encode_png(c, 0, k, &png, &size) == MIRABON_OK &&
                    !write_seed(root / "png_read", "converted_" + std::to_string(k) + "_" + name + ".png",
                                prefixed({20}, gfof::bytes(png, png + size))))
                    return 1;
                mirabon_free(png);
            }
        }
        mirabon_destroy(c);
    }
    // The page's fill: a few grids, of one value, of two in stripes, of
    // four in noise, started inside and outside.
    for (int k = 0; k < 4; ++k) {
        gfof::bytes grid = {uint8_t(7 + 13 * k), uint8_t(5 + 9 * k), uint8_t(3 * k), uint8_t(2 * k + (k == 3 ? 90 : 0)),
                            uint8_t(k), uint8_t(k + 1)};
        for (int i = 0; i < 64 * 64; ++i)
            grid.push_back(uint8_t(k == 1 ? i % 7 / 3 : (i * 2654435761u) >> 13));
        if (!write_seed(root / "web_fill", "grid" + std::to_string(k), grid))
            return 1;
    }
    // A row's first texel beside the row above's last, the two of one
    // value and joined by nothing else.
    if (!write_seed(root / "web_fill", "row_ends", {3, 2, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1}))
        return 1;
    if (!write_palette_seeds(root / "palette_file"))
        return 1;
    for (const seeds::named_bytes& png : seeds::make_png_seeds())
        if (!write_seed(root / "png_read", png.name, prefixed({20}, png.data)))
            return 1;
    return 0;
}
