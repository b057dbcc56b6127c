// Palette files: what the writer writes reads back as it was (alpha
// included where the format keeps it), the forms editors write are read,
// and every other file is refused with one message naming its line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "palette_file/palette_file.h"

namespace {

using colours = std::vector<unsigned char>;

// Yields 4 * count bytes in red, green, blue, alpha order. The caller's state is advanced in
// place, so the next call goes on with fresh colours while a fixed seed keeps the whole run
// repeatable.
colours random_colours(uint64_t& state, size_t count)
{
    colours c(count * 4);
    for (unsigned char& b : c) {
        // A linear congruential step, where unsigned overflow wraps modulo 2^64 by definition. The
        // low bits of such a generator have short periods (the lowest one just alternates), so the
        // byte is taken from the top eight.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = (unsigned char)(state >> 56);
    }
    return c;
}

// The entry count passed on is c.size() / 4, so c must hold whole colours. The text comes back in
// a malloc'd buffer that the caller owns, hence the copy and the free.
std::string written(palette_format format, const char* title, const colours& c)
{
    char* text = nullptr;
    size_t size = 0;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a string.
    EXPECT_TRUE(write_palette_file(format, title, c.data(), c.size() / 4, &text, &size));
    // Built from the size and not up to the first NUL, so a stray NUL in the output would show in
    // the comparisons.
    std::string kept(text, size);
    std::free(text);
    return kept;
}

struct read_result {
    bool ok;
    std::string message;
    palette_colours colours;
};

// Runs the reader with ample room for its message. The message is copied after a success too, so
// this counts on the reader leaving a terminated string in both outcomes.
read_result read(palette_format format, const std::string& text, size_t expected)
{
    read_result r{false, "", {}};
    char message[200];
    r.ok = read_palette_file(format, reinterpret_cast<const unsigned char*>(text.data()), text.size(), expected,
                             r.colours, message, sizeof message);
    r.message = message;
    return r;
}

TEST(palette_file, what_is_written_reads_back_alpha_included_where_the_format_keeps_it)
{
    // Declared outside the loops, so that all rounds at both sizes draw different colours.
    uint64_t state = 27;
    for (const size_t count : {size_t(16), size_t(256)}) {
        for (int n = 0; n < 20; ++n) {
            const colours c = random_colours(state, count);
            const read_result hex = read(palette_format::hex, written(palette_format::hex, "t.gfo3 palette 2", c), count);
            ASSERT_TRUE(hex.ok) << hex.message;
            EXPECT_TRUE(hex.colours.has_alpha);
            // Fatal, because the next line reads 4 * count bytes from the result and a wrong count
            // would make that comparison meaningless.
            ASSERT_EQ(hex.colours.count, count);
            // Compares alpha along with the rest. The file stores alpha first and memory holds it
            // last, so equality also shows that the writer and the reader reorder the bytes
            // consistently.
            EXPECT_EQ(colours(&hex.colours.rgba[0][0], &hex.colours.rgba[0][0] + 4 * count), c);

            const read_result gimp =
                read(palette_format::gimp, written(palette_format::gimp, "t.gfo3 palette 2", c), count);
            ASSERT_TRUE(gimp.ok) << gimp.message;
            EXPECT_FALSE(gimp.colours.has_alpha);
            ASSERT_EQ(gimp.colours.count, count);
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(gimp.colours.rgba[i][0], c[4 * i]);
                EXPECT_EQ(gimp.colours.rgba[i][1], c[4 * i + 1]);
                EXPECT_EQ(gimp.colours.rgba[i][2], c[4 * i + 2]);
                // The drawn alpha is not recovered from this format; the reader fills in opaque
                // instead.
                EXPECT_EQ(gimp.colours.rgba[i][3], 255);
            }
        }
    }
}

TEST(palette_file, the_files_written_are_what_the_editors_expect)
{
    // Bytes in memory order: the second colour 255, 128, 7 with alpha 255 becomes FFFF8007 in hex,
    // alpha first. The first has alpha 0, which the GIMP form can mention just in the entry's
    // name.
    const colours c{0, 0, 0, 0, 255, 128, 7, 255};
    EXPECT_EQ(written(palette_format::gimp, "a.gfo3 palette 1", c),
              "GIMP Palette\nName: a.gfo3 palette 1\nColumns: 16\n"
              "# 2 entries in the container's order; this format keeps no alpha\n"
              "  0   0   0\tentry 0 alpha 0\n255 128   7\tentry 1 alpha 255\n");
    // The newline in the title has to be replaced: left as it is, it would put "b" on a line of
    // its own, outside the comment, where the reader expects a colour.
    EXPECT_EQ(written(palette_format::hex, "a\nb", c),
              "; paint.net Palette File\n; a?b\n; 2 entries in the container's order, each AARRGGBB\n"
              "00000000\nFFFF8007\n");
}

