/*
 * Recursive-descent JSON parsing into a tree of values, with the lookups that read the tree back.
 * One reader runs over the whole text: parse_value() picks a branch by the first byte of a value
 * and calls itself for array items and object members. All steps share the cursor `at`, which only
 * moves forward, so there is no backtracking. A step that fails returns false, each caller passes
 * that up, and the first message recorded is the one reported. The tree is handed out only when
 * the text held exactly one document.
 */
#include "support/json.h"

#include <cerrno>
#include <cstdlib>

namespace json {

namespace {

// Lookups return references, so a miss needs an object that outlives the call. It has no members
// or items itself, so a chain of lookups through missing names ends here too.
const value null_value{};

// Holds the text by reference, so it must not outlive the string passed to parse().
struct reader {
    const std::string& text;
    size_t at = 0;
    std::string error;
    int depth = 0;

    // Returns false so that callers can write `return fail(...)`. A later call does not replace
    // the first message, which has the byte position nearest to the cause.
    bool fail(const std::string& why)
    {
        if (error.empty())
            error = why + " at byte " + std::to_string(at);
        return false;
    }

    // Just the four whitespace bytes JSON allows; isspace() would also accept form feed and
    // vertical tab.
    void skip_space()
    {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }

    // Compares only as many bytes as the word has. In "truex" the word matches and the `x` is
    // refused by whoever reads next.
    bool literal(const char* word)
    {
        const std::string w(word);
        if (text.compare(at, w.size(), w) != 0)
            return fail("unknown word");
        at += w.size();
        return true;
    }

    // Reads exactly four hex digits and leaves `at` behind them. On a bad digit `at` still points
    // at it, so the message gives its position.
    bool hex4(uint32_t& code)
    {
        code = 0;
        for (int i = 0; i < 4; ++i, ++at) {
            if (at >= text.size())
                return fail("short \\u escape");
            const char c = text[at];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return fail("bad \\u escape");
            code = code * 16 + uint32_t(digit);
        }
        return true;
    }

