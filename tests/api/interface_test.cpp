// What 0.2 adds to the interface and the faults it mends: the size rule on
// every structure, words for every status, palettes and image names as the
// converter has them, messages whole at any length and never left over from
// an earlier call, pointers a failed encoding leaves null, a zero-width
// texture failing alike everywhere, and the threads callbacks run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_inputs.h"
#include "api_support.h"
#include "container/converter_fixture.h"
#include "mirabon.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "texture/texture_fixtures.h"

namespace {

using api_support::handle;
using api_support::in_memory;

// The assertion needs a void function and, when it fails, leaves this helper only: the test is
// marked failed but runs on in the caller. Each test declares its data before the handle, so the
// bytes outlive the handle that was opened on them.
void open_container(handle& h, const gfof::bytes& data)
{
    ASSERT_EQ(mirabon_open_memory(h.c, data.data(), data.size(), 3), MIRABON_OK) << mirabon_last_message(h.c);
}

// ---- The size rule.

// Memory of exactly `size` bytes, so that the sanitizers see any byte read
// or written past it; every byte a pattern.
struct exact_block {
    size_t size;
    unsigned char* bytes;
    // Memory from malloc is aligned for the structures the tests cast it to, and it ends at
    // exactly n bytes, where a local structure would have neighbours.
    explicit exact_block(size_t n) : size(n), bytes(static_cast<unsigned char*>(std::malloc(n)))
    {
        // The pattern is not zero, so a library that clears bytes it should leave alone is caught
        // as well as one that fills them.
        std::memset(bytes, 0xA5, n);
    }
    // The block owns its memory; a copy would free the same bytes twice.
    exact_block(const exact_block&) = delete;
    exact_block& operator=(const exact_block&) = delete;
    ~exact_block() { std::free(bytes); }
    // Writes the size field, which the tests rely on being first in a structure. The block must
    // hold at least sizeof(size_t) bytes.
    void set_size(size_t value) { std::memcpy(bytes, &value, sizeof value); }
    // True when no byte from the offset to the end has changed. An offset at the end has nothing
    // to check and gives true; a byte overwritten with 0xA5 itself cannot be told from an
    // untouched one.
    bool untouched_from(size_t offset) const
    {
        for (size_t i = offset; i < size; ++i)
            if (bytes[i] != 0xA5)
                return false;
        return true;
    }
};

TEST(size_rule, the_sizes_0_1_published_are_the_smallest)
{
    // These two structures have not grown since 0.1, so the constant equals sizeof. A field
    // appended to either breaks the equality, and the check then needs a sum like the one for the
    // options below.
    EXPECT_EQ(MIRABON_CONTAINER_INFO_SIZE_0_1, sizeof(mirabon_container_info));
    EXPECT_EQ(MIRABON_TEXTURE_INFO_SIZE_0_1, sizeof(mirabon_texture_info));
    EXPECT_EQ(MIRABON_CHANGE_SIZE_0_1, 12u);
    // 0.3 appended the progress callback and its context.
    EXPECT_EQ(MIRABON_CONVERT_OPTIONS_SIZE_0_1 + sizeof(mirabon_progress_fn) + sizeof(void*),
              sizeof(mirabon_convert_options));
}

// A structure smaller than 0.1's is refused, and nothing is written into it
// past its size field; one of 0.1's size is answered in full.
TEST(size_rule, every_structure_below_0_1s_size_is_refused_and_left_alone)
{
    // Opened once for the whole test, since a refused call must leave the handle usable for the
    // calls that follow.
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    handle h;
    open_container(h, data);
    // Each call takes void*, so that three functions with different parameter types fit one table.
    // The smallest size is the first one that must be accepted.
    struct row {
        const char* what;
        size_t smallest;
        std::function<mirabon_status(void*)> call;
    };
    const std::vector<row> rows{
        {"container info", MIRABON_CONTAINER_INFO_SIZE_0_1,
         [&](void* s) { return mirabon_get_info(h.c, static_cast<mirabon_container_info*>(s)); }},
        {"texture info", MIRABON_TEXTURE_INFO_SIZE_0_1,
         [&](void* s) { return mirabon_get_texture_info(h.c, 0, static_cast<mirabon_texture_info*>(s)); }},
        {"options", MIRABON_CONVERT_OPTIONS_SIZE_0_1,
         [&](void* s) {
             // A conversion has no handle to keep its message, so the words come back in this
             // buffer; the refusal must mention the size.
             char message[200];
             const mirabon_status st = mirabon_convert(static_cast<mirabon_convert_options*>(s), message,
                                                       sizeof message);
             EXPECT_NE(std::strstr(message, "size"), nullptr) << message;
             return st;
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The size field alone, a little more, and one byte short of the limit. With an 8-byte
        // size_t the first two are 8 and 12. None is below sizeof(size_t), so writing the size
        // field stays inside the block.
        for (const size_t size : {sizeof(size_t), sizeof(size_t) + 4, r.smallest - 1}) {
            SCOPED_TRACE(size);
            exact_block block(size);
            block.set_size(size);
            EXPECT_EQ(r.call(block.bytes), MIRABON_ERROR_ARGUMENT);
            // For the block that is a size field and nothing more there are no bytes left to
            // compare; there the sanitizers alone would see a stray write.
            EXPECT_TRUE(block.untouched_from(sizeof(size_t)));
        }
    }
    // Exactly 0.1's size is the accepting side of the limit: the answer must be complete, and it
    // must fit without a byte past the block.
    exact_block info(MIRABON_CONTAINER_INFO_SIZE_0_1);
    info.set_size(info.size);
    ASSERT_EQ(mirabon_get_info(h.c, reinterpret_cast<mirabon_container_info*>(info.bytes)), MIRABON_OK);
    EXPECT_EQ(reinterpret_cast<mirabon_container_info*>(info.bytes)->texture_count, 4);
    exact_block texture(MIRABON_TEXTURE_INFO_SIZE_0_1);
    texture.set_size(texture.size);
    ASSERT_EQ(mirabon_get_texture_info(h.c, 0, reinterpret_cast<mirabon_texture_info*>(texture.bytes)), MIRABON_OK);
    EXPECT_EQ(reinterpret_cast<mirabon_texture_info*>(texture.bytes)->width, 13u);

    // Starts at a value no answer here gives, so that the 0 found below must have been written by
    // the refused call.
    size_t count = 99;
    mirabon_change changes[4];
    EXPECT_EQ(mirabon_get_change_list(h.c, 0, changes, MIRABON_CHANGE_SIZE_0_1 - 1, 4, &count),
              MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(mirabon_get_change_list(h.c, 0, changes, 0, 4, &count), MIRABON_ERROR_ARGUMENT);
    // Four elements of this size overflow size_t: SIZE_MAX / 2 times 4 wraps round to SIZE_MAX -
    // 3. The element size has to be refused before such a product is trusted as a length.
    EXPECT_EQ(mirabon_get_change_list(h.c, 0, changes, SIZE_MAX / 2, 4, &count), MIRABON_ERROR_ARGUMENT);

    mirabon_convert_options options;
    EXPECT_EQ(mirabon_convert_options_init_sized(&options, MIRABON_CONVERT_OPTIONS_SIZE_0_1 - 1),
              MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_convert_options_init_sized(nullptr, sizeof options), MIRABON_ERROR_ARGUMENT);
}

// Elements of any size from 0.1's up, each written only as far as the
// library's own structure goes.
TEST(size_rule, change_lists_take_the_callers_element_size)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    handle h;
    open_container(h, data);
    // The list as the call with the fixed element size gives it, kept as the reference for the
    // sized call.
    std::vector<mirabon_change> plain(4);
    size_t count = 0;
    ASSERT_EQ(mirabon_get_changes(h.c, 0, plain.data(), plain.size(), &count), MIRABON_OK);
    ASSERT_EQ(count, 4u);
    // 12 is the smallest size allowed. 13 puts the second and third elements at offsets 13 and 26,
    // where a structure is not aligned; 16 and 40 stand for callers whose structure has grown.
    for (const size_t element : {size_t(12), size_t(13), size_t(16), size_t(40)}) {
        SCOPED_TRACE(element);
        // Room for three of the four changes. The count must still be 4, the whole number there
        // is, while a fourth element written would run past the block.
        exact_block block(element * 3);
        ASSERT_EQ(mirabon_get_change_list(h.c, 0, block.bytes, element, 3, &count), MIRABON_OK);
        EXPECT_EQ(count, 4u);
        for (size_t i = 0; i < 3; ++i) {
            mirabon_change got{};
            // Copied out rather than read through a cast pointer, because an element may lie at an
            // odd address.
            std::memcpy(&got, block.bytes + i * element, sizeof got);
            EXPECT_EQ(got.frame, plain[i].frame);
            EXPECT_EQ(got.palette, plain[i].palette);
            EXPECT_EQ(got.texture, plain[i].texture);
            // What follows the library's own fields in each element belongs to the caller and
            // keeps the pattern.
            for (size_t b = sizeof got; b < element; ++b)
                EXPECT_EQ(block.bytes[i * element + b], 0xA5) << "element " << i << " byte " << b;
        }
    }
}

// The options' initialiser for the caller's size, and 0.1's, which sets
// 0.1's size only.
TEST(size_rule, options_are_initialised_for_the_callers_size)
{
    // A caller whose structure is 16 bytes longer than the library's. The size field must record
    // the caller's size, while the 16 bytes the library knows nothing of stay as they were.
    exact_block larger(sizeof(mirabon_convert_options) + 16);
    auto* options = reinterpret_cast<mirabon_convert_options*>(larger.bytes);
    ASSERT_EQ(mirabon_convert_options_init_sized(options, larger.size), MIRABON_OK);
    EXPECT_EQ(options->size, larger.size);
    // The block was filled with 0xA5, so null and 0 here show that the initialiser cleared these
    // fields.
    EXPECT_EQ(options->input_path, nullptr);
    EXPECT_EQ(options->jobs, 0u);
    EXPECT_EQ(options->image_context, nullptr);
    EXPECT_TRUE(larger.untouched_from(sizeof(mirabon_convert_options)));

    // The block ends where 0.1's structure ended, so setting a newer field would write past it.
    // The brackets round the name in the next line keep the macro of the same name from expanding,
    // and so reach the function itself.
    exact_block released(MIRABON_CONVERT_OPTIONS_SIZE_0_1);
    (mirabon_convert_options_init)(reinterpret_cast<mirabon_convert_options*>(released.bytes));
    EXPECT_EQ(reinterpret_cast<mirabon_convert_options*>(released.bytes)->size, MIRABON_CONVERT_OPTIONS_SIZE_0_1);
    EXPECT_EQ(reinterpret_cast<mirabon_convert_options*>(released.bytes)->text, nullptr);

    // Without the brackets the macro is used, and the size is that of the structure this test was
    // compiled with, not 0.1's.
    mirabon_convert_options by_macro;
    mirabon_convert_options_init(&by_macro);
    EXPECT_EQ(by_macro.size, sizeof by_macro);
}

// ---- Words, palettes and names.

TEST(status_words, every_status_has_words_of_its_own)
{
    std::set<std::string> seen;
    // Walks the values from first to last, so it also demands that there be no gap between them: a
    // number without a status would give "unknown status".
    for (int s = MIRABON_OK; s <= MIRABON_ERROR_EDIT; ++s) {
        const std::string words = mirabon_status_string(mirabon_status(s));
        EXPECT_FALSE(words.empty());
        EXPECT_NE(words, "unknown status") << s;
        // The insertion reports false for words already seen, which catches two statuses that
        // share a text.
        EXPECT_TRUE(seen.insert(words).second) << words;
    }
    EXPECT_STREQ(mirabon_status_string(MIRABON_OK), "success");
    EXPECT_STREQ(mirabon_status_string(MIRABON_ERROR_OPEN), "the input cannot be opened");
    // Values a later version may add (C callers pass any int: newer_caller.c).
    EXPECT_STREQ(mirabon_status_string(MIRABON_ERROR_CANCELLED), "the caller's progress callback asked to stop");
    EXPECT_STREQ(mirabon_status_string(MIRABON_ERROR_EDIT), "an edit does not fit the container");
    // Both values must lie past MIRABON_ERROR_EDIT, or the loop above would have failed on them.
    // For an enumeration without a fixed underlying type, C++ defines the cast only within the
    // bits its largest value needs: if that value is between 8 and 15, then 15 is the highest
    // number that may be tried here.
    EXPECT_STREQ(mirabon_status_string(mirabon_status(13)), "unknown status");
    EXPECT_STREQ(mirabon_status_string(mirabon_status(15)), "unknown status");
}

// Lets the converter write its files into a folder, builds the same names from the change lists
// through the library, and compares the two lists whole, so a missing, extra or repeated name
// fails.
TEST(image_names, are_the_names_the_converter_writes)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    cli::temp_dir dir;
    ASSERT_EQ(fixture::convert(dir, "m.gfo3", data).exit_code, 0);
    handle h;
    open_container(h, data);
    // The folder holds the input beside the images, so its name belongs in the list.
    std::vector<std::string> named{"m.gfo3"};
    for (int set = 0; set < 4; ++set) {
        size_t count = 0;
        // With no buffer and no room the call gives only the count, which sizes the vector for the
        // second call.
        ASSERT_EQ(mirabon_get_changes(h.c, set, nullptr, 0, &count), MIRABON_OK);
        std::vector<mirabon_change> changes(count);
        ASSERT_EQ(mirabon_get_changes(h.c, set, changes.data(), count, &count), MIRABON_OK);
        for (const mirabon_change& change : changes) {
            // A change whose texture is -1 shows nothing, and the converter writes no file for it.
            if (change.texture == -1)
                continue;
            char name[64];
            // The name takes the frame of the change, not its place in the list.
            const size_t length = mirabon_image_name("m.gfo3", set, change.frame, name, sizeof name);
            EXPECT_EQ(length, std::strlen(name));
            named.push_back(name);
        }
    }
    // The names were gathered set by set; sorting makes the comparison independent of that order.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, cli::list_files(dir.path));

    // As snprintf: the whole length, the name cut to the room given.
    char small[8];
    // The path has 10 characters and the ending adds 11, which makes 21, the terminator not
    // counted. A buffer of 8 holds 7 characters and the terminator.
    EXPECT_EQ(mirabon_image_name("dir/a.gfo3", 1, 2, small, sizeof small), 21u);
    EXPECT_STREQ(small, "dir/a.g");
    // No buffer is needed just to measure. The two numbers have eight digits here against two in
    // the call above, yet the ending is 14 characters, only three longer: short numbers are padded
    // and long ones are not cut.
    EXPECT_EQ(mirabon_image_name("a", 123, 45678, nullptr, 0), 15u);
    // Room for one byte takes the terminator and nothing else; the 'x' shows that it was really
    // written.
    char one[1] = {'x'};
    EXPECT_EQ(mirabon_image_name("a", 0, 0, one, 1), 12u);
    EXPECT_EQ(one[0], '\0');
}

// A texture whose texels count up from 0 shows the palette itself: the
// pixel of texel value v is entry v.
gfof::container ramps()
{
    gfof::container c;
    c.version = 3;
    // Palette 0 has 256 entries and palette 1 has 16, to match the two indexed textures below in
    // that order.
    c.palettes = {gfof::make_palette(texture_fixtures::palette_colours(256)),
                  gfof::make_palette(texture_fixtures::palette_colours(16))};
    // Texel values run along the rows: in the 16 by 16 grid x 3, y 2 holds 2 * 16 + 3 = 35, and in
    // the 8 by 2 grid x 5, y 1 holds 13. Each palette entry is thus shown exactly once, in order.
    c.textures = {
        gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(16, 16, [](uint32_t x, uint32_t y) { return y * 16 + x; })),
        gfof::make_texture(gfof::format_indexed4, gfof::fill_grid(8, 2, [](uint32_t x, uint32_t y) { return y * 8 + x; })),
        gfof::make_texture(gfof::format_intensity4, texture_fixtures::grid_4bit())};
    // The first list switches palettes and the second textures. Together they give three changes:
    // texture 0 with palette 0 at frame 0, texture 1 with palette 1 at frame 4, and the intensity
    // texture at frame 8.
    c.sets = {gfof::make_set({{0, 0}, {4, 1}}, {{0, 0}, {4, 1}, {8, 2}})};
    return c;
}

// Rendering serves as the reference: on the textures of ramps() the rendered image and the decoded
// palette must be the same bytes.
TEST(palettes, are_decoded_as_the_converter_renders_them)
{
    const gfof::bytes data = gfof::build(ramps());
    handle h;
    open_container(h, data);
    struct row {
        size_t change;
        size_t entries;
    };
    for (const row& r : {row{0, 256}, row{1, 16}}) {
        SCOPED_TRACE(r.change);
        // Eight bytes more than the largest palette, so that the first byte past the entries can
        // be checked at either size: byte 1024 for 256 entries, byte 64 for 16.
        std::vector<unsigned char> palette(4 * 256 + 8, 0xA5);
        size_t entries = 0;
        ASSERT_EQ(mirabon_get_palette_rgba(h.c, 0, r.change, palette.data(), palette.size(), &entries), MIRABON_OK)
            << mirabon_last_message(h.c);
        EXPECT_STREQ(mirabon_last_message(h.c), "");
        ASSERT_EQ(entries, r.entries);
        std::vector<unsigned char> rgba(4 * r.entries);
        ASSERT_EQ(mirabon_render_rgba(h.c, 0, r.change, rgba.data(), rgba.size()), MIRABON_OK);
        EXPECT_EQ(std::vector<unsigned char>(palette.begin(), palette.begin() + std::ptrdiff_t(rgba.size())), rgba);
        EXPECT_EQ(palette[4 * r.entries], 0xA5);
        // Too little room: refused, with what it needs.
        EXPECT_EQ(mirabon_get_palette_rgba(h.c, 0, r.change, palette.data(), 4 * r.entries - 1, &entries),
                  MIRABON_ERROR_ARGUMENT);
        // The earlier success left the entry count in this variable, so the refusal has to clear
        // it. For 16 entries the message asks for 64 bytes, not 63.
        EXPECT_EQ(entries, 0u);
        EXPECT_EQ(mirabon_last_message(h.c), "the palette needs " + std::to_string(4 * r.entries) + " bytes, not " +
                                                 std::to_string(4 * r.entries - 1) + "\n");
    }
    // An intensity texture has no palette, and needs no buffer.
    size_t entries = 99;
    EXPECT_EQ(mirabon_get_palette_rgba(h.c, 0, 2, nullptr, 0, &entries), MIRABON_OK);
    EXPECT_EQ(entries, 0u);
    // The errors of rendering.
    unsigned char palette[4 * 256];
    // The changes are numbered 0 to 2 and there is only set 0, so change 3 and set 1 are each the
    // first number out of range.
    EXPECT_EQ(mirabon_get_palette_rgba(h.c, 0, 3, palette, sizeof palette, &entries), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "set 0 has no change 3\n");
    EXPECT_EQ(mirabon_get_palette_rgba(h.c, 1, 0, palette, sizeof palette, &entries), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_get_palette_rgba(h.c, 0, 0, palette, sizeof palette, nullptr), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_get_palette_rgba(nullptr, 0, 0, palette, sizeof palette, &entries), MIRABON_ERROR_ARGUMENT);
}

// ---- Faults mended.

// Whatever the failure, a caller that frees *png afterwards frees nothing.
TEST(mended, a_failed_encoding_leaves_no_pointer_behind)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    handle h;
    open_container(h, data);
    // Gives a pointer that is valid but did not come from the library, as one left in the variable
    // by earlier work might be. It must be gone after the call, since freeing it would be an
    // error.
    static unsigned char stale_byte;
    unsigned char* const stale = &stale_byte;
    struct row {
        const char* what;
        mirabon_container* c;
        size_t change;
        bool png;
        bool size;
    };
    // Each row spoils one thing. Where one of the output pointers is itself missing, the other
    // must still be cleared. Only "not OK" is asked, as the statuses differ from row to row.
    for (const row& r : {row{"no handle", nullptr, 1, true, true}, row{"no size", h.c, 1, true, false},
                         row{"no png", h.c, 1, false, true}, row{"no image", h.c, 0, true, true},
                         row{"no change", h.c, 99, true, true}}) {
        SCOPED_TRACE(r.what);
        unsigned char* png = stale;
        size_t size = 77;
        EXPECT_NE(mirabon_encode_png(r.c, 0, r.change, r.png ? &png : nullptr, r.size ? &size : nullptr), MIRABON_OK);
        if (r.png) {
            EXPECT_EQ(png, nullptr);
        }
        if (r.size) {
            EXPECT_EQ(size, 0u);
        }
    }
}

