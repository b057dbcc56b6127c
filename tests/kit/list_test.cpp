// `mirabon-kit list`: every field of the listing against the container the
// test built, every change and failure against what the converter itself
// does with the same file, in text and in JSON read back by a strict parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;

// Builds the 256-entry palettes. The seed only moves the third component: seeds 0, 1 and 2 give 0,
// 40 and 80, so the palettes built here differ from one another. A seed of 7 would wrap, as 280
// becomes 24 in a uint8_t.
std::vector<uint16_t> ramp_555(int seed)
{
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(255 - i), uint8_t(seed * 40)));
    return entries;
}

// 16 entries, alternately in the two forms: 8 of each.
std::vector<uint16_t> mixed_16()
{
    std::vector<uint16_t> entries;
    // The component steps by 16 and ends at 240, so no value wraps. Even positions take the 555
    // form and odd ones the 4443 form, which is what gives expect_palettes a palette with both
    // counts above zero.
    for (int i = 0; i < 16; ++i)
        entries.push_back(i % 2 == 0 ? gfof::colour_555(uint8_t(i * 16), 0, 0)
                                     : gfof::colour_4443(0, uint8_t(i * 16), 0, uint8_t(i * 16)));
    return entries;
}

// Makes a texture whose texels form a slanted pattern that the seed shifts, so two textures of one
// size and format can still differ. Every texel is a value its format can hold.
gfof::texture_record texture(uint32_t format, uint32_t width, uint32_t height, int seed)
{
    // 8-bit texels go up to 255, the two 4-bit formats up to 15. In a 4-bit texture with seed 1,
    // the texel at x 9, y 2 is (27 + 10 + 1) % 16 = 6.
    const unsigned top = format == gfof::format_indexed8 ? 256 : 16;
    return gfof::make_texture(format, gfof::fill_grid(width, height, [=](uint32_t x, uint32_t y) {
                                  return (x * 3 + y * 5 + unsigned(seed)) % top;
                              }));
}

// A palette's listing when it is not read as a whole record.
struct palette_state {
    // The exact text expected in the palette's "state" field, "none" or "unknown_kind" in the
    // cases below.
    std::string state;
    // Without a value the listing has to give null, which is not the same as a kind of 0.
    std::optional<int64_t> kind;
};

// One container, the name it is stored under, and what cannot be worked out from the container
// itself. The rest of the expected listing comes from the container's layout and from a run of the
// converter.
struct list_case {
    const char* name;
    // Has to differ from case to case, because one test prepares all the cases in a single
    // directory and the copy in prepare() throws when its target exists.
    std::string input;
    gfof::container container;
    // Also the exact text of failure.kind in the JSON. A non-empty value makes expect_input
    // require status 1 from the converter, too.
    std::string failure_kind;  // empty: none
    // Keyed by palette index. A palette without an entry here is expected to be "ok" and to match
    // its record in full.
    std::map<size_t, palette_state> palette_states;
    // The failing set is counted when the failure comes at one of its changes, and not when the
    // set itself cannot be read. Both kinds of case below have 2: sets 0 and 1.
    int sets_listed = -1;  // -1: every set; else the sets up to the failing one
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const list_case& c, std::ostream* os)
{
    *os << c.name;
}

