// The manifest: written and read back, merged, and every hostile document
// refused with its reason, never a crash.
#include "tree/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The path is copied with strdup because the manifest owns its strings as C heap memory; a literal
// stored directly could not be freed later. The digest is one byte repeated, so fill 9 prints as
// 0909 and so on.
manifest_file file_of(const char* path, uint64_t size, int64_t mtime_ns, unsigned char fill)
{
    manifest_file f{strdup(path), size, mtime_ns, {}, false};
    std::memset(f.sha256, fill, sha256_size);
    return f;
}

// One container with two images and a palette file.
manifest sample(const char* path, unsigned char fill)
{
    // Starting zeroed matters: counts and array pointers not set below stay empty. The arrays come
    // from calloc to match the C ownership of the paths, and each count must equal the number of
    // elements allocated beside it.
    manifest m{};
    m.written = 1700000000;
    m.count = 1;
    m.containers = static_cast<manifest_container*>(std::calloc(1, sizeof(manifest_container)));
    manifest_container& c = m.containers[0];
    c.path = strdup(path);
    c.size = 1234;
    std::memset(c.sha256, fill, sha256_size);
    c.version = 2;
    c.image_count = 2;
    c.images = static_cast<manifest_file*>(std::calloc(2, sizeof(manifest_file)));
    // The quotes in the name force the writer to escape and the reader to undo it. The time lies
    // above 2^53, so a reader passing it through a double would lose its last digits.
    c.images[0] = file_of("l1/a \"quoted\" name.gfo2_00_000.png", 10, 1700000000123456789, 1);
    // A negative time, before the epoch, has to survive the round trip too.
    c.images[1] = file_of("l1/b.gfo2_00_001.png", 11, -5, 2);
    c.palette_count = 1;
    c.palettes = static_cast<manifest_file*>(std::calloc(1, sizeof(manifest_file)));
    c.palettes[0] = file_of("l1/b.gfo2_palette_000.gpl", 12, 7, 3);
    return m;
}

// Gives the manifest's text as a string, so that tests can compare whole documents or damage them
// piece by piece.
std::string printed(const manifest& m)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    print_manifest(stream, m);
    // Closing flushes the stream and settles text and size, so the string may be built only after
    // it. The buffer then belongs to the caller and is released with free.
    std::fclose(stream);
    std::string s(text, size);
    std::free(text);
    return s;
}

TEST(manifest, reads_back_what_it_writes)
{
    manifest m = sample("l1/b.gfo2", 9);
    const std::string text = printed(m);
    manifest again{};
    char error[256] = "";
    ASSERT_TRUE(parse_manifest(text.data(), text.size(), again, error, sizeof error)) << error;
    // Printing the second manifest and comparing texts covers all the fields the writer emits; the
    // checks below pin a few values directly, in case writer and reader err alike.
    EXPECT_EQ(printed(again), text);
    ASSERT_EQ(again.count, 1u);
    EXPECT_STREQ(again.containers[0].images[0].path, "l1/a \"quoted\" name.gfo2_00_000.png");
    EXPECT_EQ(again.containers[0].images[0].mtime_ns, 1700000000123456789);
    EXPECT_EQ(again.containers[0].version, 2);
    EXPECT_NE(find_manifest_container(again, "l1/b.gfo2"), nullptr);
    EXPECT_EQ(find_manifest_container(again, "l1/c.gfo2"), nullptr);
    release_manifest(m);
    release_manifest(again);
}

