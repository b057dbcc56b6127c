// extract --indexed and --palettes over random containers of both versions
// and every texel format: the indexed PNGs come under the usual names, are
// byte for byte the library's indexed PNGs and show what the RGBA ones
// show; the palette files hold every palette the images show, as the
// library gives it; a failing input writes no palette file, and
// --no-clobber keeps one that exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit_support.h"
#include "mirabon.h"
#include "palette_file/palette_file.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/png_builder.h"
#include "support/random_containers.h"

namespace {

namespace fs = std::filesystem;
using gfof::bytes;
using png_builder::decode_rgba;

// Returns the contents of the entries directly in dir whose names end in ending, keyed by plain
// file name so that two folders can be compared name by name. An empty ending matches every name.
// A file that cannot be read counts as empty bytes and does not stop the test here.
std::map<std::string, bytes> files_in(const fs::path& dir, const std::string& ending)
{
    std::map<std::string, bytes> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The length test has to come first: the sizes are unsigned, so a name shorter than the
        // ending would wrap the start position to a huge number. For "a.gpl" and ".gpl" the
        // comparison starts at 5 - 4 = 1.
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            found[name] = cli::read_file(entry.path()).value_or(bytes{});
    }
    return found;
}

// The reference the kit's output is held against. Palettes are keyed by their index in the
// container, with four RGBA bytes for each entry. A palette shown without any entries stays in the
// map with an empty vector, which the reader of the map has to skip.
struct library_view {
    std::map<std::string, bytes> indexed_pngs;          // by image name
    std::map<int, std::vector<unsigned char>> palettes;  // the deepest view of each palette shown
};

// What the library makes of the same container, through its public calls.
library_view through_the_library(const bytes& data, int version, const std::string& stem)
{
    library_view v;
    mirabon_container* c = mirabon_create();
    EXPECT_EQ(mirabon_open_memory(c, data.data(), data.size(), version), MIRABON_OK);
    // Zeroed, because a failed open above is noted but does not stop the function: if the info is
    // then not filled in, set_count stays 0 and the loop has nothing to do.
    mirabon_container_info info{};
    info.size = sizeof info;
    mirabon_get_info(c, &info);
    for (int set = 0; set < info.set_count; ++set) {
        size_t count = 0;
        // Asked twice: first with no buffer to learn the count, then with a vector of just that
        // size.
        mirabon_get_changes(c, set, nullptr, 0, &count);
        std::vector<mirabon_change> changes(count);
        mirabon_get_changes(c, set, changes.data(), count, &count);
        for (size_t i = 0; i < count; ++i) {
            // A negative texture index means the change shows no image, so it has neither a PNG
            // nor a palette to expect.
            if (changes[i].texture < 0)
                continue;
            char name[512];
            mirabon_image_name(stem.c_str(), set, changes[i].frame, name, sizeof name);
            unsigned char* png = nullptr;
            size_t size = 0;
            EXPECT_EQ(mirabon_encode_indexed_png(c, set, i, &png, &size), MIRABON_OK);
            // The stem may carry a folder, as in "indexed/r.gfo3", so the folder is cut off to
            // give the same keys as files_in. The bytes are copied here because the library's
            // buffer is freed on the next line.
            v.indexed_pngs[fs::path(name).filename().string()] = bytes(png, png + size);
            mirabon_free(png);
            // Room for 256 entries of four bytes, cut afterwards to what was filled in: 16 entries
            // leave 64 bytes.
            std::vector<unsigned char> rgba(256 * 4);
            size_t entries = 0;
            EXPECT_EQ(mirabon_get_palette_rgba(c, set, i, rgba.data(), rgba.size(), &entries), MIRABON_OK);
            rgba.resize(entries * 4);
            // One palette may be shown by images of different depths, and the longest view is kept
            // whichever comes first: 64 bytes for 16 entries give way to 1024 for 256, but not the
            // other way round. The lookup itself makes the empty vector for a palette that has no
            // entries to show.
            std::vector<unsigned char>& kept = v.palettes[changes[i].palette];
            if (entries != 0 && rgba.size() > kept.size())
                kept = rgba;
        }
    }
    mirabon_destroy(c);
    return v;
}