// A texture of width 0 is no image anywhere: rendering fails as encoding
// and the converter fail, with libpng's lines.
TEST(mended, a_zero_width_texture_fails_rendering_as_it_fails_encoding)
{
    const gfof::bytes data = gfof::build(api_inputs::zero_width());
    cli::temp_dir dir;
    const cli::run_result run = fixture::convert(dir, "z.gfo3", data);
    ASSERT_EQ(run.exit_code, 1);
    // Taken from the converter's own error stream and then expected word for word from encoding,
    // rendering and the conversion call.
    const std::string words =
        "PNG Warning: Image width is zero in IHDR\nPNG Error: Invalid IHDR data\nfailed while trying to generate PNG.\n";
    ASSERT_EQ(run.err, words);
    handle h;
    open_container(h, data);
    unsigned char* png = nullptr;
    size_t size = 0;
    EXPECT_EQ(mirabon_encode_png(h.c, 0, 0, &png, &size), MIRABON_ERROR_IMAGE);
    EXPECT_EQ(mirabon_last_message(h.c), words);
    unsigned char pixel[4];
    // An image of width 0 needs no bytes, so a missing buffer of size 0 is not the fault to
    // report: both rounds must give the image error, not the argument error.
    for (unsigned char* rgba : {pixel, static_cast<unsigned char*>(nullptr)}) {
        EXPECT_EQ(mirabon_render_rgba(h.c, 0, 0, rgba, rgba != nullptr ? sizeof pixel : 0), MIRABON_ERROR_IMAGE);
        EXPECT_EQ(mirabon_last_message(h.c), words);
    }
    // The conversion's message is what its error stream got, libpng's lines too.
    for (const unsigned jobs : {1u, 4u}) {
        mirabon_convert_options o = in_memory(data, "z.gfo3", jobs);
        char message[512];
        EXPECT_EQ(mirabon_convert(&o, message, sizeof message), MIRABON_ERROR_IMAGE);
        EXPECT_EQ(message, words) << jobs << " jobs";
    }
}

