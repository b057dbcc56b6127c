// A texture that no frame shows is listed with what is wrong with its
// header, and with the words the converter ends with when a frame shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/json.h"

namespace {

// The edit is applied after the container is complete, and `problem` is expected word for word in
// both the text line and the JSON. `name` also becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct damage_case {
    const char* name;
    std::function<void(gfof::container&)> damage;  // done to texture 1
    std::string problem;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// a dump of the struct's bytes.
void PrintTo(const damage_case& c, std::ostream* os)
{
    *os << c.name;
}

// Texture 0 is shown; texture 1, damaged, is not unless `shown`.
gfof::container two_textures(const damage_case& d, bool shown)
{
    gfof::container c;
    // Texels are x * y, at most 15 * 7 = 105, so each has an entry in this palette of 256.
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(256, 0x8000)));
    for (int i = 0; i < 2; ++i)
        c.textures.push_back(gfof::make_texture(gfof::format_indexed8,
                                                gfof::fill_grid(16, 8, [](uint32_t x, uint32_t y) { return x * y; })));
    // Keys are frame then value, so `shown` changes only which texture frame 0 takes; the damage
    // is the same in both files.
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, uint16_t(shown ? 1 : 0)}}));
    // The damage comes last because the cases reach into textures[1], which must exist by then.
    d.damage(c);
    return c;
}

std::vector<damage_case> damage_cases()
{
    return {
        {"unknown_format_code", [](gfof::container& c) { c.textures[1].format = 9; },
         "format code 9 is none of 1, 2 and 4"},
        {"wrong_wrapper_tag", [](gfof::container& c) { c.textures[1].gfcp_tag = "GFCX"; },
         "no GFCP header with words 1 and 2"},
        {"wrong_wrapper_word", [](gfof::container& c) { c.textures[1].gfcp_word2 = 3; },
         "no GFCP header with words 1 and 2"},
        {"stored_size_not_length_less_20",
         [](gfof::container& c) {
             // The length is 64, so 64 - 20 = 44 disagrees with the stored 40.
             c.textures[1].stored_size = 40;
             c.textures[1].payload_length = 20 + 44;
         },
         "a stored size of 40 where L - 20 is 44"},
        {"expanded_size_below_the_tiles", [](gfof::container& c) { c.textures[1].expanded_size = 10; },
         "an expanded size of 10 where its tiles need 128"},
        {"stored_bytes_past_the_end",
         [](gfof::container& c) {
             // Both fields move together, so L - 20 still equals the stored size and only the end
             // of the file is left to object to: 2 << 20 is 2097152.
             c.textures[1].stored_size = 2u << 20;
             c.textures[1].payload_length = 20 + (2u << 20);
         },
         "2097152 stored bytes that run past the end of the file"},
        {"record_past_the_end", [](gfof::container& c) { c.texture_offset_override[1] = 0x7FFFFFF0; },
         "cut short"},
    };
}

class list_damage : public testing::TestWithParam<damage_case> {};

TEST_P(list_damage, names_the_problem_and_the_converters_words_for_a_frame_that_shows_it)
{
    const damage_case& d = GetParam();
    cli::temp_dir dir;
    const gfof::container unseen = two_textures(d, false);
    ASSERT_FALSE(cli::write_file(dir.path, "unseen.gfo3", gfof::build(unseen)).empty());
    ASSERT_FALSE(cli::write_file(dir.path, "shown.gfo3", gfof::build(two_textures(d, true))).empty());
    // The converter must really fail on the shown twin, or the words expected from the listing
    // below would have nothing behind them.
    const kit::converter_run shown = kit::run_converter(dir.path, "shown.gfo3");
    ASSERT_EQ(shown.status, 1);
    ASSERT_EQ(shown.err, "failed processing texture\n");

    // A case that overrides the record's offset is reported at that offset, 0x7ffffff0, not at the
    // place the layout gave it.
    const uint32_t offset = unseen.texture_offset_override.count(1) != 0 ? unseen.texture_offset_override.at(1)
                                                                          : gfof::lay_out(unseen).textures[1];
    char at[16];
    std::snprintf(at, sizeof at, "0x%x", unsigned(offset));
    const cli::run_result text = kit::run_kit({"list", "unseen.gfo3"}, dir.path);
    // Damage no frame shows does not fail the input, so the status stays 0.
    EXPECT_EQ(text.exit_code, 0) << text.err;
    const std::string line = "  texture 1: damaged, at " + std::string(at) + ": " + d.problem +
                             "; a frame that shows it fails with \"failed processing texture\"\n";
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;

    const cli::run_result json_run = kit::run_kit({"list", "--json", "unseen.gfo3"}, dir.path);
    EXPECT_EQ(json_run.exit_code, 0) << json_run.err;
    const auto document = json::parse(json_run.out);
    ASSERT_TRUE(document);
    const json::value& t = (*document)["inputs"][0]["textures"][1];
    EXPECT_EQ(t["state"].text, "damaged");
    EXPECT_EQ(t["problem"].text, d.problem);
    // Compared with what the converter just printed, line end included, where the text form has
    // the words without it.
    EXPECT_EQ(t["message"].text, shown.err);
}

INSTANTIATE_TEST_SUITE_P(kit, list_damage, testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
