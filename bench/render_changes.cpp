// Renders every change of one set through the library, as a caller that
// steps through a set does: RGBA pixels or PNG bytes, in frame order or in
// a fixed shuffled order. Timed by bench/measure against the converter.
//
// Usage: render_changes rgba|png in-order|shuffled INPUT.gfo3 [SET]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mirabon.h"

namespace {

// The largest RGBA image among the set's textures.
size_t largest_image(mirabon_container* c, const std::vector<mirabon_change>& changes)
{
    size_t largest = 0;
    std::vector<bool> seen;
    for (const mirabon_change& change : changes) {
        if (change.texture < 0)
            continue;
        if (seen.size() <= size_t(change.texture))
            seen.resize(size_t(change.texture) + 1);
        if (seen[size_t(change.texture)])
            continue;
        seen[size_t(change.texture)] = true;
        mirabon_texture_info info{};
        info.size = sizeof info;
        if (mirabon_get_texture_info(c, change.texture, &info) == MIRABON_OK) {
            const size_t bytes = size_t(info.width) * info.height * 4;
            largest = bytes > largest ? bytes : largest;
        }
    }
    return largest;
}

// A fixed permutation: the same order on every run.
void shuffle(std::vector<size_t>& order)
{
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = order.size(); i > 1; --i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const size_t j = size_t((state >> 33) % i);
        const size_t t = order[i - 1];
        order[i - 1] = order[j];
        order[j] = t;
    }
}

bool render_all(mirabon_container* c, int set, const std::vector<size_t>& order, bool png, size_t largest)
{
    std::vector<unsigned char> rgba(largest);
    for (const size_t i : order) {
        mirabon_status s = MIRABON_OK;
        if (png) {
            unsigned char* bytes = nullptr;
            size_t size = 0;
            s = mirabon_encode_png(c, set, i, &bytes, &size);
            mirabon_free(bytes);
        } else {
            s = mirabon_render_rgba(c, set, i, rgba.data(), rgba.size());
        }
        // A change without a texture has no image; any other failure ends it.
        if (s != MIRABON_OK && s != MIRABON_ERROR_ARGUMENT) {
            std::fprintf(stderr, "change %zu: %s", i, mirabon_last_message(c));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5 || (std::strcmp(argv[1], "rgba") != 0 && std::strcmp(argv[1], "png") != 0) ||
        (std::strcmp(argv[2], "in-order") != 0 && std::strcmp(argv[2], "shuffled") != 0)) {
        std::fprintf(stderr, "usage: %s rgba|png in-order|shuffled INPUT.gfo3 [SET]\n", argv[0]);
        return 2;
    }
    const int set = argc == 5 ? std::atoi(argv[4]) : 0;
    mirabon_container* c = mirabon_create();
    size_t count = 0;
    if (c == nullptr || mirabon_open_path(c, argv[3]) != MIRABON_OK ||
        mirabon_get_changes(c, set, nullptr, 0, &count) != MIRABON_OK) {
        std::fprintf(stderr, "%s", c != nullptr ? mirabon_last_message(c) : "out of memory\n");
        mirabon_destroy(c);
        return 1;
    }
    std::vector<mirabon_change> changes(count);
    mirabon_get_changes(c, set, changes.data(), changes.size(), &count);
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i)
        order[i] = i;
    if (std::strcmp(argv[2], "shuffled") == 0)
        shuffle(order);
    const bool ok = render_all(c, set, order, std::strcmp(argv[1], "png") == 0, largest_image(c, changes));
    mirabon_destroy(c);
    return ok ? 0 : 1;
}
