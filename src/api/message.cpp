/*
 * Grows message text in three steps: text_reserve makes room past the end, the writer fills it,
 * and text_commit moves the length and puts the NUL back. Appending and formatting both rest on
 * that pair. A failed allocation sets lost, which refuses further growth until a clear or a
 * release.
 */
#include "api/message.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What an emptied text keeps for the next message.
constexpr size_t kept_capacity = 4096;

}  // namespace

const char* text_view(const growing_text& text)
{
    if (text.lost)
        return "out of memory\n";
    return text.data != nullptr ? text.data : "";
}

void text_clear(growing_text& text)
{
    if (text.capacity > kept_capacity) {
        text_release(text);
        return;
    }
    text.length = 0;
    text.lost = false;
    if (text.data != nullptr)
        text.data[0] = '\0';
}

void text_release(growing_text& text)
{
    std::free(text.data);
    text = growing_text{};
}

char* text_reserve(growing_text& text, size_t size)
{
    if (text.lost)
        return nullptr;
    // Keeps length + size + 1 below from wrapping round.
    if (size >= SIZE_MAX - text.length) {
        text.lost = true;
        return nullptr;
    }
    const size_t needed = text.length + size + 1;
    if (needed > text.capacity) {
        size_t capacity = text.capacity != 0 ? text.capacity : 256;
        // Doubles from 256, so a need of 300 gives 512; close to the top of size_t it takes the
        // exact need, as doubling would overflow.
        while (capacity < needed)
            capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        auto* grown = static_cast<char*>(std::realloc(text.data, capacity));
        // A failed realloc leaves the old block alone; data still owns it, for text_release to
        // free.
        if (grown == nullptr) {
            text.lost = true;
            return nullptr;
        }
        text.data = grown;
        text.capacity = capacity;
    }
    return text.data + text.length;
}

void text_commit(growing_text& text, size_t size)
{
    text.length += size;
    text.data[text.length] = '\0';
}

bool text_append(growing_text& text, const char* bytes, size_t size)
{
    char* at = text_reserve(text, size);
    if (at == nullptr)
        return false;
    if (size != 0)
        std::memcpy(at, bytes, size);
    text_commit(text, size);
    return true;
}

bool text_vprintf(growing_text& text, const char* format, va_list args)
{
    // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the writing.
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (needed < 0) {
        text.lost = true;
        return false;
    }
    char* at = text_reserve(text, size_t(needed));
    if (at == nullptr)
        return false;
    std::vsnprintf(at, size_t(needed) + 1, format, args);
    text_commit(text, size_t(needed));
    return true;
}

bool text_printf(growing_text& text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool kept = text_vprintf(text, format, args);
    va_end(args);
    return kept;
}