// Names that are no UTF-8 come back byte for byte, so two that differ only
// there stay two.
TEST(manifest, paths_that_are_no_utf8_read_back_to_their_bytes)
{
    manifest m = sample("l1/b\xff.gfo2", 9);
    manifest other = sample("l1/b\xfe.gfo2", 8);
    // After a successful merge just the destination is released at the end, here and in the merge
    // test; the source is not released separately.
    ASSERT_TRUE(merge_manifest(m, other));
    // The manifest owns the old path, so it is freed before being replaced. In the new one \xc3
    // lacks its continuation byte and \x80 is a continuation byte with no lead.
    std::free(m.containers[0].images[0].path);
    m.containers[0].images[0].path = strdup("l1/\xc3(\x80x.png");
    const std::string text = printed(m);
    EXPECT_NE(text.find("\"l1/b\\udcff.gfo2\""), std::string::npos) << text;
    manifest again{};
    char error[256] = "";
    ASSERT_TRUE(parse_manifest(text.data(), text.size(), again, error, sizeof error)) << error;
    ASSERT_EQ(again.count, 2u);
    EXPECT_NE(find_manifest_container(again, "l1/b\xff.gfo2"), nullptr);
    EXPECT_NE(find_manifest_container(again, "l1/b\xfe.gfo2"), nullptr);
    EXPECT_EQ(printed(again), text);
    release_manifest(m);
    release_manifest(again);
}

// Merging a into b and then b again must leave two records, not three. They end in path order
// although b was there first, and the digest byte 3 shows that the later b replaced the one filled
// with 1.
TEST(manifest, merge_keeps_the_old_records_and_takes_the_fresh_over_them)
{
    manifest old = sample("b.gfo3", 1);
    manifest fresh = sample("a.gfo3", 2);
    manifest again = sample("b.gfo3", 3);
    ASSERT_TRUE(merge_manifest(old, fresh));
    ASSERT_TRUE(merge_manifest(old, again));
    ASSERT_EQ(old.count, 2u);
    EXPECT_STREQ(old.containers[0].path, "a.gfo3");
    EXPECT_STREQ(old.containers[1].path, "b.gfo3");
    EXPECT_EQ(old.containers[1].sha256[0], 3);
    release_manifest(old);
}

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// and underscores.
struct refused_document {
    const char* name;
    std::string text;
    const char* reason;  // the start of the refusal
};