TEST(extract_indexed, random_containers_give_the_librarys_indexed_pngs_and_palettes_under_the_usual_names)
{
    // A fixed seed, so each run of the test meets the same twelve containers and a failure can be
    // repeated from its container number.
    random_containers::random_numbers r{20270102};
    for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE("container " + std::to_string(n));
        const gfof::container con = random_containers::random_container(r);
        const bytes data = gfof::build(con);
        cli::temp_dir dir;
        const std::string input = con.version == 2 ? "r.gfo2" : "r.gfo3";
        ASSERT_TRUE(gfof::write_file((dir.path / input).string(), data));
        fs::create_directory(dir.path / "rgba");
        fs::create_directory(dir.path / "indexed");
        const cli::run_result plain = kit::run_kit({"extract", "-q", "-o", "rgba", input}, dir.path);
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        const cli::run_result indexed =
            kit::run_kit({"extract", "--indexed", "--palettes", "-o", "indexed", input}, dir.path);
        ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
        EXPECT_EQ(indexed.err, "");

        const std::map<std::string, bytes> rgba = files_in(dir.path / "rgba", ".png");
        const std::map<std::string, bytes> pngs = files_in(dir.path / "indexed", ".png");
        // The library gets the version as a number, while the kit is given a file whose ending
        // matches it.
        const library_view library = through_the_library(data, con.version, "indexed/" + input);
        // Equal counts, together with each indexed name being found among the RGBA ones below,
        // make the two sets of names the same.
        ASSERT_EQ(pngs.size(), rgba.size());
        for (const auto& [name, png] : pngs) {
            ASSERT_TRUE(rgba.count(name) != 0) << name;
            EXPECT_EQ(png, library.indexed_pngs.at(name)) << name;
            const bytes decoded = decode_rgba(png);
            // Checked apart from the comparison, since two empty results would otherwise pass as
            // equal pictures.
            EXPECT_FALSE(decoded.empty()) << name;
            EXPECT_EQ(decoded, decode_rgba(rgba.at(name))) << name;
        }

        // Every palette shown, in both files, as the library gives it.
        const std::map<std::string, bytes> gimp = files_in(dir.path / "indexed", ".gpl");
        const std::map<std::string, bytes> hex = files_in(dir.path / "indexed", ".txt");
        std::set<std::string> expected;
        for (const auto& [palette, colours] : library.palettes) {
            // A palette that was shown without entries gets no file, so no name is expected for
            // it.
            if (colours.empty())
                continue;
            char name[64];
            // The name is made from the input without its folder, to match the keys of files_in.
            palette_file_name(input.c_str(), palette, palette_format::gimp, name, sizeof name);
            expected.insert(name);
            ASSERT_TRUE(gimp.count(name) != 0) << name;
            const size_t entries = colours.size() / 4;
            palette_colours read{};
            char message[200];
            ASSERT_TRUE(read_palette_file(palette_format::gimp, gimp.at(name).data(), gimp.at(name).size(), entries,
                                          read, message, sizeof message))
                << message;
            // Only red, green and blue are compared for the GIMP file, three bytes out of each
            // four. The hex file below is compared on all four, alpha included.
            for (size_t e = 0; e < entries; ++e)
                EXPECT_TRUE(std::equal(read.rgba[e], read.rgba[e] + 3, colours.begin() + 4 * e)) << name << e;
            palette_file_name(input.c_str(), palette, palette_format::hex, name, sizeof name);
            ASSERT_TRUE(hex.count(name) != 0) << name;
            ASSERT_TRUE(read_palette_file(palette_format::hex, hex.at(name).data(), hex.at(name).size(), entries,
                                          read, message, sizeof message))
                << message;
            EXPECT_TRUE(std::equal(colours.begin(), colours.end(), &read.rgba[0][0])) << name;
        }
        std::set<std::string> found;
        for (const auto& [name, ignored] : gimp)
            found.insert(name);
        // Equality catches a surplus .gpl file as well as a missing one. For the .txt files the
        // equal count does the same, as each expected name has already been found.
        EXPECT_EQ(found, expected);
        EXPECT_EQ(hex.size(), gimp.size());
        // Each palette shown counts twice, once for each format: three palettes make 6 palette
        // files. The totals repeat the input's own numbers because there is a single input.
        EXPECT_EQ(indexed.out, input + ": " + std::to_string(pngs.size()) + " images, " +
                                   std::to_string(2 * expected.size()) + " palette files\n1 input, " +
                                   std::to_string(pngs.size()) + " images, 0 failures, " +
                                   std::to_string(2 * expected.size()) + " palette files\n");
    }
}

// A container that fails part way: the same message, status and images as
// the RGBA extract, and no palette file.
TEST(extract_indexed, a_failing_input_fails_alike_and_writes_no_palette_file)
{
    random_containers::random_numbers r{5};
    gfof::container con = random_containers::random_container(r);
    con.version = 3;
    // A plain texture is added last and then given a wrong size, and the set that shows it is
    // added last too, so the random sets before it are still intact.
    con.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(8, 4, [](uint32_t, uint32_t) {
                                                  return 1;
                                              })));
    con.textures.back().expanded_size += 64;  // more than the stream expands to
    con.sets.push_back(gfof::make_set({{0, 0}}, {{0, uint16_t(con.textures.size() - 1)}}));
    const bytes data = gfof::build(con);
    cli::temp_dir dir;
    ASSERT_TRUE(gfof::write_file((dir.path / "f.gfo3").string(), data));
    fs::create_directory(dir.path / "rgba");
    fs::create_directory(dir.path / "indexed");
    const cli::run_result plain = kit::run_kit({"extract", "-o", "rgba", "f.gfo3"}, dir.path);
    const cli::run_result indexed =
        kit::run_kit({"extract", "--indexed", "--palettes", "-o", "indexed", "f.gfo3"}, dir.path);
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(indexed.exit_code, 1);
    EXPECT_EQ(indexed.err, plain.err);
    std::set<std::string> rgba_names;
    // The empty ending lists every file, so a palette file or anything else left in the indexed
    // folder would show up as an extra name.
    for (const auto& [name, ignored] : files_in(dir.path / "rgba", ""))
        rgba_names.insert(name);
    std::set<std::string> indexed_names;
    for (const auto& [name, ignored] : files_in(dir.path / "indexed", ""))
        indexed_names.insert(name);
    EXPECT_EQ(indexed_names, rgba_names);
    // Some image must have come out before the failure, or the comparison above would be between
    // two empty folders.
    EXPECT_FALSE(rgba_names.empty());
}