// Builds the cases, most of them as copies of the first container with one thing changed. The
// first case has to stay a valid container whose set 0 shows an image at frame 0, as the test with
// a name that is not UTF-8 takes it by position.
std::vector<list_case> list_cases()
{
    std::vector<list_case> cases;

    // Every texel format, both palette sizes and forms, a palette no texture
    // uses, a palette without any texture, an empty set, a texture list that
    // changes between formats.
    gfof::container every;
    // Entry counts of 256, 16 and 256, which in version 3 go with kinds 0, 1 and 0.
    every.palettes = {gfof::make_palette(ramp_555(0)), gfof::make_palette(mixed_16()),
                      gfof::make_palette(ramp_555(2))};
    every.textures = {texture(gfof::format_indexed8, 8, 4, 0), texture(gfof::format_indexed4, 10, 3, 1),
                      texture(gfof::format_intensity4, 16, 8, 2)};
    // Palette keys come first, then texture keys, each as frame and value. Set 1 keeps palette 1
    // and goes from texture 1 to 2 at frame 3 and back at frame 7. The damaged cases rely on set 1
    // being the first to use textures 1 and 2.
    every.sets = {gfof::make_set({{0, 0}}, {{0, 0}}), gfof::make_set({{0, 1}}, {{0, 1}, {3, 2}, {7, 1}}),
                  gfof::make_set({{0, 2}, {5, 0}}, {}), gfof::make_set({}, {})};
    // The double quotes in the name have to be escaped in the JSON, for the path and for every
    // image name made from it.
    cases.push_back({"every_format_version_3", "it's \"every\" format.gfo3", every, "", {}});

    gfof::container v2;
    // A version 2 listing has null for palette kinds and texture format codes, and its textures
    // count as 8-bit indexed, so this container has 256-entry palettes and indexed8 textures only.
    v2.version = 2;
    v2.palettes = {gfof::make_palette(ramp_555(0)), gfof::make_palette(ramp_555(1))};
    v2.textures = {texture(gfof::format_indexed8, 8, 4, 0), texture(gfof::format_indexed8, 16, 8, 3)};
    v2.sets = {gfof::make_set({{0, 0}, {2, 1}}, {{0, 0}, {4, 1}})};
    cases.push_back({"version_2", "old.gfo2", v2, "", {}});

    // The same records laid out as version 3, under a name whose suffix does not tell the version.
    // expect_input ties "version_assumed" to this very name.
    gfof::container assumed = v2;
    assumed.version = 3;
    cases.push_back({"unknown_suffix_read_as_version_3", "title.bin", assumed, "", {}});

    // A palette without a texture: not in the file at all, and of a kind
    // no texture can take. Neither fails the input, as no frame shows them.
    gfof::container states = every;
    // With only set 0 left, frames use palette 0 and texture 0 alone, so the two palettes spoiled
    // below are never needed for an image.
    states.sets = {gfof::make_set({{0, 0}}, {{0, 0}})};
    states.palette_offset_override[1] = 0xFFFFFFFF;
    states.palettes[2].kind = 7;
    cases.push_back({"palettes_no_frame_shows", "states.gfo3", states, "",
                     {{1, {"none", std::nullopt}}, {2, {"unknown_kind", 7}}}});

    gfof::container negative = every;
    // Read as a signed 32-bit number this is -2147483643. The listing gives that count as it
    // stands and no sets, although four are stored, and the input does not fail.
    negative.set_count = 0x80000005u;
    cases.push_back({"negative_set_count", "negative.gfo3", negative, "", {}});

    gfof::container damaged = every;
    // Drops the fourth set and puts a damaged one in third place. Sets 0 and 1 come before it and
    // are still listed with their changes.
    damaged.sets.resize(3);
    damaged.sets[2] = gfof::make_set({{0, 0}}, {{0, 0}});
    damaged.sets[2].tag = "GTPX";
    cases.push_back({"damaged_third_set", "damaged.gfo3", damaged, "container", {}, 2});

    gfof::container unexpanded = every;
    // The record now states 16 bytes more than its data expands to. Set 0 is unaffected; set 1
    // reaches this texture at frame 3 and is listed as the failing set.
    unexpanded.textures[2].expanded_size += 16;
    cases.push_back({"texture_that_does_not_expand", "short.gfo3", unexpanded, "expansion_sizes", {}, 2});

    gfof::container zero_width = every;
    // Width 0 with height 3. The texture's record can be listed, but its image cannot be made, so
    // the failure comes at set 1's first change.
    zero_width.textures[1] = gfof::make_texture_from_texels(0, 3, gfof::format_indexed4, gfof::bytes(32, 0));
    cases.push_back({"image_without_pixels", "empty.gfo3", zero_width, "image", {}, 2});

    gfof::container missing = every;
    // An offset far beyond the end of the file. The texture is listed as "damaged", and the input
    // fails once set 1 asks for it.
    missing.texture_offset_override[1] = 0x7FFFFFF0;
    cases.push_back({"texture_past_the_end", "missing.gfo3", missing, "texture", {}, 2});
    return cases;
}

// What the whole listing of one input must say, from the container built
// and from the converter's own run.
struct expectation {
    // Not owned: it points at the caller's case, which has to outlive the expectation.
    const list_case* c;
    // Holds the bytes written to disk, and the offset of each palette and texture among them for
    // comparison with the listed offsets.
    gfof::layout layout;
    kit::converter_run converter;
};

// Each palette's textures and the sets that show them together, from the
// converter's changes (intensity textures show no palette).
std::map<int, std::map<int, std::set<int>>> expected_uses(const expectation& e)
{
    // Palette index to texture index to the sets showing the pair. In the first case, set 1 shows
    // palette 1 with texture 1 at frames 0 and 7, which leaves the single entry uses[1][1] = {1}.
    std::map<int, std::map<int, std::set<int>>> uses;
    const gfof::container& c = e.c->container;
    for (const kit::converter_change& ch : e.converter.changes) {
        // Changes without an image show nothing. Skipping them first also keeps a texture of -1
        // from being used as an index below.
        if (ch.image.empty() || ch.palette < 0)
            continue;
        // The format only counts in version 3. In version 2 each texture is indexed, whatever
        // format its record was built with.
        if (c.version == 3 && c.textures[size_t(ch.texture)].format == gfof::format_intensity4)
            continue;
        uses[ch.palette][ch.texture].insert(ch.set);
    }
    return uses;
}

