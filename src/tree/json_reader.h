// A JSON reader for documents the kit wrote and anyone may have changed
// since: every value a node in one array, strings decoded into one buffer,
// nesting and size bounded, and the first fault said with its byte offset.
#pragma once

#include <cstddef>
#include <cstdint>

enum class json_type { null, boolean, number, string, array, object };

struct json_node {
    json_type type;
    bool integer;   // a number that is a whole one within int64_t
    bool truth;     // boolean
    int64_t value;  // integer
    size_t text;    // string (or an object member's key): offset in json_document::strings
    size_t key;     // an object member's key, offset in strings; SIZE_MAX otherwise
    size_t first;   // array or object: its first element, SIZE_MAX when empty
    size_t next;    // the next element of the parent, SIZE_MAX after the last
};

struct json_document {
    json_node* nodes;  // nodes[0] is the root
    size_t count;
    size_t room;
    char* strings;  // every string, each ending in a zero
    size_t strings_size;
    size_t strings_room;
};

// Deeper than this is no document the kit writes.
constexpr unsigned json_max_depth = 16;

// Parses `size` bytes. False with `error` (at least 96 bytes) saying what
// and where; the document is then empty. Never reads past `size`.
bool parse_json(const char* text, size_t size, json_document& doc, char* error, size_t error_size);
void release_json(json_document& doc);

// The member `key` of object `node`, or null.
const json_node* json_member(const json_document& doc, const json_node& node, const char* key);
// The string of a string node.
inline const char* json_text(const json_document& doc, const json_node& node)
{
    return doc.strings + node.text;
}
