// The tree calls as a library caller makes them: the options' size rule,
// refusals of what cannot be used, and a game extracted and packed back,
// the kit's lines through the text callback.
#include <gtest/gtest.h>
#include <mirabon.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/tree_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

using kit::one_texture;

struct collected {
    std::string out;
    std::string err;
};

void collect(void* context, mirabon_stream stream, const char* bytes, size_t size)
{
    auto& c = *static_cast<collected*>(context);
    (stream == MIRABON_STREAM_OUT ? c.out : c.err).append(bytes, size);
}

TEST(tree_api, options_init_takes_its_size_and_refuses_a_smaller_one)
{
    mirabon_tree_options options;
    std::memset(&options, 0x5A, sizeof options);
    ASSERT_EQ(mirabon_tree_options_init(&options), MIRABON_OK);
    EXPECT_EQ(options.size, sizeof options);
    EXPECT_EQ(options.jobs, 0u);
    EXPECT_EQ(options.flags, 0u);
    EXPECT_EQ(options.text, nullptr);
    EXPECT_EQ(mirabon_tree_options_init_sized(&options, sizeof(size_t)), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_tree_options_init_sized(nullptr, sizeof options), MIRABON_ERROR_ARGUMENT);
}

TEST(tree_api, unusable_arguments_are_refused_with_their_reason)
{
    cli::temp_dir dir;
    fs::create_directories(dir.path / "game");
    const std::string game = (dir.path / "game").string();
    const std::string work = (dir.path / "work").string();
    mirabon_tree_options options;
    mirabon_tree_options_init(&options);
    char message[256];
    EXPECT_EQ(mirabon_extract_tree(game.c_str(), work.c_str(), nullptr, message, sizeof message), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(message, "no options given\n");
    EXPECT_EQ(mirabon_extract_tree(nullptr, work.c_str(), &options, message, sizeof message), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_extract_tree((game + "/none").c_str(), work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(message, "the game is not a folder\n");
    options.flags = MIRABON_TREE_ALL;
    EXPECT_EQ(mirabon_extract_tree(game.c_str(), work.c_str(), &options, message, sizeof message), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(message, "a flag this call does not take\n");
    options.flags = MIRABON_TREE_INDEXED;
    EXPECT_EQ(mirabon_pack_tree(game.c_str(), game.c_str(), work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_ARGUMENT);
    options.flags = 0;
    options.name_count = 1;
    EXPECT_EQ(mirabon_pack_tree(game.c_str(), game.c_str(), work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(message, "a count without its list\n");
    EXPECT_FALSE(fs::exists(dir.path / "work"));
}

TEST(tree_api, a_game_goes_out_and_back_with_the_kits_lines)
{
    cli::temp_dir dir;
    const gfof::container c = one_texture();
    fs::create_directories(dir.path / "game" / "a");
    fs::create_directories(dir.path / "game" / "b");
    cli::write_file(dir.path / "game" / "a", "tex.gfo3", gfof::build(c));
    cli::write_file(dir.path / "game" / "b", "tex.gfo3", gfof::build(c));
    cli::write_file(dir.path / "game" / "b", "bad.gfo3", gfof::bytes(40, 'x'));
    const std::string game = (dir.path / "game").string();
    const std::string work = (dir.path / "work").string();
    const std::string mod = (dir.path / "mod").string();
    collected lines;
    mirabon_tree_options options;
    mirabon_tree_options_init(&options);
    options.text = collect;
    options.text_context = &lines;
    char message[512];
    EXPECT_EQ(mirabon_extract_tree(game.c_str(), work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_CONTAINER);
    EXPECT_TRUE(std::string(message).starts_with("mirabon-kit: " + game + "/b/bad.gfo3: ")) << message;
    EXPECT_EQ(lines.err, message);
    EXPECT_TRUE(lines.out.ends_with("3 inputs, 2 images, 1 failure\n")) << lines.out;
    fs::remove(dir.path / "game" / "b" / "bad.gfo3");

    const gfof::texel_grid edited = gfof::fill_grid(16, 8, [](uint32_t x, uint32_t y) { return 255 - x - 16 * y; });
    const gfof::bytes pixels = gfof::expected_rgba(edited, gfof::format_indexed8, c.palettes[0].entries);
    ASSERT_TRUE(cli::write_png(dir.path / "work" / "b" / "tex.gfo3_00_000.png", 16, 8, pixels));
    lines = collected{};
    EXPECT_EQ(mirabon_pack_tree(work.c_str(), game.c_str(), mod.c_str(), &options, message, sizeof message), MIRABON_OK)
        << message;
    EXPECT_STREQ(message, "");
    EXPECT_TRUE(lines.out.ends_with("2 containers: 1 packed, 1 unchanged, 0 failures\n")) << lines.out;
    EXPECT_EQ(cli::list_files(dir.path / "mod"), std::vector<std::string>{"b/tex.gfo3"});

    // Again: the output exists, a refusal naming it.
    EXPECT_EQ(mirabon_pack_tree(work.c_str(), game.c_str(), mod.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_EDIT);
    EXPECT_EQ(std::string(message), "mirabon-kit: " + mod + "/b/tex.gfo3: exists already (--force replaces it)\n");
    options.flags = MIRABON_TREE_FORCE | MIRABON_TREE_ALL;
    EXPECT_EQ(mirabon_pack_tree(work.c_str(), game.c_str(), mod.c_str(), &options, message, sizeof message), MIRABON_OK)
        << message;
    EXPECT_EQ(cli::list_files(dir.path / "mod"), (std::vector<std::string>{"a/tex.gfo3", "b/tex.gfo3"}));
}

}  // namespace
