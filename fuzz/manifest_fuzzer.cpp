// The manifest's reader, with its writer as the oracle: a document read is
// written again and must read back to the very same text; a
// refused one gives a one-line reason and leaves nothing behind. Paths it
// accepts never reach outside their folder.
//
// Input: the document's bytes as they are.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_bytes.h"
#include "tree/manifest.h"

namespace {

const char target[] = "manifest_fuzzer";

std::string printed(const manifest& m)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (stream == nullptr)
        return {};
    print_manifest(stream, m);
    std::fclose(stream);
    std::string s(text, size);
    std::free(text);
    return s;
}

void check_paths(const manifest& m)
{
    for (size_t i = 0; i < m.count; ++i) {
        const manifest_container& c = m.containers[i];
        if (!manifest_path_is_safe(c.path) || (i > 0 && std::strcmp(m.containers[i - 1].path, c.path) >= 0))
            fuzz_finding(target, "a container's path outside its folder, or out of order");
        for (size_t k = 0; k < c.image_count; ++k)
            if (!manifest_path_is_safe(c.images[k].path))
                fuzz_finding(target, "an image's path outside its folder");
        for (size_t k = 0; k < c.palette_count; ++k)
            if (!manifest_path_is_safe(c.palettes[k].path))
                fuzz_finding(target, "a palette file's path outside its folder");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    manifest m{};
    char error[256];
    std::memset(error, 'x', sizeof error);
    if (!parse_manifest(reinterpret_cast<const char*>(data), size, m, error, sizeof error)) {
        if (m.containers != nullptr || m.count != 0)
            fuzz_finding(target, "a refused manifest left records behind");
        if (std::memchr(error, '\0', sizeof error) == nullptr || std::strchr(error, '\n') != nullptr || error[0] == '\0')
            fuzz_finding(target, "a refusal without a one-line reason");
        return 0;
    }
    check_paths(m);
    // Every path reads back to its very bytes, so the text is the same
    // from the first writing on.
    const std::string once = printed(m);
    release_manifest(m);
    manifest again{};
    if (!parse_manifest(once.data(), once.size(), again, error, sizeof error)) {
        std::fprintf(stderr, "%s: %s\n", target, error);
        fuzz_finding(target, "a manifest the writer wrote is refused");
    }
    if (printed(again) != once)
        fuzz_finding(target, "a manifest written again reads back otherwise");
    release_manifest(again);
    return 0;
}