// Mutated containers: --indexed and --palettes fail where extract fails,
// in its words, with the same images, and never with more.
TEST(extract_indexed, hostile_containers_fail_as_extract_fails)
{
    random_containers::random_numbers r{31};
    for (int n = 0; n < 30; ++n) {
        SCOPED_TRACE("mutation " + std::to_string(n));
        const gfof::container con = random_containers::random_container(r);
        bytes data = gfof::build(con);
        // One to four bytes are overwritten at random places. The container may still be valid
        // afterwards, so the test expects no fixed status, only the same one from both runs.
        for (unsigned flips = 1 + r.below(4); flips > 0; --flips)
            data[r.below(unsigned(data.size()))] = uint8_t(r.next());
        // About one container in four is also cut short, to any length from 0 to one byte less
        // than it had.
        if (r.below(4) == 0)
            data.resize(r.below(unsigned(data.size())));
        const std::string input = con.version == 2 ? "h.gfo2" : "h.gfo3";
        cli::temp_dir dir;
        ASSERT_TRUE(gfof::write_file((dir.path / input).string(), data));
        fs::create_directory(dir.path / "rgba");
        fs::create_directory(dir.path / "indexed");
        const cli::run_result plain = kit::run_kit({"extract", "-q", "-o", "rgba", input}, dir.path);
        const cli::run_result indexed =
            kit::run_kit({"extract", "-q", "--indexed", "--palettes", "-o", "indexed", input}, dir.path);
        // Both runs must have ended by themselves; a crash in both would otherwise look like
        // agreement.
        ASSERT_TRUE(plain.exited && indexed.exited);
        EXPECT_EQ(indexed.exit_code, plain.exit_code);
        EXPECT_EQ(indexed.err, plain.err);
        std::set<std::string> rgba_names;
        for (const auto& [name, ignored] : files_in(dir.path / "rgba", ".png"))
            rgba_names.insert(name);
        std::set<std::string> indexed_names;
        for (const auto& [name, png] : files_in(dir.path / "indexed", ".png")) {
            indexed_names.insert(name);
            EXPECT_EQ(decode_rgba(png), decode_rgba(cli::read_file(dir.path / "rgba" / name).value_or(bytes{})))
                << name;
        }
        EXPECT_EQ(indexed_names, rgba_names);
        // Palette files are ruled out only for a failing input; one that survived its mutation may
        // well have them.
        if (plain.exit_code != 0) {
            EXPECT_TRUE(files_in(dir.path / "indexed", ".gpl").empty());
        }
        // The listing must accept and refuse the same containers as the extraction, whatever was
        // damaged.
        const cli::run_result listed = kit::run_kit({"list", "--json", input}, dir.path);
        EXPECT_TRUE(listed.exited);
        EXPECT_EQ(listed.exit_code, plain.exit_code);
    }
}

// Extracts once, replaces the first palette file by name with four bytes of its own, and extracts
// again: those bytes must survive.
TEST(extract_indexed, no_clobber_keeps_a_palette_file_that_exists)
{
    random_containers::random_numbers r{8};
    const gfof::container con = random_containers::random_container(r);
    const std::string input = con.version == 2 ? "k.gfo2" : "k.gfo3";
    cli::temp_dir dir;
    ASSERT_TRUE(gfof::write_file((dir.path / input).string(), gfof::build(con)));
    ASSERT_EQ(kit::run_kit({"extract", "-q", "--palettes", input}, dir.path).exit_code, 0);
    const std::map<std::string, bytes> first = files_in(dir.path, ".gpl");
    ASSERT_FALSE(first.empty());
    const fs::path edited = dir.path / first.begin()->first;
    ASSERT_TRUE(gfof::write_file(edited.string(), bytes{'e', 'd', 'i', 't'}));
    // Run without -q, because the output is searched below for the word that tells of a kept file.
    const cli::run_result again = kit::run_kit({"extract", "--no-clobber", "--palettes", input}, dir.path);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The brackets around the second value keep the macro from splitting it at the commas inside
    // the braces.
    EXPECT_EQ(cli::read_file(edited).value_or(bytes{}), (bytes{'e', 'd', 'i', 't'}));
    EXPECT_NE(again.out.find(" kept"), std::string::npos) << again.out;
}

}  // namespace