// A buffer missing altogether is said to be missing, with the bytes the
// image needs.
TEST(mended, rendering_without_a_buffer_says_what_the_image_needs)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    handle h;
    open_container(h, data);
    // The 364 bytes are 91 pixels of 4 bytes each. The second call claims that much room but still
    // passes null, so it is the pointer and not the size that decides the message.
    EXPECT_EQ(mirabon_render_rgba(h.c, 0, 1, nullptr, 0), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "no buffer given for the image's 364 bytes\n");
    EXPECT_EQ(mirabon_render_rgba(h.c, 0, 1, nullptr, 364), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "no buffer given for the image's 364 bytes\n");
}

// An image the caller cannot write: the conversion's message has libpng's
// line before the converter's, as its error stream has them.
TEST(mended, a_write_that_fails_gives_libpngs_line_in_the_message)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        std::string err;
        mirabon_convert_options o = in_memory(data, "m.gfo3", jobs);
        // Lambdas without captures turn into plain function pointers, so whatever they need has to
        // come through the context. Ordinary output is dropped here to compare the error stream
        // alone.
        o.text = [](void* context, mirabon_stream stream, const char* bytes, size_t size) {
            if (stream == MIRABON_STREAM_ERR)
                static_cast<std::string*>(context)->append(bytes, size);
        };
        o.text_context = &err;
        // A result other than 0 tells the library that the write failed.
        o.image_write = [](void*, const unsigned char*, size_t) { return 1; };
        char message[512];
        EXPECT_EQ(mirabon_convert(&o, message, sizeof message), MIRABON_ERROR_IMAGE);
        EXPECT_EQ(err, "PNG Error: Write Error\nfailed while trying to generate PNG.\n");
        EXPECT_EQ(message, err);
    }
}

