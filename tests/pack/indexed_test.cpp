// Pack from indexed PNGs and palette edits, as the kit takes them: the
// library's own indexed PNGs put back unchanged give a copy, index edits
// in them change exactly those texels, palette files and recolours in the
// images change exactly those words, and two packs into one output never
// both write it.
#include <gtest/gtest.h>
#include <mirabon.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pack/pack_support.h"
#include "palette_file/palette_file.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/random_containers.h"
#include "support/png_builder.h"

namespace {

namespace fs = std::filesystem;
using gfof::bytes;

using random_containers::random_numbers;

// Every texel format, each texture under two palettes; the palettes repeat
// colours and hold fully transparent entries.
gfof::container random_container(random_numbers& r, int version)
{
    gfof::container c;
    c.version = version;
    // Version 3 gets palettes 0 and 1 with 256 entries and palettes 2 and 3 with 16, the small
    // pair for the 4-bit indexed texture. Version 2 gets just the two large ones.
    for (int p = 0; p < (version == 3 ? 4 : 2); ++p) {
        std::vector<uint16_t> e;
        for (int i = 0; i < (p < 2 ? 256 : 16); ++i)
            e.push_back(uint16_t(r.next()));
        // Entries 0 and 1 hold the same word in each palette, so a repeated colour is certain and
        // not left to chance.
        e[1] = e[0];
        c.palettes.push_back(gfof::make_palette(e));
    }
    const uint32_t formats[] = {gfof::format_indexed8, gfof::format_indexed4, gfof::format_intensity4};
    for (uint16_t t = 0; t < 3; ++t) {
        const uint32_t format = version == 2 ? gfof::format_indexed8 : formats[t];
        // Texel values are drawn below this bound so that each fits its format: 0 to 255 at 8
        // bits, 0 to 15 at 4 bits.
        const unsigned top = gfof::bits_per_texel(format) == 8 ? 256 : 16;
        c.textures.push_back(gfof::make_texture(
            format, gfof::fill_grid(3 + r.below(30), 2 + r.below(20), [&](uint32_t, uint32_t) { return r.below(top); })));
        // Set t shows texture t throughout, from frame 0 under palette first and from frame 2
        // under the next one, so a set gives two images of one texture. In version 3 the
        // format_indexed4 texture, t = 1, takes palettes 2 and 3; the other two take 0 and 1. The
        // tests rely on set and texture numbers being equal.
        const uint16_t first = version == 3 && format == gfof::format_indexed4 ? 2 : 0;
        c.sets.push_back(gfof::make_set({{0, first}, {2, uint16_t(first + 1)}}, {{0, t}}));
    }
    return c;
}

// Names one image in two ways: change is its position in the library's list for the set, which the
// library calls take, and frame is the number that goes into the file name. They differ: the
// second image of a set from random_container has change 1 but frame 2.
struct image_at {
    int set;
    size_t change;
    int frame;
};

// Lists the images of sets 0 to sets - 1 in order, by asking for each set's changes twice: first
// without a buffer for the count alone, then into a vector of that size.
std::vector<image_at> images_of(mirabon_container* h, int sets)
{
    std::vector<image_at> out;
    for (int set = 0; set < sets; ++set) {
        size_t count = 0;
        mirabon_get_changes(h, set, nullptr, 0, &count);
        std::vector<mirabon_change> changes(count);
        mirabon_get_changes(h, set, changes.data(), count, &count);
        for (size_t i = 0; i < count; ++i)
            if (changes[i].texture != -1)
                out.push_back({set, i, changes[i].frame});
    }
    return out;
}

// The container with the library's indexed PNG of each image beside it.
struct laid_out {
    cli::temp_dir dir;
    fs::path input;
    std::vector<image_at> images;
};

fs::path image_path(const fs::path& input, const image_at& at)
{
    return pack_support::image_name(input.string(), {at.set, at.frame});
}

// Fills l in place and returns nothing, as gtest's ASSERT macros need a void function. A failed
// one leaves only this function: the calling test runs on with what was laid out so far.
void lay_out(laid_out& l, const std::string& name, const bytes& data, int version)
{
    l.input = cli::write_file(l.dir.path, name, data);
    mirabon_container* h = mirabon_create();
    ASSERT_EQ(mirabon_open_memory(h, data.data(), data.size(), version), MIRABON_OK);
    // Three sets, the number random_container makes for either version.
    l.images = images_of(h, 3);
    for (const image_at& at : l.images) {
        unsigned char* png = nullptr;
        size_t size = 0;
        ASSERT_EQ(mirabon_encode_indexed_png(h, at.set, at.change, &png, &size), MIRABON_OK) << mirabon_last_message(h);
        cli::write_file(l.dir.path, image_path(l.input, at).filename().string(), bytes(png, png + size));
        mirabon_free(png);
    }
    mirabon_destroy(h);
}

// Runs a pack of l's input with the images beside it. By default no palette folder is given and
// recolours inside the images are not taken as palette edits.
pack_support::outcome pack_it(const laid_out& l, const fs::path& output, const char* palettes_dir = nullptr,
                              bool from_images = false)
{
    // Named strings, not temporaries, so that they live until run has returned, whatever the
    // request keeps of them.
    const std::string in = l.input.string();
    const std::string out = output.string();
    pack_request request = pack_support::request_for(in, out);
    request.palettes_dir = palettes_dir;
    request.palettes_from_images = from_images;
    return pack_support::run(request);
}

// The library's words of what an image shows.
bytes indices_of(const bytes& data, int version, const image_at& at, size_t pixels)
{
    mirabon_container* h = mirabon_create();
    EXPECT_EQ(mirabon_open_memory(h, data.data(), data.size(), version), MIRABON_OK);
    // One byte for each pixel, also for 4-bit textures, so pixels must be the image's width times
    // its height. The checks here are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    bytes out(pixels);
    EXPECT_EQ(mirabon_render_indices(h, at.set, at.change, out.data(), out.size()), MIRABON_OK) << mirabon_last_message(h);
    mirabon_destroy(h);
    return out;
}

TEST(indexed_pack, unchanged_gives_a_copy_and_index_edits_change_exactly_those_texels)
{
    random_numbers r{41};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Even rounds use version 2 and odd ones version 3, six of each.
        const int version = 2 + round % 2;
        const gfof::container c = random_container(r, version);
        const bytes data = gfof::build(c);
        laid_out l;
        lay_out(l, version == 2 ? "i.gfo2" : "i.gfo3", data, version);
        const fs::path copy = l.dir.path / (version == 2 ? "copy.gfo2" : "copy.gfo3");
        const pack_support::outcome same = pack_it(l, copy);
        ASSERT_EQ(same.status, 0) << same.err;
        EXPECT_EQ(same.out, copy.string() + ": no image changed, a copy of " + l.input.string() + "\n");
        EXPECT_EQ(cli::read_file(copy), data);

        // One image of a texture with new indices: its PLTE is the palette
        // in force, so they are taken as they stand, repeats and all.
        const image_at at = l.images[r.below(unsigned(l.images.size()))];
        const cli::decoded_png shown = cli::read_png(image_path(l.input, at));
        ASSERT_TRUE(shown.ok);
        const size_t pixels = size_t(shown.width) * shown.height;
        bytes indices = indices_of(data, version, at, pixels);
        // The set number serves as texture number here, as set t shows texture t.
        const unsigned top = c.textures[size_t(at.set)].format == gfof::format_indexed8 || version == 2 ? 256 : 16;
        // One to six writes at random places. A write may hit the same pixel twice or store the
        // value already there, so the later check compares the whole image, not a count of
        // changes.
        for (int n = 1 + int(r.below(6)); n > 0; --n)
            indices[r.below(unsigned(pixels))] = uint8_t(r.below(top));
        mirabon_container* h = mirabon_create();
        ASSERT_EQ(mirabon_open_memory(h, data.data(), data.size(), version), MIRABON_OK);
        png_builder::indexed_png png{shown.width, shown.height, top == 256 ? 8u : 4u, {}, indices, {}, false};
        unsigned char rgba[256][4];
        size_t entries = 0;
        // Leaves entries at 0 for a texture shown without a palette; the loop below then builds a
        // grey ramp instead, from value 0 as grey 0 to value 15 as grey 240.
        ASSERT_EQ(mirabon_get_palette_rgba(h, at.set, at.change, &rgba[0][0], sizeof rgba, &entries), MIRABON_OK);
        for (unsigned v = 0; v < top; ++v)
            png.palette.push_back(entries != 0 ? png_builder::colour{rgba[v][0], rgba[v][1], rgba[v][2], rgba[v][3]}
                                               : png_builder::colour{uint8_t(v << 4), uint8_t(v << 4), uint8_t(v << 4), 255});
        mirabon_destroy(h);
        // Replaces the library's PNG of this image only. The set's other image still shows the old
        // texels.
        cli::write_file(l.dir.path, image_path(l.input, at).filename().string(), png_builder::encode(png));
        const fs::path edited = l.dir.path / (version == 2 ? "edited.gfo2" : "edited.gfo3");
        const pack_support::outcome o = pack_it(l, edited);
        ASSERT_EQ(o.status, 0) << o.err;
        const auto packed = cli::read_file(edited);
        ASSERT_TRUE(packed.has_value());
        // Compares indices, not colours: a texel changed from entry 0 to entry 1 looks the same,
        // as the two share a colour, yet must come back as 1.
        EXPECT_EQ(indices_of(*packed, version, at, pixels), indices);
        // The other image of the edited set is skipped because it shows the same texture, so its
        // indices change with the edit.
        for (const image_at& other : l.images) {
            if (other.set != at.set) {
                const cli::decoded_png before = cli::read_png(image_path(l.input, other));
                EXPECT_EQ(indices_of(*packed, version, other, size_t(before.width) * before.height),
                          indices_of(data, version, other, size_t(before.width) * before.height));
            }
        }
    }
}