// The line under a palette's, when images show it; empty when none does.
std::string uses_line(const std::map<int, std::set<int>>& textures)
{
    if (textures.empty())
        return "";
    // For texture 0 in sets 0 and 2 and texture 3 in set 1 this builds "    shown with texture 0
    // in sets 0, 2; texture 3 in set 1". Both containers are ordered, so textures and sets come
    // out ascending.
    std::string line = "    shown with";
    bool first = true;
    for (const auto& [texture, sets] : textures) {
        line += std::string(first ? "" : ";") + " texture " + std::to_string(texture) + " in set" +
                (sets.size() == 1 ? "" : "s");
        bool first_set = true;
        for (const int set : sets) {
            line += std::string(first_set ? " " : ", ") + std::to_string(set);
            first_set = false;
        }
        first = false;
    }
    return line;
}

// The count as the file stores it: the override if the case has one, else the number of sets. The
// conversion to a signed type turns 0x80000005 into -2147483643.
int32_t stored_set_count(const gfof::container& c)
{
    return int32_t(c.set_count.value_or(uint32_t(c.sets.size())));
}

void expect_palettes(const json::value& list, const expectation& e)
{
    const gfof::container& c = e.c->container;
    // Checked before any item is indexed. A failed ASSERT leaves only this helper; the caller goes
    // on to its next checks.
    ASSERT_EQ(list.items.size(), c.palettes.size());
    for (size_t i = 0; i < c.palettes.size(); ++i) {
        SCOPED_TRACE("palette " + std::to_string(i));
        const json::value& p = list[i];
        // The whole key list is compared, so a field added to the listing or dropped from it fails
        // here even if its value is checked nowhere.
        EXPECT_EQ(p.keys(), (std::vector<std::string>{"index", "state", "offset", "kind", "entries", "opaque_555",
                                                      "alpha_4443", "used_by"}));
        EXPECT_EQ(p["index"].integer, int64_t(i));
        // Where the converter reads the whole input, its images' uses exactly.
        if (e.c->failure_kind.empty()) {
            // The listing's texture and sets entries brought into the shape expected_uses()
            // returns, so that one comparison covers them all.
            std::map<int, std::set<int>> got;
            for (const json::value& use : p["used_by"].items) {
                EXPECT_EQ(use.keys(), (std::vector<std::string>{"texture", "sets"}));
                for (const json::value& set : use["sets"].items)
                    got[int(use["texture"].integer)].insert(int(set.integer));
            }
            // Indexing the returned map gives an empty one for a palette no image shows, so such a
            // palette has to have an empty "used_by".
            EXPECT_EQ(got, expected_uses(e)[int(i)]);
        }
        const auto special = e.c->palette_states.find(i);
        if (special != e.c->palette_states.end()) {
            EXPECT_EQ(p["state"].text, special->second.state);
            if (special->second.state == "none")
                EXPECT_EQ(p["offset"].integer, 0xFFFFFFFF);
            else
                EXPECT_EQ(p["offset"].integer, e.layout.palettes[i]);
            // A kind is a number, 0 included; null only when there is none.
            if (special->second.kind)
                EXPECT_TRUE(p["kind"].integral && p["kind"].integer == *special->second.kind) << i;
            else
                EXPECT_TRUE(p["kind"].is_null());
            // No entry count is given for a palette that was not read as a whole record, and the
            // comparisons with its entries below do not apply to it.
            EXPECT_TRUE(p["entries"].is_null());
            continue;
        }
        const std::vector<uint16_t>& entries = c.palettes[i].entries;
        // The top bit tells the forms apart: set for opaque 555, clear for 4443 with alpha.
        // mixed_16() gives 8 and 8, ramp_555() gives 256 and 0.
        const auto opaque = std::count_if(entries.begin(), entries.end(), [](uint16_t w) { return w & 0x8000; });
        EXPECT_EQ(p["state"].text, "ok");
        EXPECT_EQ(p["offset"].integer, e.layout.palettes[i]);
        // In version 3 a 16-entry palette has kind 1 and a 256-entry one kind 0. The check for an
        // integral value keeps a null from passing as 0.
        if (c.version == 3)
            EXPECT_TRUE(p["kind"].integral && p["kind"].integer == (entries.size() == 16 ? 1 : 0)) << i;
        else
            EXPECT_TRUE(p["kind"].is_null());
        EXPECT_EQ(p["entries"].integer, int64_t(entries.size()));
        EXPECT_EQ(p["opaque_555"].integer, opaque);
        EXPECT_EQ(p["alpha_4443"].integer, int64_t(entries.size()) - opaque);
    }
}