// Prints the sample with the first occurrence of `from` replaced, later ones left alone. A `from`
// that is not found is reported, since the unchanged document would be valid and test nothing.
std::string with(const std::string& from, const std::string& to)
{
    manifest m = sample("l1/b.gfo2", 9);
    std::string text = printed(m);
    release_manifest(m);
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

const refused_document refused[] = {
    {"empty", "", "damaged: not JSON"},
    {"not_json", "not json", "damaged: not JSON"},
    {"cut_short", with("\n}\n", ""), "damaged: not JSON"},
    {"list_json", "{\"schema\": \"mirabon-kit list\", \"schema_version\": 3, \"inputs\": []}",
     "is not a manifest mirabon-kit wrote"},
    {"another_version", with("\"schema_version\": 1", "\"schema_version\": 2"), "is of schema version 2"},
    {"version_not_number", with("\"schema_version\": 1", "\"schema_version\": \"1\""), "damaged: \"schema_version\""},
    {"containers_not_array", with("\"containers\": [", "\"containers\": {\"x\": ["), "damaged: not JSON"},
    {"path_up", with("\"path\": \"l1/b.gfo2\"", "\"path\": \"../b.gfo2\""), "damaged: a path outside its folder"},
    {"path_absolute", with("\"path\": \"l1/b.gfo2\"", "\"path\": \"/etc/b.gfo2\""), "damaged: a path outside"},
    {"image_path_up", with("l1/b.gfo2_00_001.png", "l1/../../x.png"), "damaged: a path outside"},
    {"bad_digest", with("\"sha256\": \"0909", "\"sha256\": \"zz09"), "damaged: \"sha256\" is not 64 hex"},
    {"negative_size", with("\"size\": 1234", "\"size\": -1"), "damaged: \"size\" out of range"},
    {"fraction_size", with("\"size\": 1234", "\"size\": 12.5"), "damaged: \"size\" out of range"},
    {"huge_size", with("\"size\": 1234", "\"size\": 99999999999999999999"), "damaged: \"size\" out of range"},
    {"version_four", with("\"version\": 2", "\"version\": 4"), "damaged: \"version\" out of range"},
    {"images_missing", with("\"images\"", "\"imagez\""), "damaged: \"images\" missing"},
    {"nested_deep", "{\"schema\": [[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]}", "damaged: not JSON (nested too deep"},
    {"lone_surrogate", with("l1/b.gfo2_00_001", "l1/\\ud800b"), "damaged: not JSON (a lone high surrogate"},
    {"lone_low_surrogate", with("l1/b.gfo2_00_001", "l1/\\udc7fb"), "damaged: not JSON (a lone low surrogate"},
    {"nul_escape", with("l1/b.gfo2_00_001", "l1/\\u0000b"), "damaged: not JSON (a NUL"},
    {"trailing", with("\n}\n", "\n}\n}"), "damaged: not JSON (more after"},
    {"twice", with("  ]\n}", "  ,{\"path\": \"l1/b.gfo2\", \"size\": 1, \"sha256\": \"" + std::string(64, '0') +
                                 "\", \"version\": 3, \"images\": [], \"palettes\": []}]\n}"),
     "damaged: a container recorded twice"},
};

class manifest_refused : public testing::TestWithParam<refused_document> {};

TEST_P(manifest_refused, with_its_reason)
{
    const refused_document& d = GetParam();
    manifest m{};
    char error[256] = "";
    EXPECT_FALSE(parse_manifest(d.text.data(), d.text.size(), m, error, sizeof error));
    // Just the start is compared, so a reason may go on with details such as a position.
    EXPECT_TRUE(std::string(error).starts_with(d.reason)) << error;
    // A refusal must leave the manifest empty, which is why nothing is released here.
    EXPECT_EQ(m.count, 0u);
}

INSTANTIATE_TEST_SUITE_P(documents, manifest_refused, testing::ValuesIn(refused),
                         [](const testing::TestParamInfo<refused_document>& info) { return std::string(info.param.name); });

// Every prefix and every byte changed of a valid document: refused or read,
// never past its end (the sanitizers watch).
TEST(manifest, every_prefix_and_every_flipped_byte_is_read_or_refused)
{
    manifest m = sample("l1/b.gfo2", 9);
    const std::string text = printed(m);
    release_manifest(m);
    // Cut before its last brace, what is left is no document.
    for (size_t cut = 0; cut <= text.rfind('}'); ++cut) {
        // The prefix is a string of its own, so a read past the cut does not simply find the rest
        // of the document.
        std::string part = text.substr(0, cut);
        manifest r{};
        char error[256];
        EXPECT_FALSE(parse_manifest(part.data(), part.size(), r, error, sizeof error)) << cut;
    }
    // No verdict is expected here, because some changes leave a valid document: an 'a' (0x61) in a
    // path turns into ';' (0x3B), which is still an ordinary character.
    for (size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        // The mask is not zero, so the byte is sure to differ from the original.
        changed[at] = char(changed[at] ^ 0x5A);
        manifest r{};
        char error[256];
        if (parse_manifest(changed.data(), changed.size(), r, error, sizeof error))
            release_manifest(r);
    }
}

TEST(manifest, safe_paths)
{
    // Dots are harmless inside a longer component: "c..d" and "..a" pass, so a plain search for
    // ".." would refuse too much.
    for (const char* good : {"a", "a/b", "a.b/c..d", "..a/b", "a/.b"})
        EXPECT_TRUE(manifest_path_is_safe(good)) << good;
    // Refused are the empty path, a leading, trailing or doubled slash, and any component that is
    // exactly "." or "..", even where "a/../b" would stay inside the folder.
    for (const char* bad : {"", "/a", "a/", "a//b", ".", "..", "a/../b", "a/./b", "a/.."})
        EXPECT_FALSE(manifest_path_is_safe(bad)) << bad;
}

}  // namespace
