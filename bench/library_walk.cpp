// Times what the viewer does, natively: every change of every set rendered
// to RGBA and encoded as its PNG through the public library, one change at
// a time, from a container held in memory. web/test/walk.mjs does the same
// in the WebAssembly build, so the two figures compare like for like.
//
// Usage: library_walk INPUT ROUNDS
// Prints "round NS" per round and "images N".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "mirabon.h"
#include "support/cli.h"

namespace {

// One pass; the number of images, or -1 on a failure.
long walk(mirabon_container* c, const std::vector<unsigned char>& data)
{
    mirabon_container_info info{};
    info.size = sizeof info;
    if (mirabon_open_memory(c, data.data(), data.size(), 3) != MIRABON_OK || mirabon_get_info(c, &info) != MIRABON_OK)
        return -1;
    long images = 0;
    std::vector<unsigned char> rgba;
    for (int set = 0; set < info.set_count; ++set) {
        size_t count = 0;
        if (mirabon_get_change_list(c, set, nullptr, sizeof(mirabon_change), 0, &count) != MIRABON_OK)
            return -1;
        std::vector<mirabon_change> changes(count);
        if (mirabon_get_change_list(c, set, changes.data(), sizeof(mirabon_change), count, &count) != MIRABON_OK)
            return -1;
        for (size_t k = 0; k < count; ++k) {
            mirabon_texture_info texture{};
            texture.size = sizeof texture;
            if (changes[k].texture < 0)
                continue;
            if (mirabon_get_texture_info(c, changes[k].texture, &texture) != MIRABON_OK)
                return -1;
            rgba.resize(size_t(texture.width) * texture.height * 4);
            unsigned char* png = nullptr;
            size_t png_size = 0;
            if (mirabon_render_rgba(c, set, k, rgba.data(), rgba.size()) != MIRABON_OK ||
                mirabon_encode_png(c, set, k, &png, &png_size) != MIRABON_OK)
                return -1;
            mirabon_free(png);
            ++images;
        }
    }
    mirabon_close(c);
    return images;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT ROUNDS\n", argc > 0 ? argv[0] : "library_walk");
        return 1;
    }
    const std::optional<cli::bytes> data = cli::read_file(argv[1]);
    mirabon_container* c = mirabon_create();
    if (!data || c == nullptr) {
        std::fprintf(stderr, "library_walk: cannot read %s\n", argv[1]);
        return 1;
    }
    long images = 0;
    for (int round = 0; round < std::atoi(argv[2]); ++round) {
        const auto start = std::chrono::steady_clock::now();
        images = walk(c, *data);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        if (images < 0) {
            std::fprintf(stderr, "library_walk: %s\n", mirabon_last_message(c));
            return 1;
        }
        std::printf("round %lld\n", static_cast<long long>(ns.count()));
    }
    std::printf("images %ld\n", images);
    mirabon_destroy(c);
    return 0;
}