// A path of any length comes back whole in the message, with its last line.
TEST(mended, messages_are_whole_at_any_length)
{
    // The lengths are far apart so that a fixed buffer somewhere on the way would cut at least the
    // longest. The path must not exist, since the test needs the opening to fail.
    for (const size_t length : {size_t(100), size_t(5999), size_t(70000)}) {
        SCOPED_TRACE(length);
        const std::string path = "/nonexistent/" + std::string(length, 'p') + ".gfo3";
        const std::string expected = "error opening " + path + "\nfailed.\n";
        handle h;
        EXPECT_EQ(mirabon_open_path(h.c, path.c_str()), MIRABON_ERROR_OPEN);
        EXPECT_EQ(mirabon_last_message(h.c), expected);
        mirabon_convert_options o;
        mirabon_convert_options_init(&o);
        o.input_path = path.c_str();
        o.jobs = 1;
        // Exactly the text and its terminator: one byte less would have to cut the message.
        std::vector<char> message(expected.size() + 1);
        EXPECT_EQ(mirabon_convert(&o, message.data(), message.size()), MIRABON_ERROR_OPEN);
        EXPECT_EQ(std::string(message.data()), expected);
        // A handle's set and change numbers too, and the message after it
        // starts afresh.
        EXPECT_EQ(mirabon_open_path(h.c, "/nonexistent/short"), MIRABON_ERROR_OPEN);
        EXPECT_STREQ(mirabon_last_message(h.c), "error opening /nonexistent/short\nfailed.\n");
    }
}