void expect_textures(const json::value& list, const expectation& e)
{
    const gfof::container& c = e.c->container;
    ASSERT_EQ(list.items.size(), c.textures.size());
    for (size_t i = 0; i < c.textures.size(); ++i) {
        SCOPED_TRACE("texture " + std::to_string(i));
        const json::value& t = list[i];
        const gfof::texture_record& r = c.textures[i];
        EXPECT_EQ(t.keys(), (std::vector<std::string>{"index", "state", "offset", "width", "height", "format_code",
                                                      "bits_per_texel", "colour", "stored_size", "expanded_size",
                                                      "problem", "message"}));
        EXPECT_EQ(t["index"].integer, int64_t(i));
        // A texture whose offset was moved has no readable record. The moved offset is still
        // listed, the dimensions are not, and the message is in the converter's words, line end
        // included.
        if (c.texture_offset_override.count(i) != 0) {
            EXPECT_EQ(t["state"].text, "damaged");
            EXPECT_EQ(t["offset"].integer, c.texture_offset_override.at(i));
            EXPECT_TRUE(t["width"].is_null());
            EXPECT_EQ(t["problem"].text, "cut short");
            EXPECT_EQ(t["message"].text, "failed processing texture\n");
            continue;
        }
        EXPECT_EQ(t["state"].text, "ok");
        EXPECT_TRUE(t["problem"].is_null());
        EXPECT_TRUE(t["message"].is_null());
        EXPECT_EQ(t["offset"].integer, e.layout.textures[i]);
        EXPECT_EQ(t["width"].integer, r.width);
        EXPECT_EQ(t["height"].integer, r.height);
        if (c.version == 3)
            EXPECT_EQ(t["format_code"].integer, r.format);
        else
            EXPECT_TRUE(t["format_code"].is_null());
        // Without a format code the expected depth and colour are those of an 8-bit indexed
        // texture.
        const uint32_t format = c.version == 3 ? r.format : gfof::format_indexed8;
        EXPECT_EQ(t["bits_per_texel"].integer, gfof::bits_per_texel(format));
        EXPECT_EQ(t["colour"].text, format == gfof::format_intensity4 ? "intensity" : "indexed");
        EXPECT_EQ(t["stored_size"].integer, int64_t(r.compressed.size()));
        // The number the record states, not one measured by expanding the data. In the case with
        // 16 bytes too many, the raised number is listed, the state stays "ok", and the error
        // shows only as the input's failure.
        EXPECT_EQ(t["expanded_size"].integer, r.expanded_size);
    }
}

// Keys have to come in stored order with nothing merged or left out, since each is compared with
// the one at the same position.
void expect_keys(const json::value& keys, const std::vector<gfof::key>& stored)
{
    ASSERT_EQ(keys.items.size(), stored.size());
    for (size_t k = 0; k < stored.size(); ++k) {
        EXPECT_EQ(keys[k].keys(), (std::vector<std::string>{"frame", "value"}));
        EXPECT_EQ(keys[k]["frame"].integer, stored[k].frame);
        EXPECT_EQ(keys[k]["value"].integer, stored[k].value);
    }
}

// The sets read, each with its keys and its changes, the changes all
// together being exactly the converter's.
void expect_sets(const json::value& list, const expectation& e)
{
    const gfof::container& c = e.c->container;
    const int32_t count = stored_set_count(c);
    // A negative count is raised to 0 before the conversion; as a size_t it would become a huge
    // number of sets. A case with sets_listed uses that number whatever count is stored.
    const size_t readable = e.c->sets_listed >= 0 ? size_t(e.c->sets_listed) : size_t(std::max(count, 0));
    ASSERT_EQ(list.items.size(), readable);
    // Collected over all the sets and compared once at the end, which checks the order across sets
    // as well as each change.
    std::vector<kit::converter_change> changes;
    for (size_t i = 0; i < readable; ++i) {
        SCOPED_TRACE("set " + std::to_string(i));
        const json::value& s = list[i];
        const gfof::gtpd_record& r = c.sets[i];
        EXPECT_EQ(s.keys(), (std::vector<std::string>{"index", "last_frame", "palette_keys", "texture_keys",
                                                      "changes"}));
        EXPECT_EQ(s["index"].integer, int64_t(i));
        // The largest frame in either list of keys, or 0 with no keys at all. In the first case,
        // sets 1, 2 and 3 give 7, 5 and 0.
        int last = 0;
        for (const gfof::key& k : r.palette_keys)
            last = std::max<int>(last, k.frame);
        for (const gfof::key& k : r.texture_keys)
            last = std::max<int>(last, k.frame);
        EXPECT_EQ(s["last_frame"].integer, last);
        expect_keys(s["palette_keys"], r.palette_keys);
        expect_keys(s["texture_keys"], r.texture_keys);
        for (const json::value& ch : s["changes"].items) {
            EXPECT_EQ(ch.keys(), (std::vector<std::string>{"frame", "palette", "texture", "image"}));
            // The set number comes from the item's position. A null image becomes an empty string,
            // the way converter_change marks a change without one.
            changes.push_back({int(i), int(ch["frame"].integer), int(ch["palette"].integer),
                               int(ch["texture"].integer), ch["image"].is_null() ? "" : ch["image"].text});
        }
    }
    EXPECT_EQ(changes, e.converter.changes);
}

