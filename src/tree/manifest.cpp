/*
 * Loads, checks, merges and writes the record of containers with their images and palettes.
 * read_manifest brings a file of bounded size into memory, and parse_manifest builds the manifest
 * from its JSON, copying the paths so that the JSON can be freed. A manifest owns its arrays and
 * paths, and release_manifest frees them even when half built. The search and the merge rely on
 * containers being sorted by path in strcmp order. write_manifest prints to memory before any file
 * is written.
 */
#include "tree/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "common/output_file.h"
#include "kit/output.h"
#include "tree/json_reader.h"

namespace {

// Printed and also compared on reading, so changing it makes manifests already written unreadable.
constexpr const char* schema_name = "mirabon-kit manifest";

// Borrows the document, so parse_manifest releases the JSON only after the last check.
struct reading {
    const json_document& doc;
    char* error;
    size_t error_size;
};

bool refuse(reading& r, const char* what, const char* detail = "")
{
    std::snprintf(r.error, r.error_size, "damaged: %s%s", what, detail);
    return false;
}

const json_node* member_of(reading& r, const json_node& node, const char* key, json_type type)
{
    const json_node* found = json_member(r.doc, node, key);
    if (found == nullptr || found->type != type) {
        std::snprintf(r.error, r.error_size, "damaged: \"%s\" missing or not %s", key,
                      type == json_type::string   ? "a string"
                      : type == json_type::number ? "a number"
                      : type == json_type::array  ? "an array"
                                                  : "an object");
        return nullptr;
    }
    return found;
}

// Both bounds are allowed values. A number like 1.5, or one too large, has integer false and
// counts as out of range; value is then left untouched.
bool whole_number(reading& r, const json_node& node, const char* key, int64_t low, int64_t high, int64_t& value)
{
    const json_node* n = member_of(r, node, key, json_type::number);
    if (n == nullptr)
        return false;
    if (!n->integer || n->value < low || n->value > high) {
        std::snprintf(r.error, r.error_size, "damaged: \"%s\" out of range", key);
        return false;
    }
    value = n->value;
    return true;
}

bool digest(reading& r, const json_node& node, unsigned char out[sha256_size])
{
    const json_node* n = member_of(r, node, "sha256", json_type::string);
    if (n == nullptr)
        return false;
    if (!sha256_from_hex(json_text(r.doc, *n), out))
        return refuse(r, "\"sha256\" is not 64 hex digits");
    return true;
}

// Checked before it is copied, and copied because the JSON's strings are freed before the manifest
// is. The record that receives path owns it.
bool safe_path(reading& r, const json_node& node, char*& path)
{
    const json_node* n = member_of(r, node, "path", json_type::string);
    if (n == nullptr)
        return false;
    if (!manifest_path_is_safe(json_text(r.doc, *n)))
        return refuse(r, "a path outside its folder: ", json_text(r.doc, *n));
    path = strdup(json_text(r.doc, *n));
    return path != nullptr || refuse(r, "not enough memory");
}

size_t length_of(const json_document& doc, const json_node& array)
{
    size_t n = 0;
    for (size_t i = array.first; i != SIZE_MAX; i = doc.nodes[i].next)
        ++n;
    return n;
}

bool read_files(reading& r, const json_node& container, const char* key, manifest_file*& files, size_t& count)
{
    const json_node* list = member_of(r, container, key, json_type::array);
    if (list == nullptr)
        return false;
    const size_t n = length_of(r.doc, *list);
    // Zeroed, so paths not yet read are null. An empty list still asks for one element, as calloc
    // may return null for none, which would pass for a lack of memory.
    files = static_cast<manifest_file*>(std::calloc(n == 0 ? 1 : n, sizeof(manifest_file)));
    if (files == nullptr)
        return refuse(r, "not enough memory");
    count = 0;
    for (size_t i = list->first; i != SIZE_MAX; i = r.doc.nodes[i].next) {
        const json_node& f = r.doc.nodes[i];
        manifest_file& file = files[count];
        int64_t size = 0;
        if (f.type != json_type::object)
            return refuse(r, "a file that is not an object");
        if (!safe_path(r, f, file.path))
            return false;
        // Counted as soon as it owns a path, so a fault in the fields below still gets that path
        // freed.
        ++count;
        if (!whole_number(r, f, "size", 0, INT64_MAX, size) ||
            !whole_number(r, f, "mtime_ns", INT64_MIN, INT64_MAX, file.mtime_ns) || !digest(r, f, file.sha256))
            return false;
        file.size = uint64_t(size);
    }
    return true;
}

bool read_container(reading& r, const json_node& node, manifest_container& c)
{
    int64_t size = 0;
    int64_t version = 0;
    if (node.type != json_type::object)
        return refuse(r, "a container that is not an object");
    // Stops at the first fault, whose message stands. The comma expressions convert and store each
    // number only after whole_number has accepted it; version can be 2 or 3.
    return safe_path(r, node, c.path) && whole_number(r, node, "size", 0, INT64_MAX, size) &&
           (c.size = uint64_t(size), digest(r, node, c.sha256)) && whole_number(r, node, "version", 2, 3, version) &&
           (c.version = int(version), read_files(r, node, "images", c.images, c.image_count)) &&
           read_files(r, node, "palettes", c.palettes, c.palette_count);
}

// A path as a JSON string that reads back to the very bytes: a byte that
// is no part of well-formed UTF-8 is written as a lone low surrogate,
// \udc80 to \udcff for bytes 0x80 to 0xff, as Python's surrogateescape
// does, and the reader takes it back.
void print_path(FILE* out, const char* text)
{
    std::fputc('"', out);
    for (auto* s = reinterpret_cast<const unsigned char*>(text); *s != '\0';) {
        const size_t length = utf8_length(s);
        if (length == 0)
            std::fprintf(out, "\\udc%02x", *s++);
        else if (*s == '"' || *s == '\\')
            std::fprintf(out, "\\%c", *s++);
        else if (*s < 0x20)
            std::fprintf(out, "\\u%04x", *s++);
        else {
            std::fwrite(s, 1, length, out);
            s += length;
        }
    }
    std::fputc('"', out);
}

// The same byte order that the search and the merge compare with; they would miss entries under
// another.
bool by_path(const manifest_container& a, const manifest_container& b)
{
    return std::strcmp(a.path, b.path) < 0;
}

void print_files(FILE* out, const char* key, const manifest_file* files, size_t count)
{
    std::fprintf(out, ",\n      \"%s\": [", key);
    for (size_t i = 0; i < count; ++i) {
        char hex[2 * sha256_size + 1];
        sha256_hex(files[i].sha256, hex);
        // The separator goes before an entry, so none follows the last, which the JSON reader
        // would refuse.
        std::fputs(i == 0 ? "\n        {\"path\": " : ",\n        {\"path\": ", out);
        print_path(out, files[i].path);
        std::fprintf(out, ", \"size\": %llu, \"mtime_ns\": %lld, \"sha256\": \"%s\"}",
                     static_cast<unsigned long long>(files[i].size), static_cast<long long>(files[i].mtime_ns), hex);
    }
    std::fputs(count == 0 ? "]" : "\n      ]", out);
}

}  // namespace

