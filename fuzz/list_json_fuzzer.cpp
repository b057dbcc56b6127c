// `mirabon-kit list --json` on any container: the output must be one valid
// JSON document whatever the bytes, with status 0, or 1 and a message.
//
// Input: byte 0 chooses: bit 0 the version (0: .gfo2, 1: .gfo3), bits 1-2
// the input's name (plain, or with quotes, backslashes, control characters
// or UTF-8 that the document must escape or keep), bit 3 the input twice,
// bit 4 --set with byte 1; the rest is the container, written to a file of
// this process's own on a RAM disk where there is one.
//
// The document is checked by a strict reader of its own (RFC 8259: UTF-8,
// no control characters in strings, no trailing text) that keeps nothing,
// since a few hundred bytes of container can list 65535 records.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>

#include "fuzz_bytes.h"
#include "kit/list.h"

namespace {

const char target[] = "list_json_fuzzer";

const char* scratch_folder()
{
    static char folder[96];
    if (folder[0] == '\0') {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(folder, sizeof folder, "%s/mirabon-list-fuzz-%d", base, int(getpid()));
        if (mkdir(folder, 0700) != 0 && errno != EEXIST)
            fuzz_finding(target, "cannot make a folder for the input");
        std::atexit([] { rmdir(folder); });
    }
    return folder;
}

// A strict JSON reader that only says whether the text is one document.
struct json_reader {
    const unsigned char* at;
    const unsigned char* end;
    unsigned depth;
};

void skip_space(json_reader& r)
{
    while (r.at < r.end && (*r.at == ' ' || *r.at == '\t' || *r.at == '\n' || *r.at == '\r'))
        ++r.at;
}

bool literal(json_reader& r, const char* word)
{
    const size_t n = std::strlen(word);
    if (size_t(r.end - r.at) < n || std::memcmp(r.at, word, n) != 0)
        return false;
    r.at += n;
    return true;
}

bool digits(json_reader& r)
{
    const unsigned char* from = r.at;
    while (r.at < r.end && *r.at >= '0' && *r.at <= '9')
        ++r.at;
    return r.at > from;
}

bool number(json_reader& r)
{
    if (r.at < r.end && *r.at == '-')
        ++r.at;
    if (r.at < r.end && *r.at == '0')
        ++r.at;
    else if (!digits(r))
        return false;
    if (r.at < r.end && *r.at == '.' && (++r.at, !digits(r)))
        return false;
    if (r.at < r.end && (*r.at == 'e' || *r.at == 'E')) {
        ++r.at;
        if (r.at < r.end && (*r.at == '+' || *r.at == '-'))
            ++r.at;
        return digits(r);
    }
    return true;
}

bool hex4(json_reader& r)
{
    for (int i = 0; i < 4; ++i, ++r.at)
        if (r.at >= r.end || !std::isxdigit(*r.at))
            return false;
    return true;
}

// One UTF-8 sequence, shortest form, no surrogates, at most U+10FFFF.
bool utf8(json_reader& r)
{
    const unsigned char c = *r.at;
    const int more = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    if (more < 0 || r.end - r.at <= more)
        return false;
    const unsigned char second = r.at[1];
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
        return false;
    for (int i = 1; i <= more; ++i)
        if ((r.at[i] & 0xC0) != 0x80)
            return false;
    r.at += more + 1;
    return true;
}

bool string(json_reader& r)
{
    ++r.at;
    while (r.at < r.end && *r.at != '"') {
        if (*r.at < 0x20)
            return false;
        if (*r.at == '\\') {
            ++r.at;
            if (r.at >= r.end)
                return false;
            if (*r.at == 'u') {
                ++r.at;
                if (!hex4(r))
                    return false;
            } else if (std::strchr("\"\\/bfnrt", *r.at) != nullptr && *r.at != '\0') {
                ++r.at;
            } else {
                return false;
            }
        } else if (!utf8(r)) {
            return false;
        }
    }
    return r.at++ < r.end;
}

bool value(json_reader& r);

bool members(json_reader& r, bool object)
{
    const char close = object ? '}' : ']';
    ++r.at;
    skip_space(r);
    if (r.at < r.end && *r.at == close)
        return ++r.at, true;
    for (;;) {
        if (object) {
            if (r.at >= r.end || *r.at != '"' || !string(r))
                return false;
            skip_space(r);
            if (r.at >= r.end || *r.at++ != ':')
                return false;
        }
        if (!value(r))
            return false;
        skip_space(r);
        if (r.at < r.end && *r.at == ',') {
            ++r.at;
            skip_space(r);
            continue;
        }
        return r.at < r.end && *r.at++ == close;
    }
}

bool value(json_reader& r)
{
    skip_space(r);
    if (r.at >= r.end || ++r.depth > 64)
        return false;
    bool ok;
    switch (*r.at) {
    case '{': ok = members(r, true); break;
    case '[': ok = members(r, false); break;
    case '"': ok = string(r); break;
    case 't': ok = literal(r, "true"); break;
    case 'f': ok = literal(r, "false"); break;
    case 'n': ok = literal(r, "null"); break;
    default: ok = number(r); break;
    }
    --r.depth;
    return ok;
}

bool one_document(const char* text, size_t size)
{
    json_reader r{reinterpret_cast<const unsigned char*>(text), reinterpret_cast<const unsigned char*>(text) + size, 0};
    if (!value(r))
        return false;
    skip_space(r);
    return r.at == r.end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const char* const names[] = {"in", "q\"uo\\te", "ctl\x01\x1f\t", "\xc3\xa9t\xff\xed\xa0\x80\xc3"};
    const uint8_t choice = data[0];
    char path[256];
    std::snprintf(path, sizeof path, "%s/%s.gfo%d", scratch_folder(), names[(choice >> 1) & 3], choice & 1 ? 3 : 2);
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr || std::fwrite(data + 2, 1, size - 2, file) != size - 2 || std::fclose(file) != 0)
        fuzz_finding(target, "cannot write the input");

    char* inputs[2] = {path, path};
    list_options options{};
    options.json = true;
    int32_t set = data[1] % 8;
    if ((choice & 16) != 0)
        options.sets = set_choice{&set, 1};
    char* out_text = nullptr;
    char* err_text = nullptr;
    size_t out_size = 0;
    size_t err_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    FILE* err = open_memstream(&err_text, &err_size);
    if (out == nullptr || err == nullptr)
        fuzz_finding(target, "cannot open the output streams");
    const int status = list_inputs(inputs, (choice & 8) != 0 ? 2 : 1, options, out, err);
    std::fclose(out);
    std::fclose(err);
    unlink(path);
    if (!one_document(out_text, out_size)) {
        std::fprintf(stderr, "%s: not one JSON document:\n%.*s\n", target, int(out_size < 4000 ? out_size : 4000),
                     out_text);
        std::abort();
    }
    if (status != 0 && status != 1)
        fuzz_finding(target, "list returned neither 0 nor 1");
    if ((status == 1) != (err_size > 0))
        fuzz_finding(target, "a message without a failure, or a failure without a message");
    std::free(out_text);
    std::free(err_text);
    return 0;
}
