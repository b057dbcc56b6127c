/*
 * Formats diagnostics and puts the program's prefix on them line by line. The variadic call passes
 * its arguments to the va_list one, which builds the whole text in memory before it is split.
 * Flushing output and escaping raw bytes stand apart from that path.
 */
#include "common/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void print_prefixed(FILE* stream, const char* name, const char* text)
{
    while (*text != '\0') {
        const char* end = std::strchr(text, '\n');
        const size_t length = end != nullptr ? size_t(end - text) : std::strlen(text);
        std::fprintf(stream, "mirabon-kit: %s: ", name);
        std::fwrite(text, 1, length, stream);
        std::fputc('\n', stream);
        // Steps over the newline too, so "a\nb\n" gives two prefixed lines and no empty third; an
        // empty text prints nothing.
        text += length + (end != nullptr ? 1 : 0);
    }
}

void complain(FILE* stream, const char* name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    complain_v(stream, name, format, args);
    va_end(args);
}

void complain_v(FILE* stream, const char* name, const char* format, va_list args)
{
    va_list again;
    // Measuring uses up args, so the formatting pass needs its own copy, taken beforehand.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    char* text = length >= 0 ? static_cast<char*>(std::malloc(size_t(length) + 1)) : nullptr;
    if (text != nullptr && std::vsnprintf(text, size_t(length) + 1, format, again) == length) {
        print_prefixed(stream, name, text);
    } else {
        // Without the room to split it in lines the text still goes out whole.
        std::fprintf(stream, "mirabon-kit: %s: ", name);
        std::vfprintf(stream, format, again);
        std::fputc('\n', stream);
    }
    va_end(again);
    std::free(text);
}

bool flush_lines(FILE* out, FILE* err)
{
    // ferror also catches an earlier failed write that this flush no longer reports.
    if (std::fflush(out) == 0 && !std::ferror(out))
        return true;
    std::fprintf(err, "mirabon-kit: standard output: %s\n", std::strerror(errno));
    return false;
}

// A byte can take four characters, so out needs 4 * size + 1. Backslashes are doubled to keep them
// distinct from escapes; byte 0x0A becomes \x0a.
void printable_bytes(const unsigned char* bytes, size_t size, char* out)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        if (c == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if (c >= 0x20 && c < 0x7F) {
            *out++ = char(c);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        }
    }
    *out = '\0';
}