bool manifest_path_is_safe(const char* path)
{
    // The loop never runs for an empty path and would accept it.
    if (*path == '\0' || *path == '/')
        return false;
    for (const char* part = path; *part != '\0';) {
        const char* end = std::strchr(part, '/');
        const size_t length = end != nullptr ? size_t(end - part) : std::strlen(part);
        // Whole parts are compared, so "a/../b" fails at its second part while "..a" passes.
        // Length 0 comes from two slashes in a row, as in "a//b".
        if (length == 0 || (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.'))
            return false;
        part += length;
        if (*part == '/')
            ++part;
        if (end != nullptr && *part == '\0')
            return false;  // a trailing slash
    }
    return true;
}

// Overwrites m without freeing it, so it must own nothing on entry. On failure it is released and
// left empty.
bool parse_manifest(const char* text, size_t size, manifest& m, char* error, size_t error_size)
{
    m = manifest{};
    json_document doc{};
    char why[128];
    if (!parse_json(text, size, doc, why, sizeof why)) {
        std::snprintf(error, error_size, "damaged: not JSON (%s)", why);
        return false;
    }
    reading r{doc, error, error_size};
    const json_node& root = doc.nodes[0];
    const json_node* schema = json_member(doc, root, "schema");
    const json_node* version = json_member(doc, root, "schema_version");
    bool ok = true;
    // Checked before the version, so that unrelated JSON is told apart from a manifest of another
    // version. A root that is no object has no members and ends here too.
    if (schema == nullptr || schema->type != json_type::string || std::strcmp(json_text(doc, *schema), schema_name) != 0) {
        std::snprintf(error, error_size, "is not a manifest mirabon-kit wrote (no \"schema\": \"%s\")", schema_name);
        ok = false;
    } else if (version == nullptr || version->type != json_type::number || !version->integer ||
               version->value != manifest_schema_version) {
        if (version != nullptr && version->type == json_type::number && version->integer)
            std::snprintf(error, error_size, "is of schema version %lld, which this mirabon-kit does not read (it reads %d)",
                          static_cast<long long>(version->value), manifest_schema_version);
        else
            std::snprintf(error, error_size, "damaged: \"schema_version\" missing or not a whole number");
        ok = false;
    }
    // From here each step runs only while ok holds, so the first message stands and control still
    // reaches the releases below.
    const json_node* list = ok ? member_of(r, root, "containers", json_type::array) : nullptr;
    ok = ok && list != nullptr && whole_number(r, root, "written", INT64_MIN, INT64_MAX, m.written);
    const size_t n = ok ? length_of(doc, *list) : 0;
    m.containers = ok ? static_cast<manifest_container*>(std::calloc(n == 0 ? 1 : n, sizeof(manifest_container))) : nullptr;
    ok = ok && (m.containers != nullptr || refuse(r, "not enough memory"));
    // count goes up before the container is read, so release_manifest also reaches one left half
    // filled.
    for (size_t i = ok ? list->first : SIZE_MAX; ok && i != SIZE_MAX; i = doc.nodes[i].next)
        ok = read_container(r, doc.nodes[i], m.containers[m.count++]);
    if (ok) {
        // The file may list containers in any order. Sorting puts equal paths side by side, so
        // comparing neighbours finds every repeat: b, a, b becomes a, b, b.
        std::sort(m.containers, m.containers + m.count, by_path);
        for (size_t i = 1; ok && i < m.count; ++i)
            if (std::strcmp(m.containers[i - 1].path, m.containers[i].path) == 0)
                ok = refuse(r, "a container recorded twice: ", m.containers[i].path);
    }
    // Not earlier, since list and the strings being read lie in the document.
    release_json(doc);
    if (!ok)
        release_manifest(m);
    return ok;
}

manifest_read read_manifest(const char* path, manifest& m, char* error, size_t error_size)
{
    m = manifest{};
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        if (errno == ENOENT)
            return manifest_read::missing;
        std::snprintf(error, error_size, "cannot be opened: %s", std::strerror(errno));
        return manifest_read::refused;
    }
    struct stat info {};
    // Asked of the open file, not of its path, so the answer is about the very file that is read.
    bool ok = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    if (!ok)
        std::snprintf(error, error_size, "is not a file");
    else if (uint64_t(info.st_size) > manifest_max_size) {
        std::snprintf(error, error_size, "damaged: %llu bytes, more than any manifest holds",
                      static_cast<unsigned long long>(info.st_size));
        ok = false;
    }
    // The limit is tested before memory is asked for; a file of exactly manifest_max_size bytes is
    // still read.
    const size_t size = ok ? size_t(info.st_size) : 0;
    auto* text = ok ? static_cast<char*>(allocate_or_null(size)) : nullptr;
    if (ok && text == nullptr) {
        std::snprintf(error, error_size, "not enough memory to read it");
        ok = false;
    }
    // A short read, as from a file cut down meanwhile, is a failure and not a smaller manifest.
    if (ok && std::fread(text, 1, size, file) != size) {
        std::snprintf(error, error_size, "cannot be read whole");
        ok = false;
    }
    std::fclose(file);
    ok = ok && parse_manifest(text, size, m, error, error_size);
    std::free(text);
    return ok ? manifest_read::ok : manifest_read::refused;
}

// Frees what the container owns, not the struct, which sits in an array. The reset lets a second
// call find only null pointers.
void release_manifest_container(manifest_container& c)
{
    for (size_t i = 0; c.images != nullptr && i < c.image_count; ++i)
        std::free(c.images[i].path);
    for (size_t i = 0; c.palettes != nullptr && i < c.palette_count; ++i)
        std::free(c.palettes[i].path);
    std::free(c.images);
    std::free(c.palettes);
    std::free(c.path);
    c = manifest_container{};
}

void release_manifest(manifest& m)
{
    for (size_t i = 0; m.containers != nullptr && i < m.count; ++i)
        release_manifest_container(m.containers[i]);
    std::free(m.containers);
    m = manifest{};
}

// Binary search from low up to but not including high, which needs the containers sorted. The
// result points into m and ends when m is released or merged into.
const manifest_container* find_manifest_container(const manifest& m, const char* path)
{
    size_t low = 0;
    size_t high = m.count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const int order = std::strcmp(m.containers[middle].path, path);
        if (order == 0)
            return &m.containers[middle];
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

// Member names here must match those that parse_manifest and its helpers ask for.
void print_manifest(FILE* out, const manifest& m)
{
    std::fprintf(out, "{\n  \"schema\": \"%s\",\n  \"schema_version\": %d,\n  \"written\": %lld,\n  \"containers\": [",
                 schema_name, manifest_schema_version, static_cast<long long>(m.written));
    for (size_t i = 0; i < m.count; ++i) {
        const manifest_container& c = m.containers[i];
        char hex[2 * sha256_size + 1];
        sha256_hex(c.sha256, hex);
        std::fputs(i == 0 ? "\n    {\n      \"path\": " : ",\n    {\n      \"path\": ", out);
        print_path(out, c.path);
        std::fprintf(out, ",\n      \"size\": %llu,\n      \"sha256\": \"%s\",\n      \"version\": %d",
                     static_cast<unsigned long long>(c.size), hex, c.version);
        print_files(out, "images", c.images, c.image_count);
        print_files(out, "palettes", c.palettes, c.palette_count);
        std::fputs("\n    }", out);
    }
    std::fputs(m.count == 0 ? "]\n}\n" : "\n  ]\n}\n", out);
}

// Structs are copied whole, so ownership of their paths and lists moves with them. old must
// already be sorted; fresh is sorted here.
bool merge_manifest(manifest& old, manifest& fresh)
{
    // Enough for no path in common: old a, b with fresh b, c gets 4 places and fills 3.
    const uint64_t room = uint64_t(old.count) + fresh.count;
    auto* all = static_cast<manifest_container*>(allocate_or_null(room * sizeof(manifest_container)));
    if (all == nullptr) {
        release_manifest(fresh);
        return false;
    }
    std::sort(fresh.containers, fresh.containers + fresh.count, by_path);
    // Both sorted: one pass, the fresh record winning a tie.
    size_t i = 0;
    size_t j = 0;
    size_t n = 0;
    while (i < old.count || j < fresh.count) {
        // A side that has run out is never indexed, and the loop condition rules out both being at
        // their end.
        const int order = i == old.count     ? 1
                          : j == fresh.count ? -1
                                             : std::strcmp(old.containers[i].path, fresh.containers[j].path);
        if (order < 0) {
            all[n++] = old.containers[i++];
        } else {
            // On a tie both sides advance, so the path comes out once, and the old record's memory
            // is freed.
            if (order == 0)
                release_manifest_container(old.containers[i++]);
            all[n++] = fresh.containers[j++];
        }
    }
    // Only the arrays go; what the records point to now belongs to all.
    std::free(old.containers);
    std::free(fresh.containers);
    old.containers = all;
    old.count = n;
    old.written = fresh.written;
    // Emptied so that releasing fresh later can't free records old now owns.
    fresh = manifest{};
    return true;
}

bool write_manifest(const char* path, const manifest& m)
{
    char* text = nullptr;
    size_t size = 0;
    // Printing to memory shows a failure before the target is touched. text and size are set only
    // by a flush or close, and the buffer must be freed here after the stream is closed.
    FILE* stream = open_memstream(&text, &size);
    if (stream == nullptr)
        return false;
    print_manifest(stream, m);
    const bool printed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    std::fclose(stream);
    const bool ok = printed && write_whole_file(path, text, size, output_mode::temporary) == output_outcome::written;
    std::free(text);
    // Set last, since fclose and free could change errno.
    if (!printed)
        errno = ENOMEM;
    return ok;
}
