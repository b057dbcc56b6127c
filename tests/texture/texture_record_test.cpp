// The texture record, its GFCP wrapper and the palette record, seen from the
// command line: every case is one small container around one texture, and
// the whole run is checked (both streams, the status, the files left and,
// when an image is written, every pixel of it).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/gfof_writer.h"
#include "texture_fixtures.h"

namespace {

using namespace texture_fixtures;

// Stderr for a texture turned down by a check: header, size, palette or offset. The next string
// closes the stderr of a run whose stream did not expand as announced. Which of the two a case
// expects therefore also says how far the conversion got.
const std::string texture_failure = "failed processing texture\n";
const std::string expansion_failure = "decompression did not go as expected\n";
// Expected even when the texture is then refused, because the frame line is printed before the
// texture is processed. A refusal therefore leaves this line on stdout with no image line after
// it.
const std::string frame_0 = "0: frame 0: palette 0, texture 0\n";
const std::string frame_0_no_palette = "0: frame 0: palette -1, texture 0\n";

std::string input_name(int version)
{
    return version == 2 ? "t.gfo2" : "t.gfo3";
}

// The text keeps a space after "bpp" whether or not "indexed" follows, so a line for an intensity
// image ends in a space before the newline. For example, "t.gfo3_00_000.png: 8x8 4 bpp ". Trimming
// it would break the exact comparison of stdout.
std::string image_line(int version, unsigned width, unsigned height, unsigned bpp, bool indexed)
{
    return input_name(version) + "_00_000.png: " + std::to_string(width) + "x" + std::to_string(height) + " " +
           std::to_string(bpp) + " bpp " + (indexed ? "indexed" : "") + "\n";
}

// What a case's `make` hands to the test: the bytes to write as input and, for a conversion that
// should succeed, the picture to expect.
struct record_input {
    gfof::bytes file;
    gfof::bytes rgba;  // expected pixels of the image; empty: not checked
};

// One row of the table. The container is built by `make` inside the test body, so the table itself
// holds only a recipe and the expected results.
struct record_case {
    const char* name;
    int version;
    std::function<record_input()> make;
    int exit_code;
    std::string out;  // after the count lines
    // Compared whole, so a single unexpected warning fails the case even when the image is right.
    std::string err;
    // Whether the PNG file exists after the run, which is separate from success. True with a
    // nonzero `exit_code` means the file was created and must be empty.
    bool image_left;
};

// gtest's failure lines name the case as ctest does.
void PrintTo(const record_case& c, std::ostream* os)
{
    *os << c.name;
}

// Colours depend only on the index, so calling `palette_colours` again with the same count gives
// the expected colours. An unset `kind` leaves the choice to the writer; a set one is used to make
// a palette the converter refuses.
gfof::palette_record palette_of(size_t entries, std::optional<uint8_t> kind = {})
{
    gfof::palette_record p = gfof::make_palette(palette_colours(entries));
    p.kind = kind;
    return p;
}

// A file with one 8-bit indexed texture (8 x 4) and its 256-entry palette,
// after `change` has broken one thing in the description.
record_input indexed8(std::function<void(gfof::container&)> change = {})
{
    gfof::container c = one_texture(3, gfof::make_texture(gfof::format_indexed8, grid_8bit()), {palette_of(256)});
    // Calling an empty std::function throws, hence the test. The change has to come before
    // `build`, which turns the description into bytes.
    if (change)
        change(c);
    // No pixels are given here, so a case that should succeed has to go through `with_pixels`, or
    // its picture goes unchecked.
    return {gfof::build(c), {}};
}

// The 4-bit counterpart of `indexed8`: an 8 x 8 texture with a 16-entry palette.
record_input indexed4(std::function<void(gfof::container&)> change = {})
{
    gfof::container c = one_texture(3, gfof::make_texture(gfof::format_indexed4, grid_4bit()), {palette_of(16)});
    if (change)
        change(c);
    return {gfof::build(c), {}};
}

// The container carries a 16-entry palette although the expected pixels are worked out with no
// colours at all. A converter that applied the palette to intensity texels would produce a
// different picture. The expectation always describes the unchanged grid, so `change` should leave
// the texels and the format alone.
record_input intensity4(std::function<void(gfof::container&)> change = {})
{
    gfof::container c = one_texture(3, gfof::make_texture(gfof::format_intensity4, grid_4bit()), {palette_of(16)});
    if (change)
        change(c);
    return {gfof::build(c), gfof::expected_rgba(grid_4bit(), gfof::format_intensity4, {})};
}

// Adds the expected picture to a built input. `g` and `format` must describe the texture actually
// stored, and `palette_entries` must equal the count given to `palette_of`, since the colours are
// generated again instead of being read from the file.
record_input with_pixels(record_input in, const gfof::texel_grid& g, uint32_t format, size_t palette_entries)
{
    in.rgba = gfof::expected_rgba(g, format, palette_colours(palette_entries));
    return in;
}

// Both textures of a 4-bit record with a palette placed at the end of the file.
record_input indexed4_palette_at_end(const gfof::bytes& record)
{
    // The palette left in its usual place has kind 2, which is refused with a 4-bit texture. A
    // reader that ignored the patched directory entry would fail instead of converting.
    gfof::container c =
        one_texture(3, gfof::make_texture(gfof::format_indexed4, grid_4bit()), {palette_of(16, uint8_t(2))});
    return {with_palette_at_end(c, record), gfof::expected_rgba(grid_4bit(), gfof::format_indexed4, palette_colours(16))};
}

// Serves both versions. A version 2 palette has no header whose kind could be spoiled, so the
// decoy is recognised by its colours instead.
record_input indexed8_palette_at_end(int version, const gfof::bytes& record)
{
    // The decoy is all black and transparent: read from there, every pixel is wrong.
    gfof::container c = one_texture(version, gfof::make_texture(gfof::format_indexed8, grid_8bit()),
                                    {gfof::make_palette(std::vector<uint16_t>(256, 0))});
    return {with_palette_at_end(c, record), gfof::expected_rgba(grid_8bit(), gfof::format_indexed8, palette_colours(256))};
}

// Works on its own copy and needs at least one byte, as pop_back on an empty vector is undefined.
// Applied to a palette record placed last in the file, it leaves the final colour entry one byte
// short.
gfof::bytes without_last_byte(gfof::bytes b)
{
    b.pop_back();
    return b;
}

// The texture's directory entry pointed at `offset(file size)`.
record_input texture_at(std::function<uint32_t(uint32_t)> offset)
{
    // The container is laid out whole and only the directory entry is patched afterwards, so the
    // real record is still present and intact. The callback gets the final file size: returning it
    // leaves no bytes to read, and returning it minus 3 leaves three, too few for one 32-bit
    // field.
    gfof::layout l = gfof::lay_out(one_texture(3, gfof::make_texture(gfof::format_indexed8, grid_8bit()), {palette_of(256)}));
    gfof::patch_u32be(l.data, gfof::texture_slot_field(l, 0), offset(uint32_t(l.data.size())));
    return {l.data, {}};
}

std::vector<record_case> record_cases()
{
    // To add a row, leave the count lines and "Done!" out of the expected stdout, as the test adds
    // both. Names must be unique and use only letters, digits and underscores, because they become
    // test names.
    return {
        // Format codes.
        {"format_1_is_8bit_indexed", 3, [] { return with_pixels(indexed8(), grid_8bit(), gfof::format_indexed8, 256); },
         0, frame_0 + image_line(3, 8, 4, 8, true), "", true},
        {"format_2_is_4bit_indexed", 3, [] { return with_pixels(indexed4(), grid_4bit(), gfof::format_indexed4, 16); },
         0, frame_0 + image_line(3, 8, 8, 4, true), "", true},
        {"format_4_is_4bit_intensity", 3, [] { return intensity4(); }, 0, frame_0 + image_line(3, 8, 8, 4, false), "",
         true},
        {"format_0_refused", 3, [] { return indexed8([](auto& c) { c.textures[0].format = 0; }); }, 1, frame_0,
         texture_failure, false},
        {"format_3_refused", 3, [] { return indexed8([](auto& c) { c.textures[0].format = 3; }); }, 1, frame_0,
         texture_failure, false},
        {"format_8_refused", 3, [] { return indexed8([](auto& c) { c.textures[0].format = 8; }); }, 1, frame_0,
         texture_failure, false},

        // GFCP header.
        {"gfcp_wrong_tag_refused", 3, [] { return indexed8([](auto& c) { c.textures[0].gfcp_tag = "GFCQ"; }); }, 1,
         frame_0, texture_failure, false},
        {"gfcp_words_swapped_refused", 3,
         [] {
             // The accepted values are 1 and then 2. Swapping them catches a check that accepts
             // either value in either place, while the two cases after this one spoil a single
             // word each.
             return indexed8([](auto& c) {
                 c.textures[0].gfcp_word1 = 2;
                 c.textures[0].gfcp_word2 = 1;
             });
         },
         1, frame_0, texture_failure, false},
        {"gfcp_word_1_alone_wrong_refused", 3, [] { return indexed8([](auto& c) { c.textures[0].gfcp_word1 = 0; }); },
         1, frame_0, texture_failure, false},
        {"gfcp_word_2_alone_wrong_refused", 3, [] { return indexed8([](auto& c) { c.textures[0].gfcp_word2 = 1; }); },
         1, frame_0, texture_failure, false},
        {"payload_length_one_more_than_stored_refused", 3,
         [] {
             return indexed8([](auto& c) {
                 // The accepted length is 20 plus the compressed size. With this case and the next
                 // one missing by a byte on either side, the check has to be an exact match, not
                 // an upper or lower bound.
                 c.textures[0].payload_length = uint32_t(20 + c.textures[0].compressed.size() + 1);
             });
         },
         1, frame_0, texture_failure, false},
        {"payload_length_one_less_than_stored_refused", 3,
         [] {
             return indexed8([](auto& c) {
                 c.textures[0].payload_length = uint32_t(20 + c.textures[0].compressed.size() - 1);
             });
         },
         1, frame_0, texture_failure, false},
        // L = 20, S = 0, E = 0 passes every check here; the empty image is
        // then libpng's to refuse.
        {"empty_payload_accepted_and_zero_size_reaches_libpng", 3,
         [] { return indexed8([](auto& c) { c.textures[0] = gfof::make_texture_from_texels(0, 0, 1, {}); }); }, 1,
         frame_0 + image_line(3, 0, 0, 8, true),
         "PNG Warning: Image width is zero in IHDR\nPNG Warning: Image height is zero in IHDR\n"
         "PNG Error: Invalid IHDR data\nfailed while trying to generate PNG.\n",
         true},
        {"zero_width_needs_no_texels", 3,
         [] { return indexed8([](auto& c) { c.textures[0] = gfof::make_texture_from_texels(0, 4, 1, {}); }); }, 1,
         frame_0 + image_line(3, 0, 4, 8, true),
         "PNG Warning: Image width is zero in IHDR\nPNG Error: Invalid IHDR data\n"
         "failed while trying to generate PNG.\n",
         true},
        {"zero_height_needs_no_texels", 3,
         [] { return indexed8([](auto& c) { c.textures[0] = gfof::make_texture_from_texels(20, 0, 1, {}); }); }, 1,
         frame_0 + image_line(3, 20, 0, 8, true),
         "PNG Warning: Image height is zero in IHDR\nPNG Error: Invalid IHDR data\n"
         "failed while trying to generate PNG.\n",
         true},
        {"empty_payload_announcing_texels_is_a_mismatch", 3,
         [] {
             // A 0 x 0 image covers no tiles, so 4 announced bytes satisfy the size check. The
             // failure comes only after expansion, when the empty stream has produced 0 bytes.
             return indexed8([](auto& c) {
                 c.textures[0] = gfof::make_texture_from_texels(0, 0, 1, {});
                 c.textures[0].expanded_size = 4;
             });
         },
         1, frame_0, "0 != 4\n" + expansion_failure, false},

        // Expanded size against the tiles the image covers: 8 x 4 at 8 bits
        // is one tile of 32 bytes; 10 x 3 at 4 bits is 16 x 8 padded, 64 bytes.
        // The broken stream shows the refusal comes before the expansion.
        {"expanded_size_one_short_refused_before_expansion", 3,
         [] {
             // A lone 0x05 cannot be expanded. Had expansion run first, stderr would hold the
             // expansion message instead of the texture one.
             return indexed8([](auto& c) {
                 c.textures[0].compressed = {0x05};
                 c.textures[0].expanded_size = 31;
             });
         },
         1, frame_0, texture_failure, false},
        {"expanded_size_one_short_of_padded_tiles_refused", 3,
         [] {
             // Stores 63 texel bytes where the padded tiles need 64. The stream itself is sound,
             // so the tile coverage is what gets it refused.
             return indexed8([](auto& c) {
                 c.textures[0] = gfof::make_texture_from_texels(10, 3, gfof::format_intensity4, gfof::bytes(63, 0x5A));
             });
         },
         1, frame_0, texture_failure, false},
        {"expanded_size_exactly_the_padded_tiles", 3,
         [] {
             // Zero palette entries are passed because intensity pixels take no colours. The
             // container still has its 256-entry palette, which must have no effect.
             return with_pixels(indexed8([](auto& c) {
                                    c.textures[0] = gfof::make_texture(gfof::format_intensity4, grid_4bit(10, 3));
                                }),
                                grid_4bit(10, 3), gfof::format_intensity4, 0);
         },
         0, frame_0 + image_line(3, 10, 3, 4, false), "", true},
        {"expanded_size_beyond_the_tiles_accepted", 3,
         [] {
             // The one tile takes 32 bytes and five more follow, 37 in all. The picture must come
             // from the first 32 alone.
             gfof::bytes texels = gfof::tile_texels(grid_8bit(), 8);
             texels.insert(texels.end(), {1, 2, 3, 4, 5});
             return with_pixels(indexed8([&](auto& c) {
                                    c.textures[0] = gfof::make_texture_from_texels(8, 4, gfof::format_indexed8, texels);
                                }),
                                grid_8bit(), gfof::format_indexed8, 256);
         },
         0, frame_0 + image_line(3, 8, 4, 8, true), "", true},

        // Sizes no file can back: nothing is allocated from them, and the
        // messages are those a full buffer would give.
        {"stored_size_past_end_of_file_refused", 3,
         [] { return indexed8([](auto& c) { c.textures[0].stored_size = 0xFFFFFF00u; }); }, 1, frame_0,
         texture_failure, false},
        {"expanded_size_beyond_any_stream_gives_the_mismatch", 3,
         [] {
             // 0xFF repeats the next byte (0xFF & 0x7F) + 3 = 130 times, which is 82 in the
             // hexadecimal message. The stream ends on a packet boundary, so the comparison of
             // sizes reports the failure.
             return indexed8([](auto& c) {
                 c.textures[0].compressed = {0xFF, 0x01};
                 c.textures[0].expanded_size = 0xFFFFFF00u;
             });
         },
         1, frame_0, "82 != ffffff00\n" + expansion_failure, false},
        {"expanded_size_beyond_any_stream_fails_in_the_loop", 3,
         [] {
             // The same run followed by a packet that is cut short. Expansion stops inside the
             // stream, so no line comparing sizes precedes the failure message.
             return indexed8([](auto& c) {
                 c.textures[0].compressed = {0xFF, 0x01, 0x05};
                 c.textures[0].expanded_size = 0xFFFFFF00u;
             });
         },
         1, frame_0, expansion_failure, false},
        // One 2-byte packet gives at most 130 bytes: 130 expands, 131 cannot.
        {"expanded_size_at_most_a_stream_can_give", 3,
         [] {
             // At 8 bits, 8 x 16 needs 128 bytes, so the 130 from the single run cover it with two
             // left over. Every texel is 7, which makes tile order irrelevant here.
             const gfof::texel_grid sevens = gfof::fill_grid(8, 16, [](uint32_t, uint32_t) { return 7; });
             return with_pixels(indexed8([](auto& c) {
                                    c.textures[0] = gfof::make_texture_from_texels(8, 16, 1, {});
                                    c.textures[0].compressed = {0xFF, 0x07};
                                    c.textures[0].expanded_size = 130;
                                }),
                                sevens, gfof::format_indexed8, 256);
         },
         0, frame_0 + image_line(3, 8, 16, 8, true), "", true},
        {"expanded_size_one_past_what_a_stream_can_give", 3,
         [] {
             // 131 also covers the 128 bytes of tiles, so the size check passes and the mismatch
             // is found by expansion: 130 against 131, or 82 against 83 in hexadecimal.
             return indexed8([](auto& c) {
                 c.textures[0] = gfof::make_texture_from_texels(8, 16, 1, {});
                 c.textures[0].compressed = {0xFF, 0x07};
                 c.textures[0].expanded_size = 131;
             });
         },
         1, frame_0, "82 != 83\n" + expansion_failure, false},

        // Palette records.
        {"palette_kind_0_with_4bit_refused", 3,
         [] { return indexed4([](auto& c) { c.palettes[0].kind = 0; }); }, 1, frame_0, texture_failure, false},
        {"palette_kind_1_with_8bit_refused", 3,
         [] { return indexed8([](auto& c) { c.palettes[0].kind = 1; }); }, 1, frame_0, texture_failure, false},
        {"palette_kind_2_with_4bit_refused", 3,
         [] { return indexed4([](auto& c) { c.palettes[0].kind = 2; }); }, 1, frame_0, texture_failure, false},
        {"palette_kind_2_with_8bit_refused", 3,
         [] { return indexed8([](auto& c) { c.palettes[0].kind = 2; }); }, 1, frame_0, texture_failure, false},
        {"palette_kind_1_reads_32_bytes_of_entries", 3,
         [] { return indexed4_palette_at_end(gfof::encode_palette(palette_of(16), 3)); }, 0,
         frame_0 + image_line(3, 8, 8, 4, true), "", true},
        {"palette_kind_0_reads_512_bytes_of_entries", 3,
         [] { return indexed8_palette_at_end(3, gfof::encode_palette(palette_of(256), 3)); }, 0,
         frame_0 + image_line(3, 8, 4, 8, true), "", true},
        {"v2_palette_is_512_bytes_with_no_header", 2,
         [] { return indexed8_palette_at_end(2, gfof::encode_palette(palette_of(256), 2)); }, 0,
         frame_0 + image_line(2, 8, 4, 8, true), "", true},
        {"palette_of_16_cut_short_by_end_of_file", 3,
         [] { return indexed4_palette_at_end(without_last_byte(gfof::encode_palette(palette_of(16), 3))); }, 1,
         frame_0, texture_failure, false},
        {"palette_of_256_cut_short_by_end_of_file", 3,
         [] { return indexed8_palette_at_end(3, without_last_byte(gfof::encode_palette(palette_of(256), 3))); }, 1,
         frame_0, texture_failure, false},
        {"v2_palette_cut_short_by_end_of_file", 2,
         [] { return indexed8_palette_at_end(2, without_last_byte(gfof::encode_palette(palette_of(256), 2))); }, 1,
         frame_0, texture_failure, false},
        {"palette_header_cut_short_by_end_of_file", 3,
         [] { return indexed4_palette_at_end({1, 0, 0}); }, 1, frame_0, texture_failure, false},

        // No palette: none in force, or a stored offset of all ones.
        {"indexed_texture_without_palette_in_force_refused", 3,
         [] { return indexed8([](auto& c) { c.sets = {gfof::make_set({}, {{0, 0}})}; }); }, 1, frame_0_no_palette,
         texture_failure, false},
        {"intensity_texture_without_palette_in_force_converted", 3,
         [] { return intensity4([](auto& c) { c.sets = {gfof::make_set({}, {{0, 0}})}; }); }, 0,
         frame_0_no_palette + image_line(3, 8, 8, 4, false), "", true},
        {"indexed_texture_with_stored_palette_offset_all_ones_refused", 3,
         [] { return indexed8([](auto& c) { c.palette_offset_override[0] = 0xFFFFFFFFu; }); }, 1, frame_0,
         texture_failure, false},
        {"intensity_texture_ignores_stored_palette_offset_all_ones", 3,
         [] { return intensity4([](auto& c) { c.palette_offset_override[0] = 0xFFFFFFFFu; }); }, 0,
         frame_0 + image_line(3, 8, 8, 4, false), "", true},
        {"intensity_texture_ignores_a_broken_palette", 3,
         [] { return intensity4([](auto& c) { c.palettes[0].kind = 2; }); }, 0,
         frame_0 + image_line(3, 8, 8, 4, false), "", true},

        // Where the texture record is.
        {"texture_offset_at_end_of_file_refused", 3, [] { return texture_at([](uint32_t end) { return end; }); }, 1, frame_0, texture_failure,
         false},
        {"texture_offset_far_past_end_of_file_refused", 3, [] { return texture_at([](uint32_t) { return 0xFFFFFFF0u; }); }, 1, frame_0,
         texture_failure, false},
        {"texture_record_cut_inside_its_size_fields_refused", 3, [] { return texture_at([](uint32_t end) { return end - 3; }); }, 1, frame_0,
         texture_failure, false},

        // The texels are expanded before the palette is read.
        {"broken_expansion_reported_before_broken_palette", 3,
         [] {
             // The stream gives (0x8D & 0x7F) + 3 = 16 bytes where 32 are announced, hence "10 !=
             // 20". Reading the palette first would give the texture message, since kind 2 is
             // refused.
             return indexed8([](auto& c) {
                 c.textures[0].compressed = {0x8D, 0x11};
                 c.palettes[0].kind = 2;
             });
         },
         1, frame_0, "10 != 20\n" + expansion_failure, false},
    };
}

class texture_record_cases : public testing::TestWithParam<record_case> {};

// Builds the case's container, writes it to a directory of its own and runs the converter there
// under the memory cap. It then compares exit status, both streams and the directory listing, and
// decodes the PNG only for a case that should succeed.
TEST_P(texture_record_cases, converts_or_fails_with_the_exact_message)
{
    const record_case& c = GetParam();
    const record_input in = c.make();
    cli::temp_dir dir;
    const std::string input = input_name(c.version);
    ASSERT_FALSE(cli::write_file(dir.path, input, in.file).empty());

    const cli::run_result r = run_capped(input, dir.path);
    // Fatal, because after a signal or a timeout the exit code and the output would say nothing
    // useful about the case.
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    // The counts are one palette and one texture in every case, even where the set uses no
    // palette, because they describe the container and not what a frame uses.
    EXPECT_EQ(r.out, count_lines(1, 1) + c.out + (c.exit_code == 0 ? "Done!\n" : ""));

    const std::string image = input + "_00_000.png";
    // The listing is compared as a whole and in order, so a leftover temporary file fails the case
    // just as a missing image does.
    std::vector<std::string> files{input};
    if (c.image_left)
        files.push_back(image);
    EXPECT_EQ(cli::list_files(dir.path), files);
    // An image the PNG writer then refused was opened first, and stays empty.
    if (c.image_left && c.exit_code != 0) {
        EXPECT_EQ(cli::read_file(dir.path / image), gfof::bytes{});
    }

    if (c.exit_code == 0) {
        const cli::decoded_png png = cli::read_png(dir.path / image);
        ASSERT_TRUE(png.ok) << png.error;
        // Colour type 6 is RGBA. Indexed textures are also expected in this form, with the palette
        // already applied, which lets one byte comparison serve every format.
        EXPECT_EQ(png.color_type, 6);
        EXPECT_EQ(png.bit_depth, 8);
        if (!in.rgba.empty()) {
            EXPECT_EQ(png.rgba, in.rgba);
        }
    }
}

// The generator returns each case's name, so a single case can be picked with a gtest filter
// instead of by its position in the table.
INSTANTIATE_TEST_SUITE_P(table, texture_record_cases, testing::ValuesIn(record_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