// Every call that succeeds after a refusal leaves "" as the message.
TEST(mended, a_refusal_is_not_kept_by_the_next_call_that_succeeds)
{
    const gfof::bytes data = gfof::build(ramps());
    handle h;
    open_container(h, data);
    mirabon_container_info info{};
    info.size = sizeof info;
    mirabon_texture_info texture{};
    texture.size = sizeof texture;
    // 16 * 16 * 4 = 1024 bytes, which suits both the image of change 0 and its palette of 256
    // entries.
    std::vector<unsigned char> rgba(16 * 16 * 4);
    struct row {
        const char* what;
        std::function<mirabon_status()> call;
    };
    // The order of the last two rows matters. After "close" the handle has no container, and
    // "open_memory" then shows that opening one clears the message too.
    const std::vector<row> calls{
        {"get_info", [&] { return mirabon_get_info(h.c, &info); }},
        {"get_texture_info", [&] { return mirabon_get_texture_info(h.c, 0, &texture); }},
        {"get_changes",
         [&] {
             size_t count = 0;
             return mirabon_get_changes(h.c, 0, nullptr, 0, &count);
         }},
        {"get_change_list",
         [&] {
             size_t count = 0;
             mirabon_change changes[3];
             return mirabon_get_change_list(h.c, 0, changes, sizeof changes[0], 3, &count);
         }},
        {"render_rgba", [&] { return mirabon_render_rgba(h.c, 0, 0, rgba.data(), rgba.size()); }},
        {"get_palette_rgba",
         [&] {
             size_t entries = 0;
             return mirabon_get_palette_rgba(h.c, 0, 0, rgba.data(), rgba.size(), &entries);
         }},
        {"encode_png",
         [&] {
             unsigned char* png = nullptr;
             size_t size = 0;
             const mirabon_status s = mirabon_encode_png(h.c, 0, 0, &png, &size);
             // The encoded image is the caller's to release, and through the library's own
             // function.
             mirabon_free(png);
             return s;
         }},
        {"close",
         [&] {
             // Closing returns no status, so the row supplies one. The handle itself stays usable:
             // its message is read straight afterwards, and the next row opens it again.
             mirabon_close(h.c);
             return MIRABON_OK;
         }},
        {"open_memory", [&] { return mirabon_open_memory(h.c, data.data(), data.size(), 3); }},
    };
    for (const row& r : calls) {
        SCOPED_TRACE(r.what);
        // Plants a message before each call. With a container open the missing buffer is refused;
        // for the row after "close" the call must be refused as well.
        EXPECT_EQ(mirabon_render_rgba(h.c, 0, 0, nullptr, 0), MIRABON_ERROR_ARGUMENT);
        // Without a message in place the check after the call would prove nothing, so the test
        // stops here.
        ASSERT_STRNE(mirabon_last_message(h.c), "");
        EXPECT_EQ(r.call(), MIRABON_OK);
        EXPECT_STREQ(mirabon_last_message(h.c), "");
    }
}

