/*
 * Recursive descent turns JSON text into a flat array of nodes and one buffer of decoded strings.
 * parse_json starts read_value at the root; for an array or object it hands over to read_children,
 * which calls it back for each element and links the nodes. Links are indexes and strings are
 * offsets, because both buffers may move as they grow. A failure returns false up the whole chain,
 * and parse_json then frees what was built.
 */
#include "tree/json_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"

namespace {

constexpr size_t none = SIZE_MAX;

// One parse's cursor and output, shared by the readers. at never passes size, so size - at can't
// wrap below zero.
struct parser {
    const char* text;
    size_t size;
    size_t at;
    json_document* doc;
    char* error;
    size_t error_size;
    bool failed;
};

// Only the first message is kept, with the cursor's place, often just past the refused byte.
// Returns false so that callers can return the call itself.
bool fail(parser& p, const char* what)
{
    if (!p.failed)
        std::snprintf(p.error, p.error_size, "%s at byte %zu", what, p.at);
    p.failed = true;
    return false;
}

void skip_space(parser& p)
{
    while (p.at < p.size && (p.text[p.at] == ' ' || p.text[p.at] == '\t' || p.text[p.at] == '\n' || p.text[p.at] == '\r'))
        ++p.at;
}

// Room for one more node; its index, or none. Nodes never outnumber the
// document's bytes, so the array follows the file, not what it claims.
size_t new_node(parser& p, json_type type)
{
    json_document& d = *p.doc;
    // Doubling from 256 keeps the copying in proportion to the nodes. Growth may move the array,
    // so callers hold an index across calls, not a pointer.
    if (d.count == d.room) {
        const size_t room = d.room == 0 ? 256 : d.room * 2;
        if (room > SIZE_MAX / sizeof(json_node))
            return none;
        // A failed realloc leaves the old block alive, so nodes keeps pointing at it until the new
        // one exists and release_json can free it.
        auto* grown = static_cast<json_node*>(std::realloc(d.nodes, room * sizeof(json_node)));
        if (grown == nullptr)
            return none;
        d.nodes = grown;
        d.room = room;
    }
    d.nodes[d.count] = json_node{type, false, false, 0, 0, none, none, none};
    return d.count++;
}

bool put_byte(parser& p, char c)
{
    json_document& d = *p.doc;
    if (d.strings_size == d.strings_room) {
        const size_t room = d.strings_room == 0 ? 4096 : d.strings_room * 2;
        auto* grown = static_cast<char*>(std::realloc(d.strings, room));
        if (grown == nullptr)
            return fail(p, "not enough memory");
        d.strings = grown;
        d.strings_room = room;
    }
    d.strings[d.strings_size++] = c;
    return true;
}

// Writes UTF-8: 0xE9 becomes C3 A9 and 0x1F600 becomes F0 9F 98 80. A joined surrogate pair
// reaches at most 0x10FFFF, so four bytes are enough.
bool put_code_point(parser& p, uint32_t c)
{
    if (c < 0x80)
        return put_byte(p, char(c));
    if (c < 0x800)
        return put_byte(p, char(0xC0 | c >> 6)) && put_byte(p, char(0x80 | (c & 0x3F)));
    if (c < 0x10000)
        return put_byte(p, char(0xE0 | c >> 12)) && put_byte(p, char(0x80 | (c >> 6 & 0x3F))) &&
               put_byte(p, char(0x80 | (c & 0x3F)));
    return put_byte(p, char(0xF0 | c >> 18)) && put_byte(p, char(0x80 | (c >> 12 & 0x3F))) &&
           put_byte(p, char(0x80 | (c >> 6 & 0x3F))) && put_byte(p, char(0x80 | (c & 0x3F)));
}

bool read_hex4(parser& p, uint32_t& value)
{
    value = 0;
    if (p.size - p.at < 4)
        return fail(p, "a \\u escape cut short");
    for (int i = 0; i < 4; ++i) {
        const char c = p.text[p.at++];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return fail(p, "a \\u escape that is not four hex digits");
        value = value << 4 | uint32_t(digit);
    }
    return true;
}

bool read_escape(parser& p)
{
    if (p.at >= p.size)
        return fail(p, "a string cut short");
    const char c = p.text[p.at++];
    static const char plain[] = "\"\\/bfnrt";
    static const char means[] = "\"\\/\b\f\n\r\t";
    // The tables run in parallel: 'n' is at index 5 of the first, and index 5 of the second is a
    // newline. A NUL is kept from strchr, which would match the table's own terminator.
    if (const char* found = c != '\0' ? std::strchr(plain, c) : nullptr)
        return put_byte(p, means[found - plain]);
    if (c != 'u')
        return fail(p, "an unknown escape in a string");
    uint32_t code = 0;
    if (!read_hex4(p, code))
        return false;
    // \udc80 to \udcff alone are bytes that are no UTF-8 (the manifest's
    // paths keep them so); any other lone low surrogate is no character.
    if (code >= 0xDC80 && code <= 0xDCFF)
        return put_byte(p, char(code - 0xDC00));
    if (code >= 0xDC00 && code <= 0xDFFF)
        return fail(p, "a lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
        uint32_t low = 0;
        if (p.size - p.at < 2 || p.text[p.at] != '\\' || p.text[p.at + 1] != 'u')
            return fail(p, "a lone high surrogate");
        p.at += 2;
        if (!read_hex4(p, low))
            return false;
        if (low < 0xDC00 || low > 0xDFFF)
            return fail(p, "a high surrogate without its low one");
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code == 0)
        return fail(p, "a NUL in a string");
    return put_code_point(p, code);
}

// A string after its opening quote, into the strings buffer; its offset.
bool read_string(parser& p, size_t& offset)
{
    offset = p.doc->strings_size;
    while (p.at < p.size) {
        // Unsigned, or bytes from 0x80 up could be negative and be refused as control characters.
        // They are copied without a check for UTF-8.
        const unsigned char c = static_cast<unsigned char>(p.text[p.at++]);
        if (c == '"')
            return put_byte(p, '\0');
        if (c < 0x20)
            return fail(p, "a control character in a string");
        if (c == '\\') {
            if (!read_escape(p))
                return false;
        } else if (!put_byte(p, char(c))) {
            return false;
        }
    }
    return fail(p, "a string cut short");
}

// Accepts the full JSON number grammar, but 1.5, 1.0 and 1e3 leave integer false and value 0. No
// node is added meanwhile, so the reference into the array stays valid.
bool read_number(parser& p, json_node& node)
{
    const size_t start = p.at;
    bool negative = false;
    if (p.at < p.size && p.text[p.at] == '-') {
        negative = true;
        ++p.at;
    }
    const size_t digits = p.at;
    uint64_t magnitude = 0;
    bool fits = true;
    while (p.at < p.size && p.text[p.at] >= '0' && p.text[p.at] <= '9') {
        const unsigned d = unsigned(p.text[p.at++] - '0');
        // Tested before multiplying, so nothing overflows. After 922337203685477580 a 7 fits,
        // since (INT64_MAX - 7) / 10 is that same number; an 8 gives one less and clears fits for
        // good, though later digits are still consumed.
        fits = fits && magnitude <= (uint64_t(INT64_MAX) - d) / 10;
        magnitude = fits ? magnitude * 10 + d : magnitude;
    }
    // Refuses "-" for having no digit and "01" for its leading zero; "0" and "-0" pass.
    if (p.at == digits || (p.text[digits] == '0' && p.at - digits > 1))
        return fail(p, "a malformed number");
    bool whole = true;
    if (p.at < p.size && p.text[p.at] == '.') {
        whole = false;
        const size_t fraction = ++p.at;
        while (p.at < p.size && p.text[p.at] >= '0' && p.text[p.at] <= '9')
            ++p.at;
        if (p.at == fraction)
            return fail(p, "a malformed number");
    }
    if (p.at < p.size && (p.text[p.at] == 'e' || p.text[p.at] == 'E')) {
        whole = false;
        ++p.at;
        if (p.at < p.size && (p.text[p.at] == '+' || p.text[p.at] == '-'))
            ++p.at;
        const size_t exponent = p.at;
        while (p.at < p.size && p.text[p.at] >= '0' && p.text[p.at] <= '9')
            ++p.at;
        if (p.at == exponent)
            return fail(p, "a malformed number");
    }
    (void)start;
    node.integer = whole && fits;
    // The magnitude is at most INT64_MAX, so negating it can't overflow.
    node.value = node.integer ? (negative ? -int64_t(magnitude) : int64_t(magnitude)) : 0;
    return true;
}

// What follows the word is left to the caller: "truex" passes here and fails on the x afterwards.
bool read_literal(parser& p, const char* word)
{
    const size_t length = std::strlen(word);
    if (p.size - p.at < length || std::memcmp(p.text + p.at, word, length) != 0)
        return fail(p, "an unexpected character");
    p.at += length;
    return true;
}

bool read_value(parser& p, unsigned depth, size_t& index);

// The elements of an array or the members of an object after its opening
// bracket, linked as children of `parent`.
bool read_children(parser& p, unsigned depth, size_t parent, bool object)
{
    const char close = object ? '}' : ']';
    size_t last = none;
    skip_space(p);
    // The empty case is settled here because the loop expects an element each time round; so
    // "[1,]" is refused when read_value meets the bracket.
    if (p.at < p.size && p.text[p.at] == close) {
        ++p.at;
        return true;
    }
    for (;;) {
        size_t key = none;
        if (object) {
            skip_space(p);
            if (p.at >= p.size || p.text[p.at] != '"')
                return fail(p, "an object member without a quoted name");
            ++p.at;
            if (!read_string(p, key))
                return false;
            skip_space(p);
            if (p.at >= p.size || p.text[p.at] != ':')
                return fail(p, "a missing ':'");
            ++p.at;
        }
        size_t child = none;
        if (!read_value(p, depth + 1, child))
            return false;
        // Indexed afresh, since reading the child may have moved the array. For [1, 2] as the
        // root, node 0 gets first = 1 and node 1 gets next = 2.
        p.doc->nodes[child].key = key;
        if (last == none)
            p.doc->nodes[parent].first = child;
        else
            p.doc->nodes[last].next = child;
        last = child;
        skip_space(p);
        if (p.at >= p.size)
            return fail(p, object ? "an object cut short" : "an array cut short");
        const char c = p.text[p.at++];
        if (c == close)
            return true;
        if (c != ',')
            return fail(p, object ? "a missing ',' or '}'" : "a missing ',' or ']'");
    }
}

bool read_value(parser& p, unsigned depth, size_t& index)
{
    // The root is at depth 1, so sixteen nested arrays pass and a seventeenth fails. This bounds
    // the recursion.
    if (depth > json_max_depth)
        return fail(p, "nested too deep");
    skip_space(p);
    if (p.at >= p.size)
        return fail(p, "a value missing");
    const char c = p.text[p.at];
    json_type type = json_type::null;
    if (c == '{')
        type = json_type::object;
    else if (c == '[')
        type = json_type::array;
    else if (c == '"')
        type = json_type::string;
    else if (c == 't' || c == 'f')
        type = json_type::boolean;
    else if (c == '-' || (c >= '0' && c <= '9'))
        type = json_type::number;
    else if (c != 'n')
        return fail(p, "an unexpected character");
    // Made before its children are read, which puts the root at index 0.
    index = new_node(p, type);
    if (index == none)
        return fail(p, "not enough memory");
    switch (type) {
    case json_type::object:
    case json_type::array:
        ++p.at;
        return read_children(p, depth, index, type == json_type::object);
    case json_type::string: {
        ++p.at;
        size_t offset = 0;
        if (!read_string(p, offset))
            return false;
        p.doc->nodes[index].text = offset;
        return true;
    }
    case json_type::boolean:
        p.doc->nodes[index].truth = c == 't';
        return read_literal(p, c == 't' ? "true" : "false");
    case json_type::number:
        return read_number(p, p.doc->nodes[index]);
    case json_type::null: break;
    }
    return read_literal(p, "null");
}

}  // namespace

// Overwrites doc without freeing it, so an earlier result must be released first. On success the
// caller owns the buffers until release_json.
bool parse_json(const char* text, size_t size, json_document& doc, char* error, size_t error_size)
{
    doc = json_document{};
    parser p{text, size, 0, &doc, error, error_size, false};
    size_t root = none;
    bool ok = read_value(p, 1, root);
    if (ok) {
        skip_space(p);
        if (p.at != p.size)
            ok = fail(p, "more after the document");
    }
    if (!ok)
        release_json(doc);
    return ok;
}

void release_json(json_document& doc)
{
    std::free(doc.nodes);
    std::free(doc.strings);
    doc = json_document{};
}

// Goes through members in document order, so the first of two equal keys wins. The result points
// into doc and lasts only as long as its nodes.
const json_node* json_member(const json_document& doc, const json_node& node, const char* key)
{
    if (node.type != json_type::object)
        return nullptr;
    for (size_t i = node.first; i != none; i = doc.nodes[i].next)
        if (std::strcmp(doc.strings + doc.nodes[i].key, key) == 0)
            return &doc.nodes[i];
    return nullptr;
}