// What editors and people write beside this writer's own form.
TEST(palette_file, the_forms_editors_write_are_read)
{
    struct row {
        const char* what;
        palette_format format;
        std::string text;
    };
    // Each text spells the same two colours, 1 2 3 and 4 5 6, so one set of checks serves the
    // table. The digits after a colour belong to its name: "with 7 8 9" must not count as a third
    // colour.
    const std::vector<row> rows{
        {"bare gpl", palette_format::gimp, "GIMP Palette\n1 2 3\n4 5 6"},
        {"crlf, names, tabs", palette_format::gimp,
         "GIMP Palette  \r\nName: x y\r\nColumns: 0\r\n#\r\n  1\t2 3\tUntitled\r\n4 5   6 a name # with 7 8 9\r\n"},
        {"comments and blank lines between", palette_format::gimp, "GIMP Palette\n# a\n\n1 2 3\n   \n# b\n4 5 6\n\n"},
        {"hex, either case, blanks", palette_format::hex, "; c\n\n  00010203\t\n;\nFF040506\r\n"},
        {"hex without comments or a last end", palette_format::hex, "80010203\nff040506"},
    };
    for (const row& r : rows) {
        const read_result got = read(r.format, r.text, 2);
        ASSERT_TRUE(got.ok) << r.what << ": " << got.message;
        EXPECT_EQ(got.colours.rgba[0][0], 1) << r.what;
        EXPECT_EQ(got.colours.rgba[0][1], 2) << r.what;
        EXPECT_EQ(got.colours.rgba[0][2], 3) << r.what;
        EXPECT_EQ(got.colours.rgba[1][2], 6) << r.what;
        // The second alpha is 255 in both formats, as the hex rows spell it FF. The first alpha
        // differs between rows and is left unchecked.
        EXPECT_EQ(got.colours.rgba[1][3], 255) << r.what;
    }
}

TEST(palette_file, every_other_file_is_refused_with_one_message_naming_its_line)
{
    struct row {
        palette_format format;
        std::string text;
        const char* message;
    };
    const char* gpl = "GIMP Palette\nName: p\n";
    // All rows are read for 2 entries. A file that ends early is reported at its last line, and a
    // closing newline does not start another. 1000000000000 is a multiple of 256, so a value cut
    // to a byte would pass as 0 and not be refused. Texts holding a NUL are built with an explicit
    // length, as a plain literal would stop at it. Later code refers to row 8 by index, so new
    // rows belong after it.
    const std::vector<row> rows{
        {palette_format::gimp, std::string(gpl) + "1 2 3\n",
         "line 3: the file ends after 1 colour, but the palette has 2 entries"},
        {palette_format::gimp, std::string(gpl) + "1 2 3\n4 5 6\n7 8 9\n",
         "line 5: a 3rd colour, but the palette has 2 entries"},
        {palette_format::gimp, std::string(gpl) + "1 2 3\n4 256 6\n", "line 4: a colour value over 255"},
        {palette_format::gimp, std::string(gpl) + "1 2 3\n4 5 1000000000000\n", "line 4: a colour value over 255"},
        {palette_format::gimp, std::string(gpl) + "1 2 3\n4 5\n",
         "line 4: not a colour (three numbers 0 to 255, then a name if any)"},
        {palette_format::gimp, std::string(gpl) + "1 -2 3\n4 5 6\n",
         "line 3: not a colour (three numbers 0 to 255, then a name if any)"},
        {palette_format::gimp, std::string(gpl) + "1 2 3x\n4 5 6\n",
         "line 3: not a colour (three numbers 0 to 255, then a name if any)"},
        {palette_format::gimp, std::string(gpl) + "1 2 3\nName: late\n",
         "line 4: not a colour (three numbers 0 to 255, then a name if any)"},
        {palette_format::gimp, std::string(gpl) + "1 2 3\n" + std::string("4 5 6\0\n", 7), "line 4: a NUL byte"},
        {palette_format::gimp, "GIMP Palette\nColumns: many\n1 2 3\n4 5 6\n",
         "line 2: a Columns: line without a number 0 to 256"},
        {palette_format::gimp, "JASC-PAL\n0100\n2\n1 2 3\n4 5 6\n",
         "line 1: not a GIMP palette (its first line must be \"GIMP Palette\")"},
        {palette_format::gimp, "", "line 1: not a GIMP palette (its first line must be \"GIMP Palette\")"},
        {palette_format::hex, "; x\n01020304\n", "line 2: the file ends after 1 colour, but the palette has 2 entries"},
        {palette_format::hex, "", "line 1: the file ends after 0 colours, but the palette has 2 entries"},
        {palette_format::hex, "01020304\n01020304\n01020304\n", "line 3: a 3rd colour, but the palette has 2 entries"},
        {palette_format::hex, "010203\n01020304\n", "line 1: not a colour (8 hexadecimal digits, AARRGGBB)"},
        {palette_format::hex, "01020304\n0102030405\n", "line 2: not a colour (8 hexadecimal digits, AARRGGBB)"},
        {palette_format::hex, "01020304\n0102G304\n", "line 2: not a colour (8 hexadecimal digits, AARRGGBB)"},
        {palette_format::hex, "01020304\n01020304 ; red\n", "line 2: not a colour (8 hexadecimal digits, AARRGGBB)"},
        {palette_format::hex, std::string("01020304\n\0", 10), "line 2: a NUL byte"},
    };
    for (const row& r : rows) {
        palette_colours untouched{};
        // A marker no read of 2 entries would leave: a refusal must not alter the caller's count.
        untouched.count = 77;
        char message[200];
        const bool ok = read_palette_file(r.format, reinterpret_cast<const unsigned char*>(r.text.data()),
                                          r.text.size(), 2, untouched, message, sizeof message);
        EXPECT_FALSE(ok) << r.text;
        EXPECT_STREQ(message, r.message) << r.text;
        EXPECT_EQ(untouched.count, 77u) << r.text;
    }
    // The NUL in the rows above is in the text itself.
    EXPECT_EQ(rows[8].text.size(), std::string(gpl).size() + 13);
}