// The palette words a container stores for palette p.
std::vector<uint16_t> words_of(const bytes& data, int version, const gfof::container& c, int p)
{
    // The offsets come from c, not from data, so they hold for a packed file only while the pack
    // has left the palettes where they were.
    const gfof::layout laid = gfof::lay_out(c);
    // In version 3 the entries start 4 bytes into the palette's record, in version 2 at once.
    // Entry 5 of a version 3 palette is thus read 14 bytes after the record's start.
    const size_t at = laid.palettes[size_t(p)] + (version == 3 ? 4 : 0);
    std::vector<uint16_t> words;
    for (size_t e = 0; e < c.palettes[size_t(p)].entries.size(); ++e)
        words.push_back(gfof::get_u16be(data, at + 2 * e));
    return words;
}

TEST(indexed_pack, palette_files_change_exactly_their_words)
{
    random_numbers r{43};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int version = 2 + round % 2;
        const gfof::container c = random_container(r, version);
        const bytes data = gfof::build(c);
        laid_out l;
        lay_out(l, version == 2 ? "p.gfo2" : "p.gfo3", data, version);
        const int palette = int(r.below(2));
        std::vector<uint16_t> words = c.palettes[size_t(palette)].entries;
        // Rounds 0 and 1 edit the hex file, 2 and 3 the GIMP one, and so on; with the version
        // alternating, each pairing of format and version comes up twice in eight rounds.
        const palette_format format = round % 4 < 2 ? palette_format::hex : palette_format::gimp;
        // A .gpl holds no alpha, so each entry keeps its own: one opaque
        // entry made another opaque colour.
        size_t entry = r.below(unsigned(words.size()));
        while (format == palette_format::gimp && (words[entry] & 0x8000) == 0)
            entry = (entry + 1) % words.size();
        words[entry] = uint16_t(0x8000 | r.next());
        bytes rgba;
        for (uint16_t w : words) {
            const gfof::rgba colour = gfof::decode_colour(w);
            rgba.insert(rgba.end(), {colour.r, colour.g, colour.b, colour.a});
        }
        // Both files, as extract writes them: the other one unedited.
        bytes was;
        for (uint16_t w : c.palettes[size_t(palette)].entries) {
            const gfof::rgba colour = gfof::decode_colour(w);
            was.insert(was.end(), {colour.r, colour.g, colour.b, colour.a});
        }
        const fs::path folder = l.dir.path / "palettes";
        fs::create_directory(folder);
        auto write_palette = [&](palette_format as, const bytes& colours) {
            char* text = nullptr;
            size_t size = 0;
            ASSERT_TRUE(write_palette_file(as, "p", colours.data(), words.size(), &text, &size));
            char name[256];
            palette_file_name(l.input.filename().c_str(), palette, as, name, sizeof name);
            cli::write_file(folder, name, bytes(text, text + size));
            // The text is released with std::free, unlike the library's PNGs, which go back
            // through mirabon_free.
            std::free(text);
        };
        write_palette(format, rgba);
        write_palette(format == palette_format::hex ? palette_format::gimp : palette_format::hex, was);
        const fs::path out = l.dir.path / (version == 2 ? "o.gfo2" : "o.gfo3");
        const pack_support::outcome o = pack_it(l, out, folder.c_str());
        ASSERT_EQ(o.status, 0) << o.err;
        const auto packed = cli::read_file(out);
        ASSERT_TRUE(packed.has_value());
        // An equal size is asserted first because words_of reads at the original container's
        // offsets.
        ASSERT_EQ(packed->size(), data.size()) << "in place: " << o.out;
        EXPECT_EQ(words_of(*packed, version, c, palette), words);
        for (int p = 0; p < int(c.palettes.size()); ++p) {
            if (p != palette) {
                EXPECT_EQ(words_of(*packed, version, c, p), c.palettes[size_t(p)].entries);
            }
        }
        // The random word can equal the old one. Then no palette line may be printed, and the case
        // of two edited files below does not arise.
        const bool changed = words[entry] != c.palettes[size_t(palette)].entries[entry];
        EXPECT_EQ(o.out.find("palette " + std::to_string(palette) + ": 1 entry changed, in place\n") == 0, changed)
            << o.out;
        if (!changed)
            continue;
        // Both edited, to other colours: which is meant cannot be told.
        bytes other = rgba;
        other[4 * entry] ^= 0x80;
        write_palette(format == palette_format::hex ? palette_format::gimp : palette_format::hex, other);
        // An output that exists already would be refused for that reason, hiding the message
        // checked here.
        fs::remove(out);
        const pack_support::outcome both = pack_it(l, out, folder.c_str());
        EXPECT_EQ(both.status, 1);
        EXPECT_NE(both.err.find("and both differ from it; keep the one you edited"), std::string::npos) << both.err;
    }
}