// ---- The threads callbacks run on.

// One at a time and in frame order: at one job on the caller's thread; at
// several on the caller's or the library's, but never two at once.
struct thread_log {
    // Set where the log is constructed, which is the test's thread, the one that calls
    // mirabon_convert.
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Guards the set and the list below. Were two callbacks to overlap, the log must still be
    // sound enough to report it rather than be damaged by it.
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::vector<std::string> calls;  // "open NAME", "write", "close", "text"
    void enter(const std::string& what)
    {
        // The value before the addition is 0 for a callback that is alone. A second one arriving
        // meanwhile gets 1 and is counted as an overlap.
        if (inside.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        {
            std::lock_guard<std::mutex> hold(lock);
            threads.insert(std::this_thread::get_id());
            calls.push_back(what);
        }
        // Room for another thread to come in, were the calls not serialised.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Comes last, after the pause, so that the whole stay counts as being inside.
        inside.fetch_sub(1);
    }
};

TEST(callback_threads, calls_never_overlap_and_one_job_stays_on_the_callers_thread)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    std::vector<std::string> order_at_one;
    // One job goes first because its order of images is what the round with four jobs is compared
    // with.
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        // A fresh log for each round, so that threads and calls of one do not count in the other.
        thread_log log;
        mirabon_convert_options o = in_memory(data, "m.gfo3", jobs);
        o.text = [](void* context, mirabon_stream, const char*, size_t) { static_cast<thread_log*>(context)->enter("text"); };
        o.text_context = &log;
        o.image_open = [](void* context, const char* name) -> void* {
            static_cast<thread_log*>(context)->enter(std::string("open ") + name);
            // The pointer returned here is what writing and closing receive as their image, so all
            // the callbacks reach the same log.
            return context;
        };
        o.image_write = [](void* image, const unsigned char*, size_t) {
            static_cast<thread_log*>(image)->enter("write");
            return 0;
        };
        o.image_close = [](void* image) {
            static_cast<thread_log*>(image)->enter("close");
            return 0;
        };
        o.image_context = &log;
        // Also shows that the message buffer may be left out. The log is read without its lock
        // from here on, the conversion having returned.
        ASSERT_EQ(mirabon_convert(&o, nullptr, 0), MIRABON_OK);
        EXPECT_EQ(log.overlaps.load(), 0);
        if (jobs == 1) {
            EXPECT_EQ(log.threads, std::set<std::thread::id>{log.caller});
        }
        // Each image opened, written and closed before the next is opened.
        std::vector<std::string> images;
        // Follows the calls as a two-state machine: opening needs the state closed, writing and
        // closing need it open. An image may be written in several pieces, and "text" entries are
        // passed over.
        bool open = false;
        for (const std::string& call : log.calls) {
            if (call.starts_with("open ")) {
                EXPECT_FALSE(open) << call;
                images.push_back(call);
                open = true;
            } else if (call == "close") {
                EXPECT_TRUE(open);
                open = false;
            } else if (call == "write") {
                EXPECT_TRUE(open);
            }
        }
        EXPECT_EQ(images.size(), 5u);
        if (jobs == 1) {
            order_at_one = images;
        } else {
            // More jobs must change neither the names nor the order in which the caller sees the
            // images.
            EXPECT_EQ(images, order_at_one);
        }
    }
}

}  // namespace
