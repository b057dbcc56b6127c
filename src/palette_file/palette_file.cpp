/*
 * Converts a palette to the text of a palette file and back, in memory only. Writing goes through
 * one buffer of fixed size whose failure is remembered and looked at once, at the end. Reading
 * takes the text line by line, and each line is skipped, stored as the next entry or refused with
 * a message that names it. The entries gather in a private block and reach the caller only when
 * the whole text has been accepted with exactly the expected count, so a refused file changes
 * nothing but the message.
 */
#include "palette_file/palette_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/hex_digits.h"
#include "common/memory.h"

namespace {

// ---- Writing.

struct text_out {
    char* bytes;
    // Without the NUL that vsnprintf leaves after the text.
    size_t size;
    size_t capacity;
    // Once set it stays set, and later puts do nothing.
    bool failed;
};

// Appends formatted text. vsnprintf also needs room for its NUL, so a text that just fills the
// rest fails: with 10 bytes left, 9 characters fit and 10 do not.
void put(text_out& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put(text_out& t, const char* format, ...)
{
    if (t.failed)
        return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(t.bytes + t.size, t.capacity - t.size, format, args);
    va_end(args);
    if (n < 0 || size_t(n) >= t.capacity - t.size) {
        t.failed = true;
        return;
    }
    t.size += size_t(n);
}

// The title on one line, for a file read by other programs.
void put_title(text_out& t, const char* title)
{
    for (const char* at = title; *at != '\0' && !t.failed; ++at) {
        // Unsigned, so that bytes from 0x80 up, such as those of UTF-8, pass unchanged; as a
        // signed char they would be negative and turn into '?'.
        const auto c = static_cast<unsigned char>(*at);
        put(t, "%c", c < 0x20 || c == 0x7F ? '?' : char(c));
    }
}

// ---- Reading.

struct line_reader {
    // Not owned; the lines handed out point into it.
    const unsigned char* data;
    size_t size;
    size_t at;
    size_t number;  // of the line last taken, from 1
};

struct line {
    const unsigned char* text;
    size_t size;  // without its end
};

// Takes the next line, or returns false at the end of the data. A final newline opens no further
// line: "a\nb\n" and "a\nb" both give two.
bool next_line(line_reader& r, line& l)
{
    if (r.at >= r.size)
        return false;
    const size_t start = r.at;
    while (r.at < r.size && r.data[r.at] != '\n')
        ++r.at;
    l.text = r.data + start;
    l.size = r.at - start;
    if (r.at < r.size)
        ++r.at;
    // Takes off one '\r' only; a second stays in the line as text.
    if (l.size != 0 && l.text[l.size - 1] == '\r')
        --l.size;
    ++r.number;
    return true;
}

bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

// True for an empty line too.
bool all_blank(const line& l)
{
    for (size_t i = 0; i < l.size; ++i)
        if (!is_blank(l.text[i]))
            return false;
    return true;
}

bool starts_with(const line& l, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return l.size >= n && std::memcmp(l.text, prefix, n) == 0;
}

bool has_nul(const line& l)
{
    return std::memchr(l.text, '\0', l.size) != nullptr;
}

// Writes the message and returns false, so that a reader can return its result directly. A null or
// zero-sized message buffer is allowed, and the reason is then dropped.
bool refuse(char* message, size_t message_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool refuse(char* message, size_t message_size, const char* format, ...)
{
    if (message != nullptr && message_size != 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, message_size, format, args);
        va_end(args);
    }
    return false;
}

// A decimal number of at most 3 digits from `i`; 256 and up (and more
// digits) as `over`.
enum class number_read { none, read, over };

// Moves `i` past all the digits, also when the number is too large, so the caller goes on behind
// it. Leading zeros do no harm: "0007" reads as 7.
number_read read_component(const line& l, size_t& i, unsigned& value)
{
    size_t digits = 0;
    value = 0;
    while (i < l.size && l.text[i] >= '0' && l.text[i] <= '9') {
        // Stops growing once past 255, so a long run of digits cannot overflow: "99999" goes 9,
        // 99, 999, stays there and is reported as over.
        if (value <= 255)
            value = value * 10 + unsigned(l.text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0)
        return number_read::none;
    return value > 255 ? number_read::over : number_read::read;
}

const char* ordinal_suffix(size_t n)
{
    // The teens go first, as their last digit would mislead: 111 is "111th", while 21 falls
    // through to "21st".
    if (n % 100 >= 11 && n % 100 <= 13)
        return "th";
    switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    }
    return "th";
}

struct reading {
    palette_colours found;
    size_t expected;
    char* message;
    size_t message_size;
};

// Room for one more entry, or the refusal naming the line.
bool room_for_entry(reading& r, size_t line_number)
{
    // Must be asked before an entry is stored. With `expected` held to 256 by read_palette_file,
    // it also keeps the index inside the rgba array.
    if (r.found.count < r.expected)
        return true;
    const size_t n = r.found.count + 1;
    return refuse(r.message, r.message_size, "line %zu: a %zu%s colour, but the palette has %zu entries", line_number,
                  n, ordinal_suffix(n), r.expected);
}

bool enough_entries(reading& r, size_t last_line)
{
    // Only too few can be found here, since room_for_entry has already refused any surplus.
    if (r.found.count == r.expected)
        return true;
    return refuse(r.message, r.message_size, "line %zu: the file ends after %zu colour%s, but the palette has %zu entries",
                  last_line, r.found.count, r.found.count == 1 ? "" : "s", r.expected);
}

// "R G B" and an optional name.
bool read_gimp_colour(reading& r, const line& l, size_t number)
{
    size_t i = 0;
    unsigned value[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c) {
        while (i < l.size && is_blank(l.text[i]))
            ++i;
        const number_read got = read_component(l, i, value[c]);
        if (got == number_read::over)
            return refuse(r.message, r.message_size, "line %zu: a colour value over 255", number);
        // A number must be followed by a blank or the end of the line, so "12a 0 0" and "1.5 0 0"
        // are refused. What follows the third number's blank is not looked at: "255 0 10 red"
        // gives 255, 0, 10.
        if (got == number_read::none || (i < l.size && !is_blank(l.text[i])))
            return refuse(r.message, r.message_size,
                          "line %zu: not a colour (three numbers 0 to 255, then a name if any)", number);
    }
    // Asked after the numbers are checked, so a malformed line beyond the last entry is reported
    // as malformed and not as one too many.
    if (!room_for_entry(r, number))
        return false;
    unsigned char* out = r.found.rgba[r.found.count++];
    out[0] = (unsigned char)value[0];
    out[1] = (unsigned char)value[1];
    out[2] = (unsigned char)value[2];
    out[3] = 255;
    return true;
}

// GIMP itself takes trailing blanks after it.
bool is_gimp_header(const line& l)
{
    const size_t n = std::strlen("GIMP Palette");
    if (!starts_with(l, "GIMP Palette"))
        return false;
    // Only blanks may follow the words, so "GIMP Palette 2" is no header.
    const line rest{l.text + n, l.size - n};
    return all_blank(rest);
}

bool read_columns(reading& r, const line& l, size_t number)
{
    size_t i = std::strlen("Columns:");
    while (i < l.size && is_blank(l.text[i]))
        ++i;
    unsigned value = 0;
    const number_read got = read_component(l, i, value);
    while (i < l.size && is_blank(l.text[i]))
        ++i;
    if (got != number_read::read || i != l.size || value > 256)
        return refuse(r.message, r.message_size, "line %zu: a Columns: line without a number 0 to 256", number);
    return true;
}

bool read_gimp(reading& r, line_reader& lines)
{
    line l{};
    if (!next_line(lines, l) || has_nul(l) || !is_gimp_header(l))
        return refuse(r.message, r.message_size, "line 1: not a GIMP palette (its first line must be \"GIMP Palette\")");
    // Holds until the first colour line. Blank and comment lines do not end it, but a "Name:"
    // after a colour is read as a colour and refused.
    bool in_header = true;
    while (next_line(lines, l)) {
        const size_t number = lines.number;
        if (has_nul(l))
            return refuse(r.message, r.message_size, "line %zu: a NUL byte", number);
        if (all_blank(l) || starts_with(l, "#"))
            continue;
        if (in_header && starts_with(l, "Name:"))
            continue;
        if (in_header && starts_with(l, "Columns:")) {
            if (!read_columns(r, l, number))
                return false;
            continue;
        }
        in_header = false;
        if (!read_gimp_colour(r, l, number))
            return false;
    }
    return enough_entries(r, lines.number);
}

bool read_hex_colour(reading& r, const line& l, size_t number)
{
    size_t i = 0;
    while (i < l.size && is_blank(l.text[i]))
        ++i;
    uint32_t word = 0;
    size_t digits = 0;
    // Digits past the eighth are counted but not shifted in, so the first eight are not pushed out
    // and the count still shows that the line is too long.
    for (; i < l.size && hex_digit(l.text[i]) >= 0; ++i, ++digits)
        word = digits < 8 ? word << 4 | uint32_t(hex_digit(l.text[i])) : word;
    while (i < l.size && is_blank(l.text[i]))
        ++i;
    if (digits != 8 || i != l.size)
        return refuse(r.message, r.message_size, "line %zu: not a colour (8 hexadecimal digits, AARRGGBB)", number);
    if (!room_for_entry(r, number))
        return false;
    unsigned char* out = r.found.rgba[r.found.count++];
    // The word is AARRGGBB and the entry R, G, B, A: "80FF4000" gives FF, 40, 00 and alpha 80.
    out[0] = (unsigned char)(word >> 16);
    out[1] = (unsigned char)(word >> 8);
    out[2] = (unsigned char)word;
    out[3] = (unsigned char)(word >> 24);
    return true;
}

bool read_hex(reading& r, line_reader& lines)
{
    line l{};
    while (next_line(lines, l)) {
        const size_t number = lines.number;
        if (has_nul(l))
            return refuse(r.message, r.message_size, "line %zu: a NUL byte", number);
        if (all_blank(l) || starts_with(l, ";"))
            continue;
        if (!read_hex_colour(r, l, number))
            return false;
    }
    return enough_entries(r, lines.number == 0 ? 1 : lines.number);
}

}  // namespace

const char* palette_file_extension(palette_format format)
{
    return format == palette_format::gimp ? ".gpl" : ".txt";
}

// Goes by the end of the name, case included: "a.GPL" has no format, and neither has ".gpl" with
// nothing before it. `format` is left as it was when the result is false.
bool palette_format_of_name(const char* name, palette_format& format)
{
    const size_t n = std::strlen(name);
    for (const palette_format f : {palette_format::gimp, palette_format::hex}) {
        const char* extension = palette_file_extension(f);
        const size_t e = std::strlen(extension);
        if (n > e && std::strcmp(name + n - e, extension) == 0) {
            format = f;
            return true;
        }
    }
    return false;
}

size_t palette_file_name(const char* input_path, int palette, palette_format format, char* name, size_t size)
{
    // Three digits are the least, not the most: palette 7 gives "007" and palette 1000 gives
    // "1000".
    const int n = std::snprintf(name, size, "%s_palette_%03d%s", input_path, palette, palette_file_extension(format));
    return n < 0 ? 0 : size_t(n);
}

bool write_palette_file(palette_format format, const char* title, const unsigned char* rgba, size_t count,
                        char** text, size_t* size)
{
    *text = nullptr;
    *size = 0;
    if (count == 0 || count > palette_file_most_entries)
        return false;
    // Every line but the title's is at most 64 bytes.
    const uint64_t capacity = uint64_t(std::strlen(title)) * 2 + 64 * (count + 8);
    // The buffer never grows, so the capacity must cover the whole text. For 16 entries and a
    // title of 5 bytes it is 10 + 64 * 24 = 1546 bytes.
    text_out t{static_cast<char*>(allocate_or_null(capacity)), 0, size_t(capacity), false};
    if (t.bytes == nullptr)
        return false;
    if (format == palette_format::gimp) {
        put(t, "GIMP Palette\nName: ");
        put_title(t, title);
        put(t, "\nColumns: 16\n# %zu entries in the container's order; this format keeps no alpha\n", count);
        for (size_t i = 0; i < count; ++i) {
            const unsigned char* c = rgba + 4 * i;
            // The text after the tab is the entry's name to a reader, so the alpha is there to be
            // seen only; read_gimp_colour ignores it.
            put(t, "%3u %3u %3u\tentry %zu alpha %u\n", c[0], c[1], c[2], i, c[3]);
        }
    } else {
        put(t, "; paint.net Palette File\n; ");
        put_title(t, title);
        put(t, "\n; %zu entries in the container's order, each AARRGGBB\n", count);
        for (size_t i = 0; i < count; ++i) {
            const unsigned char* c = rgba + 4 * i;
            // Alpha goes first, the order that read_hex_colour takes apart again.
            put(t, "%02X%02X%02X%02X\n", c[3], c[0], c[1], c[2]);
        }
    }
    // The one place where a failed put shows. The caller then keeps the null and zero set at the
    // start.
    if (t.failed) {
        std::free(t.bytes);
        return false;
    }
    *text = t.bytes;
    *size = t.size;
    return true;
}

// Checks the arguments, then lets the reader of the format fill a block of its own. An empty text
// is refused as well, since at least one entry is expected.
bool read_palette_file(palette_format format, const unsigned char* data, size_t size, size_t expected,
                       palette_colours& colours, char* message, size_t message_size)
{
    if (message != nullptr && message_size != 0)
        message[0] = '\0';
    // Must come before any reading: room_for_entry trusts this bound when it lets an entry be
    // stored.
    if (expected == 0 || expected > palette_file_most_entries)
        return refuse(message, message_size, "a palette of %zu entries cannot be read", expected);
    if (data == nullptr && size != 0)
        return refuse(message, message_size, "no bytes given");
    // Large enough to hold a palette's worth as its own, not on the stack.
    auto* r = static_cast<reading*>(allocate_or_null(sizeof(reading)));
    if (r == nullptr)
        return refuse(message, message_size, "out of memory");
    *r = reading{};
    r->expected = expected;
    r->message = message;
    r->message_size = message_size;
    r->found.has_alpha = format == palette_format::hex;
    line_reader lines{data, size, 0, 0};
    const bool ok = format == palette_format::gimp ? read_gimp(*r, lines) : read_hex(*r, lines);
    // The only write to the caller's colours, made after the last check has passed.
    if (ok)
        colours = r->found;
    // The message outlives this block, as it was written straight into the caller's buffer.
    std::free(r);
    return ok;
}
