#include "kit/name_clashes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/output_names.h"

namespace {

// The folder an input's images go to, as a file, and the name they start
// with: two inputs with the same of both would write the same files.
struct name_key {
    bool have_folder;  // else the stem as written stands for the folder too
    dev_t device;
    ino_t inode;
    char* stem;
    const char* base;  // of the stem, after its folder
    int index;
};

int compare_keys(const name_key& a, const name_key& b)
{
    if (a.have_folder != b.have_folder)
        return a.have_folder ? 1 : -1;
    if (a.have_folder && (a.device != b.device || a.inode != b.inode))
        return a.device != b.device ? (a.device < b.device ? -1 : 1) : (a.inode < b.inode ? -1 : 1);
    return std::strcmp(a.have_folder ? a.base : a.stem, b.have_folder ? b.base : b.stem);
}

name_key key_of(const char* input, const char* folder, int index)
{
    name_key key{false, 0, 0, output_stem(input, folder), nullptr, index};
    if (key.stem == nullptr)
        return key;
    char* slash = std::strrchr(key.stem, '/');
    key.base = slash != nullptr ? slash + 1 : key.stem;
    struct stat info {};
    if (slash == key.stem) {
        key.have_folder = stat("/", &info) == 0;
    } else if (slash != nullptr) {
        *slash = '\0';
        key.have_folder = stat(key.stem, &info) == 0;
        *slash = '/';
    } else {
        key.have_folder = stat(".", &info) == 0;
    }
    key.device = info.st_dev;
    key.inode = info.st_ino;
    return key;
}

}  // namespace

bool refuse_same_names(batch& b)
{
    auto* keys = static_cast<name_key*>(allocate_or_null(uint64_t(b.count) * sizeof(name_key)));
    bool ok = keys != nullptr;
    for (int i = 0; ok && i < b.count; ++i)
        ok = (keys[i] = key_of(b.inputs[i], b.options->folder, i)).stem != nullptr;
    if (ok)
        std::sort(keys, keys + b.count, [](const name_key& x, const name_key& y) {
            const int order = compare_keys(x, y);
            return order != 0 ? order < 0 : x.index < y.index;
        });
    // Sorted, each run of one key starts with its earliest input.
    for (int i = 1, first = 0; ok && i < b.count; ++i) {
        if (compare_keys(keys[i - 1], keys[i]) != 0) {
            first = i;
            continue;
        }
        input_report& r = b.reports[keys[i].index];
        r.refused = true;
        const char* earlier = b.inputs[keys[first].index];
        const size_t size = std::strlen(earlier) + 64;
        r.messages = static_cast<char*>(allocate_or_null(size));
        if (r.messages != nullptr)
            std::snprintf(r.messages, size, "gives images of the same names as %s: not converted\n",
                          earlier);
    }
    for (int i = 0; keys != nullptr && i < b.count; ++i)
        std::free(keys[i].stem);
    std::free(keys);
    return ok;
}
