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
// DIR/put_png/ (the images of put_png_fuzzer's container, as they are,
// with a texel moved and a step off its entries, and the PNGs of png_read,
// each under the flags it exercises).
// DIR/manifest/ (manifests as extract writes them).
// DIR/web_fill/ (grids for the page's flood fill).
//
// Usage: make_seeds DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include <zlib.h>

#include "mirabon.h"
#include "palette_file/palette_file.h"
#include "png_seeds.h"
#include "put_png_container.h"
#include "run_fuzzer.h"
#include "seeds.h"

namespace {

bool write_seed(const std::filesystem::path& dir, const std::string& name, const gfof::bytes& data);

// Manifests as extract writes them: empty, and a tree of two containers,
// one with a palette file and a name that needs escapes.
bool write_manifest_seeds(const std::filesystem::path& dir)
{
    const std::string digest(64, 'a');
    const std::string empty = "{\n  \"schema\": \"mirabon-kit manifest\",\n  \"schema_version\": 1,\n"
                              "  \"written\": 1800000000,\n  \"containers\": []\n}\n";
    const std::string tree =
        "{\n  \"schema\": \"mirabon-kit manifest\",\n  \"schema_version\": 1,\n  \"written\": 1800000000,\n"
        "  \"containers\": [\n    {\n      \"path\": \"level1/tex.gfo3\",\n      \"size\": 4096,\n"
        "      \"sha256\": \"" + digest + "\",\n      \"version\": 3,\n      \"images\": [\n"
        "        {\"path\": \"level1/tex.gfo3_00_000.png\", \"size\": 300, \"mtime_ns\": 1799999999123456789, "
        "\"sha256\": \"" + digest + "\"}\n      ],\n      \"palettes\": [\n"
        "        {\"path\": \"level1/tex.gfo3_palette_000.gpl\", \"size\": 90, \"mtime_ns\": 5, "
        "\"sha256\": \"" + digest + "\"}\n      ]\n    },\n    {\n      \"path\": \"level2/a \\\"b\\\" \\u00e9\\t.gfo2\",\n"
        "      \"size\": 0,\n      \"sha256\": \"" + digest + "\",\n      \"version\": 2,\n      \"images\": [],\n"
        "      \"palettes\": []\n    }\n  ]\n}\n";
    // A finding kept: two names that differ only in bytes that are no
    // UTF-8, which the writer once made the same.
    auto container = [&digest](const std::string& path) {
        return "    {\"path\": \"" + path + "\", \"size\": 1, \"sha256\": \"" + digest +
               "\", \"version\": 3, \"images\": [], \"palettes\": []}";
    };
    const std::string twins = "{\"schema\": \"mirabon-kit manifest\", \"schema_version\": 1, \"written\": 0,\n"
                              "  \"containers\": [\n" + container("a\xfe.gfo3") + ",\n" + container("a\xff.gfo3") +
                              ",\n" + container("b\\udc80.gfo3") + "\n  ]\n}\n";
    return write_seed(dir, "empty.json", gfof::bytes(empty.begin(), empty.end())) &&
           write_seed(dir, "tree.json", gfof::bytes(tree.begin(), tree.end())) &&
           write_seed(dir, "not_utf8_twins.json", gfof::bytes(twins.begin(), twins.end()));
}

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

// A tEXt chunk, its CRC whole.
gfof::bytes text_chunk(const std::string& keyword, const std::string& text)
{
    gfof::bytes body(keyword.begin(), keyword.end());
    body.push_back(0);
    body.insert(body.end(), text.begin(), text.end());
    gfof::bytes c;
    for (const int shift : {24, 16, 8, 0})
        c.push_back(uint8_t(body.size() >> shift));
    for (const char t : std::string("tEXt"))
        c.push_back(uint8_t(t));
    c.insert(c.end(), body.begin(), body.end());
    const uLong crc = crc32(0, c.data() + 4, uInt(c.size() - 4));
    for (const int shift : {24, 16, 8, 0})
        c.push_back(uint8_t(crc >> shift));
    return c;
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

// The deflate's: libpng's settings and others, over text, runs and noise.
bool write_deflate_seeds(const std::filesystem::path& dir)
{
    const gfof::bytes text(reinterpret_cast<const unsigned char*>("the palette of the frames and the tiles of a set\n"),
                           reinterpret_cast<const unsigned char*>("the palette of the frames and the tiles of a set\n") + 50);
    gfof::bytes body;
    for (int i = 0; i < 400; ++i) {
        body.insert(body.end(), text.begin(), text.end());
        body.insert(body.end(), size_t(i % 37), (unsigned char)(i * 7));
        for (int k = 0; k < i % 11; ++k)
            body.push_back((unsigned char)(i * 131 + k * 17));
    }
    // level, window bits, memory level and strategy, flush, cutting seed
    const std::initializer_list<std::initializer_list<uint8_t>> headers = {
        {5, 7, 0x87, 0, 1}, {5, 1, 7, 0, 2}, {0, 7, 0, 2, 3}, {8, 4, 8, 3, 4}, {2, 0, 0x80, 1, 5}, {3, 7, 7, 5, 6}};
    int n = 0;
    for (const auto& header : headers)
        if (!write_seed(dir, "d" + std::to_string(n++), prefixed(header, body)))
            return false;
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
    if (!write_palette_seeds(root / "palette_file") || !write_deflate_seeds(root / "deflate") ||
        !write_manifest_seeds(root / "manifest"))
        return 1;
    // put_png: each texture's own image as the converter and extract
    // --indexed write it, for both sets; then libpng's PNGs of every kind.
    const gfof::bytes put_container = put_png_container::build();
    mirabon_container* shown = mirabon_create();
    if (shown == nullptr || mirabon_open_memory(shown, put_container.data(), put_container.size(), 3) != MIRABON_OK)
        return 1;
    for (uint8_t set = 0; set < 2; ++set) {
        // One pixel a step off each of the last entries, the last first: no
        // entry's colour, so MIRABON_EDIT_NEAREST (bit 1) takes the nearest.
        mirabon_texture_info info{};
        info.size = sizeof info;
        unsigned char palette[256][4];
        size_t entries = 0;
        if (mirabon_get_texture_info(shown, set, &info) != MIRABON_OK ||
            mirabon_get_palette_rgba(shown, set, 0, &palette[0][0], sizeof palette, &entries) != MIRABON_OK ||
            entries == 0)
            return 1;
        gfof::bytes off;
        for (size_t i = 0; i < size_t(info.width) * info.height; ++i) {
            const unsigned char* entry = palette[entries - 1 - i % entries];
            unsigned char pixel[4] = {entry[0], entry[1], entry[2], entry[3]};
            // A clear entry's colour is any clear colour: off it in alpha.
            const int c = entry[3] == 0 ? 3 : 0;
            pixel[c] = static_cast<unsigned char>(pixel[c] == 255 ? 254 : pixel[c] + 1);
            off.insert(off.end(), pixel, pixel + 4);
        }
        gfof::bytes png;
        const std::string name = "nearest_off_entries_" + std::to_string(set);
        if (!seeds::encode_rgba8(info.width, info.height, off, png) ||
            !write_seed(root / "put_png", name + ".png", prefixed({uint8_t(set | 2)}, png)) ||
            !write_seed(root / "put_png", name + "_keep.png", prefixed({uint8_t(set | 6)}, png)))
            return 1;
    }
    for (uint8_t set = 0; set < 2; ++set)
        for (const bool indexed : {false, true}) {
            unsigned char* png = nullptr;
            size_t size = 0;
            const mirabon_status made = indexed ? mirabon_encode_indexed_png(shown, set, 0, &png, &size)
                                                : mirabon_encode_png(shown, set, 0, &png, &size);
            const std::string name = std::string("own_") + (indexed ? "indexed_" : "rgba_") + std::to_string(set) + ".png";
            if (made != MIRABON_OK || !write_seed(root / "put_png", name, prefixed({set}, gfof::bytes(png, png + size))))
                return 1;
            // Again with a text chunk after the header, as editors add
            // one: a chunk whose damage the reader must not take.
            gfof::bytes text(png, png + size);
            const gfof::bytes chunk = text_chunk("Software", "seed");
            text.insert(text.begin() + 33, chunk.begin(), chunk.end());
            mirabon_free(png);
            if (!write_seed(root / "put_png", "text_" + name, prefixed({set}, text)))
                return 1;
        }
    mirabon_destroy(shown);
    // Each texture's image with one texel moved to another entry of its
    // colour, as they stand and with MIRABON_EDIT_KEEP_INDICES (byte 0 bit 2).
    const gfof::bytes moved_container = put_png_container::build(true);
    mirabon_container* moved = mirabon_create();
    if (moved == nullptr || mirabon_open_memory(moved, moved_container.data(), moved_container.size(), 3) != MIRABON_OK)
        return 1;
    for (uint8_t set = 0; set < 2; ++set) {
        unsigned char* png = nullptr;
        size_t size = 0;
        if (mirabon_encode_indexed_png(moved, set, 0, &png, &size) != MIRABON_OK)
            return 1;
        const gfof::bytes image(png, png + size);
        mirabon_free(png);
        const std::string name = "moved_indexed_" + std::to_string(set);
        if (!write_seed(root / "put_png", name + ".png", prefixed({set}, image)) ||
            !write_seed(root / "put_png", name + "_keep.png", prefixed({uint8_t(set | 4)}, image)))
            return 1;
    }
    mirabon_destroy(moved);
    // libpng's PNGs, plain and with MIRABON_EDIT_NEAREST (bit 1) and both
    // flags: colours no entry holds are taken then.
    for (const seeds::named_bytes& png : seeds::make_png_seeds())
        if (!write_seed(root / "put_png", png.name, prefixed({0}, png.data)) ||
            !write_seed(root / "put_png", "nearest_" + png.name, prefixed({2}, png.data)) ||
            !write_seed(root / "put_png", "nearest_keep_" + png.name, prefixed({6}, png.data)))
            return 1;
    for (const seeds::named_bytes& png : seeds::make_png_seeds())
        if (!write_seed(root / "png_read", png.name, prefixed({20}, png.data)))
            return 1;
    return 0;
}