// Checks one item of "inputs" from top to bottom. Both the test of a single input and the test of
// many inputs in one document go through here.
void expect_input(const json::value& in, const expectation& e)
{
    const list_case& c = *e.c;
    EXPECT_EQ(in.keys(), (std::vector<std::string>{"path", "version", "version_assumed", "palette_count",
                                                   "texture_count", "palettes", "textures", "set_count", "sets",
                                                   "images", "failure"}));
    EXPECT_EQ(in["path"].text, c.input);
    EXPECT_EQ(in["version"].integer, c.container.version);
    EXPECT_EQ(in["version_assumed"].boolean, c.input == "title.bin");
    EXPECT_EQ(in["palette_count"].integer, int64_t(c.container.palettes.size()));
    EXPECT_EQ(in["texture_count"].integer, int64_t(c.container.textures.size()));
    expect_palettes(in["palettes"], e);
    expect_textures(in["textures"], e);
    EXPECT_EQ(in["set_count"].integer, stored_set_count(c.container));
    expect_sets(in["sets"], e);
    // Images really made: run_converter() has already taken off one whose line was printed but
    // which libpng refused.
    EXPECT_EQ(in["images"].integer, e.converter.images);
    if (c.failure_kind.empty()) {
        // Holds the case itself to account: an input marked as having no failure has to be one the
        // converter accepts.
        EXPECT_EQ(e.converter.status, 0);
        EXPECT_TRUE(in["failure"].is_null());
    } else {
        EXPECT_EQ(e.converter.status, 1);
        EXPECT_EQ(in["failure"].keys(), (std::vector<std::string>{"kind", "message"}));
        // The kind is the kit's own word and comes from the case, while the message has to be the
        // converter's standard error, complete and without the kit's prefixes.
        EXPECT_EQ(in["failure"]["kind"].text, c.failure_kind);
        EXPECT_EQ(in["failure"]["message"].text, e.converter.err);
    }
}

// Writes the case's file into `dir`, runs the converter on a copy and returns what the listing has
// to match. It can be called again for the same directory with another input name. The result
// points at `c`, so `c` must not be a temporary.
expectation prepare(const cli::temp_dir& dir, const list_case& c)
{
    expectation e{&c, gfof::lay_out(c.container), {}};
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_FALSE(cli::write_file(dir.path, c.input, e.layout.data).empty());
    // The converter's images go to a folder of their own.
    const fs::path converted = dir.path / "converted";
    // Does nothing when the folder is already there, as it is from the second case on when several
    // share a directory.
    fs::create_directory(converted);
    fs::copy_file(dir.path / c.input, converted / c.input);
    // The converter gets the same bare name as the kit, so the image names and messages of the two
    // can be compared letter by letter.
    e.converter = kit::run_converter(converted, c.input);
    return e;
}

// Returns nothing when the text does not parse, after recording a failure that shows the parser's
// error and the text. Callers have to assert on the result before they dereference it.
std::optional<json::value> parse_document(const std::string& text)
{
    std::string error;
    std::optional<json::value> doc = json::parse(text, &error);
    EXPECT_TRUE(doc.has_value()) << error << "\n" << text;
    if (doc) {
        EXPECT_EQ(doc->keys(), (std::vector<std::string>{"schema", "schema_version", "inputs"}));
        EXPECT_EQ((*doc)["schema"].text, "mirabon-kit list");
        // The version of the document's layout, which has nothing to do with the container
        // versions 2 and 3.
        EXPECT_EQ((*doc)["schema_version"].integer, 3);
    }
    return doc;
}

class list_cases_test : public testing::TestWithParam<list_case> {};

TEST_P(list_cases_test, json_holds_every_field_and_the_converters_changes_and_failure)
{
    const list_case& c = GetParam();
    cli::temp_dir dir;
    const expectation e = prepare(dir, c);
    const cli::run_result r = kit::run_kit({"list", "--json", c.input}, dir.path);
    ASSERT_TRUE(r.exited);
    // A damaged input still gives a complete document on standard output; the failure shows in the
    // status and on standard error as well.
    EXPECT_EQ(r.exit_code, e.converter.status);
    EXPECT_EQ(r.err, kit::prefixed(c.input, e.converter.err));
    const std::optional<json::value> doc = parse_document(r.out);
    ASSERT_TRUE(doc);
    ASSERT_EQ((*doc)["inputs"].items.size(), 1u);
    expect_input((*doc)["inputs"][0], e);
    // Nothing is written beside the input.
    EXPECT_EQ(cli::list_files(dir.path).size(), 1 + cli::list_files(dir.path / "converted").size());
}