// A recolour in an editor's colormap dialog: the PLTE's colours are the
// palette's, when asked; two images of one palette that disagree are
// refused with both named.
TEST(indexed_pack, recolours_in_the_images_are_palette_edits_when_asked)
{
    random_numbers r{47};
    const gfof::container c = random_container(r, 2);
    const bytes data = gfof::build(c);
    laid_out l;
    lay_out(l, "q.gfo2", data, 2);
    // Palette 0 is shown by the first image of every set.
    std::vector<uint16_t> words = c.palettes[0].entries;
    // An opaque entry, so that the PLTE alone gives its new colour.
    size_t e = 2;
    while ((words[e] & 0x8000) == 0)
        ++e;
    words[e] = 0x8000 | 0x1234;
    std::vector<fs::path> under_0;
    for (const image_at& at : l.images) {
        // A set's second image is under palette 1, so it keeps its colours.
        if (at.change != 0)
            continue;
        const fs::path path = image_path(l.input, at);
        bytes png = *cli::read_file(path);
        const size_t plte = png_builder::find_chunk(png, "PLTE");
        const gfof::rgba colour = gfof::decode_colour(words[e]);
        // A PNG chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. The 256
        // colours of 3 bytes make 768 bytes of data, starting at plte + 8, and 780 in all. The
        // chunk is built anew so that its CRC fits the new colours.
        bytes body(png.begin() + long(plte) + 8, png.begin() + long(plte) + 8 + 768);
        body[3 * e] = colour.r;
        body[3 * e + 1] = colour.g;
        body[3 * e + 2] = colour.b;
        const bytes replaced = png_builder::chunk("PLTE", body);
        png.erase(png.begin() + long(plte), png.begin() + long(plte) + 12 + 768);
        png.insert(png.begin() + long(plte), replaced.begin(), replaced.end());
        cli::write_file(l.dir.path, path.filename().string(), png);
        under_0.push_back(path);
    }
    ASSERT_EQ(under_0.size(), 3u);
    const fs::path out = l.dir.path / "o.gfo2";
    // Not asked: the recolour is no colour of the palette.
    EXPECT_EQ(pack_it(l, out).status, 1);
    // Goes to the same output without asking to replace it, so it also shows that the refused pack
    // left no file there.
    const pack_support::outcome o = pack_it(l, out, nullptr, true);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(words_of(*cli::read_file(out), 2, c, 0), words);
    fs::remove(out);
    // One image says otherwise.
    bytes png = *cli::read_file(under_0[2]);
    const size_t plte = png_builder::find_chunk(png, "PLTE");
    // Flips the top bit of entry e's green in the third image alone; the other two still agree
    // with each other.
    png[plte + 8 + 3 * e + 1] ^= 0x80;
    const bytes fixed = png_builder::chunk("PLTE", bytes(png.begin() + long(plte) + 8, png.begin() + long(plte) + 8 + 768));
    // The rebuilt chunk has the same 780 bytes, so it can be copied over the old one without
    // moving what follows.
    std::copy(fixed.begin(), fixed.end(), png.begin() + long(plte));
    cli::write_file(l.dir.path, under_0[2].filename().string(), png);
    const pack_support::outcome refused = pack_it(l, out, nullptr, true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "mirabon-kit: " + under_0[2].string() + ": gives palette 0 other colours than " +
                               under_0[0].string() + " (entry " + std::to_string(e) + " first)\n");
    EXPECT_FALSE(fs::exists(out));
}