    // The lead byte tells the length and each later byte carries six bits. For example 0xE9
    // becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    static void put_utf8(std::string& out, uint32_t code)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | code >> 6);
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | code >> 12);
            out += char(0x80 | (code >> 6 & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | code >> 18);
            out += char(0x80 | (code >> 12 & 0x3F));
            out += char(0x80 | (code >> 6 & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // Valid UTF-8 is required of the document itself.
    bool utf8_sequence(std::string& out)
    {
        const auto c = static_cast<unsigned char>(text[at]);
        const size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        if (length == 0 || at + length > text.size())
            return fail("invalid UTF-8");
        for (size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
                return fail("invalid UTF-8");
        out.append(text, at, length);
        at += length;
        return true;
    }

    // Appends to `out`, so callers pass an empty string. `at` must be on the opening quote and
    // ends just past the closing one.
    bool string(std::string& out)
    {
        ++at;  // the opening quote
        for (;;) {
            if (at >= text.size())
                return fail("unterminated string");
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20)
                return fail("control character in string");
            if (c >= 0x80) {
                if (!utf8_sequence(out))
                    return false;
                continue;
            }
            if (c != '\\') {
                out += char(c);
                ++at;
                continue;
            }
            if (++at >= text.size())
                return fail("unterminated escape");
            // The cursor is already past the escape letter here, so hex4() starts at the first
            // digit.
            const char e = text[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t code = 0;
                if (!hex4(code))
                    return false;
                // Code points above 0xFFFF are written as two escapes, a high half and then a low
                // half; either one alone is an error.
                if (code >= 0xD800 && code <= 0xDBFF) {
                    uint32_t low = 0;
                    // compare() clamps the length at the end of the text, so a string cut off here
                    // just fails to match.
                    if (text.compare(at, 2, "\\u") != 0)
                        return fail("lone surrogate");
                    at += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return fail("bad surrogate pair");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return fail("lone surrogate");
                }
                put_utf8(out, code);
                break;
            }
            default: return fail("bad escape");
            }
        }
    }

    // Needs at least one digit, which is what refuses "1.", "1e" and "-".
    bool digits()
    {
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at > start || fail("digit expected");
    }

    bool number(value& v)
    {
        const size_t start = at;
        if (text[at] == '-')
            ++at;
        // A leading zero stands alone. In "[01]" the number ends after the 0, and the array then
        // fails on the 1 because it wants a comma or bracket.
        if (at < text.size() && text[at] == '0')
            ++at;
        else if (!digits())
            return false;
        bool whole = true;
        if (at < text.size() && text[at] == '.') {
            ++at;
            whole = false;
            if (!digits())
                return false;
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            whole = false;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                ++at;
            if (!digits())
                return false;
        }
        const std::string written = text.substr(start, at - start);
        v.kind = kind::number;
        v.number = std::strtod(written.c_str(), nullptr);
        if (whole) {
            // strtoll() reports overflow only through errno and never clears it, so an old value
            // would make a good number look too large. On overflow `integral` stays false and
            // `number` still has the approximate value.
            errno = 0;
            v.integer = std::strtoll(written.c_str(), nullptr, 10);
            v.integral = errno == 0;
        }
        return true;
    }

    bool parse_value(value& v)
    {
        skip_space();
        if (at >= text.size())
            return fail("value expected");
        // Bounds the recursion, and so the stack. Scalars count as a level as well: a number may
        // sit inside 199 arrays, not 200. Returning without the decrement is harmless, since the
        // failure ends the whole parse.
        if (++depth > 200)
            return fail("nested too deeply");
        bool ok = false;
        const char c = text[at];
        if (c == '{') {
            v.kind = kind::object;
            ++at;
            skip_space();
            if (at < text.size() && text[at] == '}') {
                ++at;
                ok = true;
            } else {
                for (;;) {
                    skip_space();
                    std::string name;
                    if (at >= text.size() || text[at] != '"') {
                        ok = fail("member name expected");
                        break;
                    }
                    // `ok` is still false on this break, and the failing call has recorded its
                    // message.
                    if (!string(name))
                        break;
                    skip_space();
                    if (at >= text.size() || text[at] != ':') {
                        ok = fail("':' expected");
                        break;
                    }
                    ++at;
                    value member;
                    if (!parse_value(member))
                        break;
                    // Both vectors grow together, and only after the value has parsed, so equal
                    // indexes keep belonging together. A repeated name is stored again, not
                    // merged.
                    v.names.push_back(std::move(name));
                    v.member_values.push_back(std::move(member));
                    skip_space();
                    if (at < text.size() && text[at] == ',') {
                        // After a comma the loop demands another member, so a trailing comma fails
                        // with "member name expected".
                        ++at;
                        continue;
                    }
                    if (at < text.size() && text[at] == '}') {
                        ++at;
                        ok = true;
                    } else {
                        ok = fail("',' or '}' expected");
                    }
                    break;
                }
            }
        } else if (c == '[') {
            v.kind = kind::array;
            ++at;
            skip_space();
            if (at < text.size() && text[at] == ']') {
                ++at;
                ok = true;
            } else {
                for (;;) {
                    value item;
                    if (!parse_value(item))
                        break;
                    v.items.push_back(std::move(item));
                    skip_space();
                    if (at < text.size() && text[at] == ',') {
                        ++at;
                        continue;
                    }
                    if (at < text.size() && text[at] == ']') {
                        ++at;
                        ok = true;
                    } else {
                        ok = fail("',' or ']' expected");
                    }
                    break;
                }
            }
        } else if (c == '"') {
            v.kind = kind::string;
            ok = string(v.text);
        } else if (c == 't') {
            v.kind = kind::boolean;
            v.boolean = true;
            ok = literal("true");
        } else if (c == 'f') {
            v.kind = kind::boolean;
            ok = literal("false");
        } else if (c == 'n') {
            // A fresh value already has the null kind, so only the word needs checking.
            ok = literal("null");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            ok = number(v);
        } else {
            ok = fail("value expected");
        }
        --depth;
        return ok;
    }
};

}  // namespace

// Linear search from the front: with a repeated name the first member wins. The reference points
// into this value and is good only while the value lives unchanged.
const value& value::operator[](const std::string& name) const
{
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return member_values[i];
    return null_value;
}

const value& value::operator[](size_t index) const
{
    return index < items.size() ? items[index] : null_value;
}

bool value::has(const std::string& name) const
{
    for (const std::string& key : names)
        if (key == name)
            return true;
    return false;
}

std::vector<std::string> value::keys() const
{
    return names;
}

std::optional<value> parse(const std::string& text, std::string* error)
{
    reader r{text, 0, {}, 0};
    value v;
    bool ok = r.parse_value(v);
    // Also runs after a failure, where it does no harm because the message already holds its
    // position.
    r.skip_space();
    // For "[1] [2]" the cursor stops at byte 4 of 7, so the text is refused.
    if (ok && r.at != text.size())
        ok = r.fail("text after the document");
    if (!ok) {
        // `*error` is written only on failure; after a success it keeps what it held before.
        if (error != nullptr)
            *error = r.error;
        return std::nullopt;
    }
    return v;
}

}  // namespace json