// The text form: its header, count and change lines; the failure on
// standard error in the converter's words.
TEST_P(list_cases_test, text_shows_the_counts_and_the_converters_changes_and_failure)
{
    const list_case& c = GetParam();
    cli::temp_dir dir;
    const expectation e = prepare(dir, c);
    const cli::run_result r = kit::run_kit({"list", c.input}, dir.path);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, e.converter.status);
    EXPECT_EQ(r.err, kit::prefixed(c.input, e.converter.err));

    std::vector<std::string> lines;
    // The "shown with" lines are kept apart because their number varies. Left among the others
    // they would shift the texture set line, which is looked up by position below.
    std::vector<std::string> shown;
    // When the last line has no line end, `end` is npos, substr() stops at the end of the text and
    // the loop finishes.
    for (size_t at = 0; at < r.out.size();) {
        const size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        (line.rfind("    shown with ", 0) == 0 ? shown : lines).push_back(line);
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    if (c.failure_kind.empty()) {
        std::vector<std::string> expected_shown;
        // Palettes come in ascending order, and those no image shows have no entry and so no line.
        for (const auto& [palette, textures] : expected_uses(e))
            expected_shown.push_back(uses_line(textures));
        EXPECT_EQ(shown, expected_shown);
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.input + ": version " + std::to_string(c.container.version) +
                            (c.input == "title.bin" ? " (assumed: the name ends in neither .gfo2 nor .gfo3)" : ""));
    const size_t p = c.container.palettes.size();
    const size_t t = c.container.textures.size();
    EXPECT_EQ(lines[1], "  " + std::to_string(p) + " palette" + (p == 1 ? "" : "s") + ", " + std::to_string(t) +
                            " texture" + (t == 1 ? "" : "s"));
    const int32_t sets = stored_set_count(c.container);
    // One line for each palette and each texture follows the two header lines. With 3 palettes and
    // 3 textures the set count is at index 8.
    EXPECT_EQ(lines[2 + p + t], "  " + std::to_string(sets) + " texture set" + (sets == 1 ? "" : "s"));

    std::vector<std::string> change_lines;
    for (const std::string& line : lines)
        if (line.rfind("    frame ", 0) == 0)
            change_lines.push_back(line);
    std::vector<std::string> expected;
    for (const kit::converter_change& ch : e.converter.changes) {
        // A change without an image is one of two things: no texture has been set yet, given as
        // -1, or the run fails at this change. Palette 2 without a texture at frame 0 reads "
        // frame 0: palette 2, texture -1: no image".
        const std::string what = !ch.image.empty() ? ch.image : ch.texture == -1 ? "no image" : "fails";
        expected.push_back("    frame " + std::to_string(ch.frame) + ": palette " + std::to_string(ch.palette) +
                           ", texture " + std::to_string(ch.texture) + ": " + what);
    }
    EXPECT_EQ(change_lines, expected);
    const int images = e.converter.images;
    // The last line counts the images made before any failure, for example "  1 image, then the
    // input fails".
    EXPECT_EQ(lines.back(), "  " + std::to_string(images) + " image" + (images == 1 ? "" : "s") +
                                (c.failure_kind.empty() ? "" : ", then the input fails"));
}

// The case names become part of the test names, so they have to be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(list, list_cases_test, testing::ValuesIn(list_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every input in one document, in the order given; the missing one is
// listed with its failure and the others go on.
TEST(list, one_document_lists_every_input_in_order)
{
    // Each expectation points into this vector, so it has to stay unchanged until the last
    // comparison.
    const std::vector<list_case> cases = list_cases();
    cli::temp_dir dir;
    std::vector<expectation> expected;
    std::vector<std::string> args{"list", "--json"};
    std::string err;
    // Has to be a reference: prepare() keeps the address of `c`, and a copy would be gone after
    // each round.
    for (const list_case& c : cases) {
        expected.push_back(prepare(dir, c));
        args.push_back(c.input);
        err += kit::prefixed(c.input, expected.back().converter.err);
    }
    args.push_back("absent.gfo3");
    // The converter's two lines for a file it cannot open, each with the kit's prefix. They come
    // last because the missing input is the last argument.
    err += "mirabon-kit: absent.gfo3: error opening absent.gfo3\nmirabon-kit: absent.gfo3: failed.\n";
    const cli::run_result r = kit::run_kit(args, dir.path);
    // One failing input is enough for status 1, although the good ones are listed in full.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
    const std::optional<json::value> doc = parse_document(r.out);
    ASSERT_TRUE(doc);
    const json::value& inputs = (*doc)["inputs"];
    ASSERT_EQ(inputs.items.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_input(inputs[i], expected[i]);
    }
    const json::value& absent = inputs[cases.size()];
    EXPECT_EQ(absent["path"].text, "absent.gfo3");
    // Null rather than 0, as nothing was read that could give a count.
    EXPECT_TRUE(absent["palette_count"].is_null());
    EXPECT_TRUE(absent["set_count"].is_null());
    EXPECT_TRUE(absent["sets"].items.empty());
    EXPECT_EQ(absent["failure"]["kind"].text, "cannot_open");
    EXPECT_EQ(absent["failure"]["message"].text, "error opening absent.gfo3\nfailed.\n");
}