// Two packs into one output at once: one writes it, the other is told it
// exists, never both.
TEST(indexed_pack, two_packs_into_one_output_never_both_write_it)
{
    random_numbers r{53};
    const gfof::container c = random_container(r, 3);
    const bytes data = gfof::build(c);
    laid_out l;
    lay_out(l, "w.gfo3", data, 3);
    for (int round = 0; round < 20; ++round) {
        // A new name each round, so that neither pack meets a file left by an earlier round.
        const fs::path out = l.dir.path / ("out" + std::to_string(round) + ".gfo3");
        pack_support::outcome a;
        pack_support::outcome b;
        std::thread first([&] { a = pack_it(l, out); });
        std::thread second([&] { b = pack_it(l, out); });
        // Both threads write their outcome through a reference, so a and b may be read only after
        // both joins.
        first.join();
        second.join();
        // The sum must be exactly 1: two successes fail the test, and so do two refusals.
        EXPECT_EQ((a.status == 0 ? 1 : 0) + (b.status == 0 ? 1 : 0), 1) << a.err << b.err;
        const std::string loser = a.status == 0 ? b.err : a.err;
        EXPECT_EQ(loser, "mirabon-kit: " + out.string() + ": exists already (--force replaces it)\n");
        // No image was edited, so whichever pack wins must leave a full copy of the input.
        EXPECT_EQ(cli::read_file(out), data);
    }
}

}  // namespace
