#include "kit/output.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <cstdint>
#include <cstring>

// The length of the well-formed UTF-8 sequence at `s`, or 0.
size_t utf8_length(const unsigned char* s)
{
    unsigned length = 0;
    uint32_t value = 0;
    if (s[0] < 0x80)
        return 1;
    // C0 and C1 could begin only overlong forms of ASCII, so shutting them out here leaves the
    // overlong test below just the longer sequences.
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        length = 2;
        value = s[0] & 0x1F;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        length = 3;
        value = s[0] & 0x0F;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        length = 4;
        value = s[0] & 0x07;
    } else {
        return 0;
    }
    // The string's closing zero is no continuation byte, so a sequence cut off by it ends the loop
    // before anything past it is read.
    for (unsigned i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Six bits a byte: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        value = value << 6 | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return 0;
    return length;
}

void print_json_string(FILE* stream, const char* text)
{
    std::fputc('"', stream);
    for (auto* s = reinterpret_cast<const unsigned char*>(text); *s != '\0';) {
        const size_t length = utf8_length(s);
        if (length == 0) {
            std::fputs("\\ufffd", stream);
            // One byte only, so what follows a stray lead byte is read afresh: C3 41 gives a
            // replacement, then A.
            ++s;
        } else if (*s == '"' || *s == '\\') {
            std::fprintf(stream, "\\%c", *s++);
        } else if (*s < 0x20) {
            std::fprintf(stream, "\\u%04x", *s++);
        } else {
            std::fwrite(s, 1, length, stream);
            s += length;
        }
    }
    std::fputc('"', stream);
}

const char* fault_kind_name(fault_kind kind)
{
    switch (kind) {
    case fault_kind::none: return "none";
    case fault_kind::cannot_open: return "cannot_open";
    case fault_kind::no_chunks: return "no_chunks";
    case fault_kind::container: return "container";
    case fault_kind::render: return "render";
    case fault_kind::texture: return "texture";
    case fault_kind::expansion: return "expansion";
    case fault_kind::expansion_sizes: return "expansion_sizes";
    case fault_kind::image: return "image";
    case fault_kind::output: return "output";
    case fault_kind::stopped: return "stopped";
    }
    return "unknown";
}

bool make_folder(const char* path)
{
    char* copy = strdup(path);
    if (copy == nullptr)
        return false;
    bool ok = true;
    // Starts at the second character, as cutting at a leading slash would leave mkdir an empty
    // name. For "a/b/c" the loop makes a and a/b.
    for (char* at = copy + 1; ok && *at != '\0'; ++at) {
        if (*at != '/')
            continue;
        *at = '\0';
        ok = mkdir(copy, 0777) == 0 || errno == EEXIST;
        *at = '/';
    }
    ok = ok && (mkdir(copy, 0777) == 0 || errno == EEXIST);
    std::free(copy);
    struct stat info {};
    // mkdir gives EEXIST for a plain file too, so the type is checked here and errno names the
    // real cause.
    if (ok && stat(path, &info) == 0 && !S_ISDIR(info.st_mode))
        errno = ENOTDIR;
    return ok && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