// Cut short, every message still ends in its NUL, and no byte past it is written.
TEST(palette_file, messages_are_cut_to_the_callers_room)
{
    palette_colours c{};
    // Larger than the 8 bytes of room claimed below, so that a write past the claim lands on a
    // known 'x'.
    char message[12];
    std::memset(message, 'x', sizeof message);
    const std::string text = "01020304\n";
    EXPECT_FALSE(read_palette_file(palette_format::hex, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size(), 16, c, message, 8));
    // Room for 8 holds seven characters and the NUL, which sits at index 7; index 8 is the first
    // byte that must stay untouched.
    EXPECT_STREQ(message, "line 1:");
    EXPECT_EQ(message[8], 'x');
    // A null message with no room must not be written through, and entry counts of 0 and 257 must
    // both come back as false.
    EXPECT_FALSE(read_palette_file(palette_format::hex, nullptr, 0, 0, c, nullptr, 0));
    EXPECT_FALSE(read_palette_file(palette_format::hex, nullptr, 0, 257, c, message, sizeof message));
}

// Random bytes and random cuts and flips of good files: refused or read,
// never read past (the sanitizers watch), every message one line.
TEST(palette_file, hostile_bytes_are_refused_or_read_never_past_their_end)
{
    uint64_t state = 99;
    const colours good = random_colours(state, 16);
    // The order matches the choice of format in the loop: even n is GIMP, odd n is hex.
    const std::string files[] = {written(palette_format::gimp, "g", good), written(palette_format::hex, "h", good)};
    for (int n = 0; n < 4000; ++n) {
        const palette_format format = n % 2 == 0 ? palette_format::gimp : palette_format::hex;
        std::string text = files[n % 2];
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The + 1 lets the cut keep the whole file as well as nothing at all.
        text.resize(size_t(state >> 33) % (text.size() + 1));
        // The top four bits give 0 to 15 changed bytes. An empty text is left alone, since the
        // position below is a remainder by its size.
        for (int flips = int(state >> 60); flips > 0 && !text.empty(); --flips) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            text[size_t(state >> 33) % text.size()] = char(state >> 56);
        }
        // Exactly the bytes, in memory of their own size.
        std::vector<unsigned char> bytes(text.begin(), text.end());
        palette_colours c{};
        char message[200];
        if (!read_palette_file(format, bytes.data(), bytes.size(), 16, c, message, sizeof message)) {
            EXPECT_EQ(std::string(message).find('\n'), std::string::npos) << message;
            // Searching backwards from position 0 can match just at the start, so this is a prefix
            // test.
            EXPECT_EQ(std::string(message).rfind("line ", 0), 0u) << message;
        } else {
            // A damaged file may still be valid, for instance when a change hits a name or swaps
            // one digit for another, but it must then hold all 16 entries.
            EXPECT_EQ(c.count, 16u);
        }
    }
}

TEST(palette_file, names_never_clash_with_image_names)
{
    char name[64];
    // The result is the length without the NUL: 9 for "demo.gfo3", 9 for "_palette_", 3 digits and
    // 4 for ".gpl".
    EXPECT_EQ(palette_file_name("demo.gfo3", 4, palette_format::gimp, name, sizeof name), 25u);
    EXPECT_STREQ(name, "demo.gfo3_palette_004.gpl");
    // Three digits are a minimum width, so a longer index is written in full and not cut.
    palette_file_name("d/x.gfo2", 1234, palette_format::hex, name, sizeof name);
    EXPECT_STREQ(name, "d/x.gfo2_palette_1234.txt");
    // Starts as the other format, so the check after the call fails unless the call sets it; the
    // .txt case then has to change it back.
    palette_format f = palette_format::hex;
    EXPECT_TRUE(palette_format_of_name("a_palette_004.gpl", f));
    EXPECT_EQ(f, palette_format::gimp);
    EXPECT_TRUE(palette_format_of_name("a.txt", f));
    EXPECT_EQ(f, palette_format::hex);
    // An extension with nothing before it is not a palette file's name.
    EXPECT_FALSE(palette_format_of_name(".gpl", f));
    EXPECT_FALSE(palette_format_of_name("a_00_000.png", f));
}

}  // namespace
