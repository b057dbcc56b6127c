// What the native library makes of a container, for the viewer's tests to
// hold the WebAssembly build to: every change of every set, its status and
// message, its texture's size, its palette and its RGBA.
//
// Usage: web_reference INPUT VERSION OUT
// OUT holds records of u32 little-endian words: set, change, status,
// width, height, message length, palette entries, then the message, the
// palette's RGBA and the image's RGBA. A set whose changes cannot be listed
// gives one record with change 0xffffffff.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "mirabon.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

struct record {
    uint32_t set = 0, change = 0, status = 0, width = 0, height = 0;
    const char* message = "";
    std::vector<unsigned char> palette, rgba;
};

bool write_record(FILE* out, const record& r)
{
    const size_t length = std::strlen(r.message);
    gfof::bytes head;
    for (const uint32_t word : {r.set, r.change, r.status, r.width, r.height, uint32_t(length),
                                uint32_t(r.palette.size() / 4)})
        gfof::put_u32le(head, word);
    return std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
           std::fwrite(r.message, 1, length, out) == length &&
           std::fwrite(r.palette.data(), 1, r.palette.size(), out) == r.palette.size() &&
           std::fwrite(r.rgba.data(), 1, r.rgba.size(), out) == r.rgba.size();
}

// One change: its texture's size, palette and pixels, or the failure.
record one_change(mirabon_container* c, int set, size_t index, const mirabon_change& change)
{
    record r;
    r.set = uint32_t(set);
    r.change = uint32_t(index);
    mirabon_texture_info info{};
    info.size = sizeof info;
    if (change.texture >= 0 && mirabon_get_texture_info(c, change.texture, &info) == MIRABON_OK) {
        r.width = info.width;
        r.height = info.height;
    }
    size_t entries = 0;
    r.palette.resize(256 * 4);
    mirabon_status status = mirabon_get_palette_rgba(c, set, index, r.palette.data(), r.palette.size(), &entries);
    r.palette.resize(status == MIRABON_OK ? entries * 4 : 0);
    if (status == MIRABON_OK) {
        r.rgba.resize(size_t(r.width) * r.height * 4);
        status = mirabon_render_rgba(c, set, index, r.rgba.data(), r.rgba.size());
    }
    if (status != MIRABON_OK) {
        r.rgba.clear();
        r.palette.clear();
    }
    r.status = uint32_t(status);
    r.message = mirabon_last_message(c);
    return r;
}

bool dump_set(FILE* out, mirabon_container* c, int set)
{
    size_t count = 0;
    mirabon_status status = mirabon_get_change_list(c, set, nullptr, sizeof(mirabon_change), 0, &count);
    std::vector<mirabon_change> changes(count);
    if (status == MIRABON_OK)
        status = mirabon_get_change_list(c, set, changes.data(), sizeof(mirabon_change), count, &count);
    if (status != MIRABON_OK) {
        record r;
        r.set = uint32_t(set);
        r.change = 0xffffffffu;
        r.status = uint32_t(status);
        r.message = mirabon_last_message(c);
        return write_record(out, r);
    }
    for (size_t k = 0; k < changes.size(); ++k)
        if (!write_record(out, one_change(c, set, k, changes[k])))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT VERSION OUT\n", argc > 0 ? argv[0] : "web_reference");
        return 1;
    }
    const std::optional<cli::bytes> data = cli::read_file(argv[1]);
    mirabon_container* c = mirabon_create();
    FILE* out = std::fopen(argv[3], "wb");
    if (!data || c == nullptr || out == nullptr) {
        std::fprintf(stderr, "web_reference: cannot read %s or write %s\n", argv[1], argv[3]);
        return 1;
    }
    mirabon_container_info info{};
    info.size = sizeof info;
    bool ok = mirabon_open_memory(c, data->data(), data->size(), std::atoi(argv[2])) == MIRABON_OK &&
              mirabon_get_info(c, &info) == MIRABON_OK;
    for (int set = 0; ok && set < info.set_count; ++set)
        ok = dump_set(out, c, set);
    mirabon_destroy(c);
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "web_reference: %s cannot be opened or %s written\n", argv[1], argv[3]);
        return 1;
    }
    return 0;
}