// The bundled example, as the README describes it.
TEST(list, the_example_container_as_the_converter_reads_it)
{
    cli::temp_dir dir;
    fs::copy_file(fs::path(MIRABON_SOURCE_DIR) / "examples/demo.gfo3", dir.path / "demo.gfo3");
    fs::create_directory(dir.path / "converted");
    fs::copy_file(dir.path / "demo.gfo3", dir.path / "converted/demo.gfo3");
    const kit::converter_run converter = kit::run_converter(dir.path / "converted", "demo.gfo3");
    // The converter is checked first, so that a broken example or converter is not mistaken for a
    // fault in the listing.
    ASSERT_EQ(converter.status, 0);
    ASSERT_EQ(converter.images, 13);

    const cli::run_result r = kit::run_kit({"list", "--json", "demo.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::optional<json::value> doc = parse_document(r.out);
    ASSERT_TRUE(doc);
    const json::value& in = (*doc)["inputs"][0];
    EXPECT_EQ(in["palette_count"].integer, 7);
    EXPECT_EQ(in["texture_count"].integer, 8);
    EXPECT_EQ(in["set_count"].integer, 3);
    EXPECT_EQ(in["images"].integer, 13);
    EXPECT_TRUE(in["failure"].is_null());
    // The three texel formats, as the README lists the example's textures.
    const std::vector<std::tuple<int, int, int, int, std::string>> textures{
        {64, 64, 1, 8, "indexed"}, {100, 50, 1, 8, "indexed"}, {20, 28, 2, 4, "indexed"},
        {20, 28, 2, 4, "indexed"}, {20, 28, 2, 4, "indexed"},  {20, 28, 2, 4, "indexed"},
        {48, 36, 4, 4, "intensity"}, {48, 36, 4, 4, "intensity"}};
    ASSERT_EQ(in["textures"].items.size(), textures.size());
    for (size_t i = 0; i < textures.size(); ++i) {
        const json::value& t = in["textures"][i];
        // Width, height, format code, bits per texel and colour, in the order of the tuples above.
        const auto& [w, h, code, bpp, colour] = textures[i];
        EXPECT_EQ(t["width"].integer, w) << i;
        EXPECT_EQ(t["height"].integer, h) << i;
        EXPECT_EQ(t["format_code"].integer, code) << i;
        EXPECT_EQ(t["bits_per_texel"].integer, bpp) << i;
        EXPECT_EQ(t["colour"].text, colour) << i;
        // The compressed size depends on how the example was packed, so only its presence is
        // checked.
        EXPECT_GT(t["stored_size"].integer, 0) << i;
    }
    EXPECT_EQ(in["palettes"][5]["entries"].integer, 16);
    std::vector<kit::converter_change> changes;
    for (const json::value& s : in["sets"].items)
        for (const json::value& ch : s["changes"].items)
            changes.push_back({int(s["index"].integer), int(ch["frame"].integer), int(ch["palette"].integer),
                               int(ch["texture"].integer), ch["image"].text});
    EXPECT_EQ(changes, converter.changes);

    const cli::run_result text = kit::run_kit({"list", "demo.gfo3"}, dir.path);
    EXPECT_EQ(text.exit_code, 0);
    // The search text stops before the stored size for the same reason, and its leading line end
    // ties the match to the start of a line.
    EXPECT_NE(text.out.find("\n  texture 1: 100x50 8 bpp indexed (format 1), stored "), std::string::npos);
    // Keys are written as frame:value, and the last frame, 18, is that of the last texture key.
    // The image name joins the input's name, the set in two digits and the frame in three.
    EXPECT_NE(text.out.find("\n  set 2: frames 0 to 18\n    palette keys (1): 0:4\n"
                            "    texture keys (4): 0:1 10:6 14:7 18:6\n"
                            "    frame 0: palette 4, texture 1: demo.gfo3_02_000.png\n"),
              std::string::npos);
    EXPECT_TRUE(text.out.ends_with("\n  13 images\n"));
}

// One command line with its status and outcome. An empty `what` stands for success, with help or
// the version on standard output and nothing on standard error.
struct usage_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string what;  // a usage error's first line; empty: the help on standard output
};

void PrintTo(const usage_case& c, std::ostream* os)
{
    *os << c.name;
}

class kit_usage : public testing::TestWithParam<usage_case> {};

TEST_P(kit_usage, help_and_version_on_standard_output_bad_usage_on_standard_error_with_2)
{
    const usage_case& c = GetParam();
    // Stays empty: the a.gfo3 some cases name does not exist, so a command that opened its input
    // before checking its usage would give a different message.
    cli::temp_dir dir;
    const cli::run_result r = kit::run_kit(c.args, dir.path);
    EXPECT_EQ(r.exit_code, c.status);
    const std::string usage_start = "usage: mirabon-kit list [--json] [--set N]... INPUT...\n";
    if (!c.what.empty()) {
        // A usage error leaves standard output empty, so a script reading the listing never gets
        // help text in its place.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kit::usage_error(c.what));
    } else if (c.args == std::vector<std::string>{"--version"}) {
        EXPECT_EQ(r.out, "mirabon-kit " MIRABON_VERSION "\nThe converter's banner reads \"mirabon 0.1\": the version "
                         "of its command line, unchanged since 0.1.\n");
        EXPECT_EQ(r.err, "");
    } else {
        // Only the start of the help and its entry for list are fixed here; the rest can be
        // reworded without touching this test.
        EXPECT_TRUE(r.out.starts_with(usage_start)) << r.out;
        EXPECT_NE(r.out.find("\n  list "), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(cli::list_files(dir.path).empty());
}

// 2147483648 is one more than the largest signed 32-bit number, and it comes after the input, so
// options are read there too. The lone "--" ends the options without itself counting as an input.
INSTANTIATE_TEST_SUITE_P(
    command_line, kit_usage,
    testing::Values(usage_case{"help", {"--help"}, 0, ""}, usage_case{"help_after_a_command", {"list", "--help"}, 0, ""},
                    usage_case{"version", {"--version"}, 0, ""},
                    usage_case{"no_command", {}, 2, "no command given (list, extract, animate or pack)"},
                    usage_case{"unknown_command", {"lsit", "a.gfo3"}, 2,
                               "unknown command 'lsit' (list, extract, animate or pack)"},
                    usage_case{"list_without_input", {"list"}, 2, "list: no input given"},
                    usage_case{"list_without_input_after_the_end_of_options", {"list", "--json", "--"}, 2,
                               "list: no input given"},
                    usage_case{"list_with_unknown_option", {"list", "--jsn", "a.gfo3"}, 2,
                               "list: unknown option '--jsn'"},
                    usage_case{"list_with_a_set_beyond_the_largest", {"list", "a.gfo3", "--set", "2147483648"}, 2,
                               "--set: 2147483648 is not between 0 and 2147483647"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A file name need not be UTF-8; the document must stay JSON all the same.
TEST(list, a_name_that_is_not_utf8_still_gives_valid_json)
{
    cli::temp_dir dir;
    // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte character that the space after it does
    // not complete.
    const std::string name = "bad\xff\xc3 name.gfo3";
    ASSERT_FALSE(cli::write_file(dir.path, name, gfof::build(list_cases()[0].container)).empty());
    const cli::run_result r = kit::run_kit({"list", "--json", name}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    const std::optional<json::value> doc = parse_document(r.out);
    ASSERT_TRUE(doc);
    const json::value& in = (*doc)["inputs"][0];
    // Each of the two bad bytes becomes one U+FFFD, which is EF BF BD in UTF-8. The file itself is
    // still opened by its real bytes, as the status of 0 shows.
    EXPECT_EQ(in["path"].text, "bad\xef\xbf\xbd\xef\xbf\xbd name.gfo3");
    // Image names are built from the input's name and need the same replacement.
    EXPECT_EQ(in["sets"][0]["changes"][0]["image"].text, "bad\xef\xbf\xbd\xef\xbf\xbd name.gfo3_00_000.png");
}

}  // namespace

namespace {

// A MIRABON_JOBS that is no count stops every command with status 2 before
// it reads an input, list too though it starts no thread: the variable is
// the kit's, and a script that sets it wrongly hears so from the first
// command it runs.
TEST(list, a_bad_thread_count_in_the_environment_stops_every_command_with_2)
{
    cli::temp_dir dir;
    gfof::container c;
    c.version = 3;
    // A small valid container, so that nothing but the variable can account for status 2.
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(16, gfof::colour_555(1, 2, 3))));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed4, gfof::fill_grid(8, 8, [](uint32_t, uint32_t) { return 1; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    ASSERT_FALSE(cli::write_file(dir.path, "a.gfo3", gfof::build(c)).empty());
    // Every command gets arguments it would otherwise accept, pack with its output name too, so
    // the message cannot be a usage error.
    const std::vector<std::vector<std::string>> commands{
        {"list", "a.gfo3"}, {"list", "--json", "a.gfo3"}, {"extract", "a.gfo3"}, {"animate", "a.gfo3"},
        {"pack", "a.gfo3", "b.gfo3"}};
    // Not a number, one below the range, one above it, and empty. A variable set to an empty
    // string is refused like the others, not treated as unset.
    for (const std::string value : {"lots", "0", "257", ""}) {
        for (const auto& command : commands) {
            SCOPED_TRACE(command[0] + " with MIRABON_JOBS=" + value);
            // Going through env sets the variable for that one run only, and the environment of
            // the test process, which other tests share, stays as it is.
            std::vector<std::string> argv{"env", "MIRABON_JOBS=" + value, MIRABON_KIT_BINARY};
            argv.insert(argv.end(), command.begin(), command.end());
            const cli::run_result r = cli::run_program("/usr/bin/env", argv, dir.path);
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "mirabon-kit: MIRABON_JOBS must be a whole number from 1 to 256, not \"" + value + "\"\n");
        }
    }
    // Checked once after all the runs: extract, animate and pack would have left files here had
    // one of them gone ahead.
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"a.gfo3"});
}

}  // namespace
