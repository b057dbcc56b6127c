// The tree calls as a library caller makes them: the options' size rule,
// refusals of what cannot be used, and a game extracted and packed back,
// the kit's lines through the text callback.
#include <gtest/gtest.h>
#include <mirabon.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/tree_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

using kit::one_texture;

// Keeps the two streams apart, so a test can check that a failure's line went to the error stream
// and the summary to the other.
struct collected {
    std::string out;
    std::string err;
};

// The text callback, with a collected as its context. It appends by length and so needs no
// terminator, and a line that comes in several pieces is joined again.
void collect(void* context, mirabon_stream stream, const char* bytes, size_t size)
{
    auto& c = *static_cast<collected*>(context);
    (stream == MIRABON_STREAM_OUT ? c.out : c.err).append(bytes, size);
}

TEST(tree_api, options_init_takes_its_size_and_refuses_a_smaller_one)
{
    mirabon_tree_options options;
    // Filled with a value other than 0, so that every zero and null checked below must have been
    // written by the init call.
    std::memset(&options, 0x5A, sizeof options);
    ASSERT_EQ(mirabon_tree_options_init(&options), MIRABON_OK);
    EXPECT_EQ(options.size, sizeof options);
    EXPECT_EQ(options.jobs, 0u);
    EXPECT_EQ(options.flags, 0u);
    EXPECT_EQ(options.text, nullptr);
    EXPECT_EQ(options.progress, nullptr);
    EXPECT_EQ(options.progress_context, nullptr);
    // A size that covers only the size field itself is too small to be any set of options.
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
    // A path that does not exist gets the same answer as one that is not a folder.
    EXPECT_EQ(mirabon_extract_tree((game + "/none").c_str(), work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(message, "the game is not a folder\n");
    // A flag that packing takes, as the last pack of the round trip below shows, but extraction
    // refuses.
    options.flags = MIRABON_TREE_ALL;
    EXPECT_EQ(mirabon_extract_tree(game.c_str(), work.c_str(), &options, message, sizeof message), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(message, "a flag this call does not take\n");
    options.flags = MIRABON_TREE_INDEXED;
    EXPECT_EQ(mirabon_pack_tree(game.c_str(), game.c_str(), work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_ARGUMENT);
    // Cleared so that the next refusal can only come from the count, whose list the init call left
    // null.
    options.flags = 0;
    options.name_count = 1;
    EXPECT_EQ(mirabon_pack_tree(game.c_str(), game.c_str(), work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(message, "a count without its list\n");
    // The refusals come before anything is written: not even the output folder has been made.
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
    // Forty bytes that are no container. The extraction must report it and still write the images
    // of the other two.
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
    // The message is the failing input's line, and the next check wants the error stream to hold
    // that line and nothing else.
    EXPECT_TRUE(std::string(message).starts_with("mirabon-kit: " + game + "/b/bad.gfo3: ")) << message;
    EXPECT_EQ(lines.err, message);
    EXPECT_TRUE(lines.out.ends_with("3 inputs, 2 images, 1 failure\n")) << lines.out;
    // The pack below is to count two containers, so the unreadable one goes.
    fs::remove(dir.path / "game" / "b" / "bad.gfo3");

    // Runs from 255 in the first corner down to 128 in the last (255 - 15 - 112), so the 128
    // texels all have different indices.
    const gfof::texel_grid edited = gfof::fill_grid(16, 8, [](uint32_t x, uint32_t y) { return 255 - x - 16 * y; });
    // The edited image is drawn in the container's own palette, so each of its pixels is a colour
    // the palette can give.
    const gfof::bytes pixels = gfof::expected_rgba(edited, gfof::format_indexed8, c.palettes[0].entries);
    ASSERT_TRUE(cli::write_png(dir.path / "work" / "b" / "tex.gfo3_00_000.png", 16, 8, pixels));
    // The callback appends, so the extraction's lines have to go before the pack's are checked.
    lines = collected{};
    EXPECT_EQ(mirabon_pack_tree(work.c_str(), game.c_str(), mod.c_str(), &options, message, sizeof message), MIRABON_OK)
        << message;
    EXPECT_STREQ(message, "");
    EXPECT_TRUE(lines.out.ends_with("2 containers: 1 packed, 1 unchanged, 0 failures\n")) << lines.out;
    // Only the edited container is written; the unchanged one leaves no file in the output.
    EXPECT_EQ(cli::list_files(dir.path / "mod"), std::vector<std::string>{"b/tex.gfo3"});

    // Again: the output exists, a refusal naming it.
    EXPECT_EQ(mirabon_pack_tree(work.c_str(), game.c_str(), mod.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_EDIT);
    EXPECT_EQ(std::string(message), "mirabon-kit: " + mod + "/b/tex.gfo3: exists already (--force replaces it)\n");
    // Force lets the existing file be replaced, and all writes the unchanged container as well, so
    // both appear now.
    options.flags = MIRABON_TREE_FORCE | MIRABON_TREE_ALL;
    EXPECT_EQ(mirabon_pack_tree(work.c_str(), game.c_str(), mod.c_str(), &options, message, sizeof message), MIRABON_OK)
        << message;
    EXPECT_EQ(cli::list_files(dir.path / "mod"), (std::vector<std::string>{"a/tex.gfo3", "b/tex.gfo3"}));
}

// The progress callback's asks: which one stops, and whether two ever
// overlapped (they never may, at any count of jobs).
struct stopper {
    uint64_t count;                // the containers: the asks between them have it as their total
    int stop_between;              // stop when asked before this container is begun; -1: never
    bool stop_within;              // stop at the first ask from within a container
    // How many calls of ask are under way. This and the fields below are atomic because with
    // several jobs the asks may come from different threads.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> between{0};
    std::atomic<int> within{0};
};

// Sorts each ask into between or within containers, counts it, and answers 1 to stop or 0 to go
// on.
int ask(void* context, uint64_t done, uint64_t total)
{
    auto& s = *static_cast<stopper*>(context);
    // fetch_add gives the count from before this call, so anything but 0 means another ask has not
    // returned yet.
    if (s.inside.fetch_add(1) != 0)
        s.overlapped = true;
    // The total tells the two kinds apart: with four containers, 2 of 4 is an ask between them,
    // while another total comes from within one.
    const bool is_between = total == s.count && done < s.count;
    ++(is_between ? s.between : s.within);
    // With stop_between at 2, the asks at 0 and 1 go on and those at 2 and above stop. The test
    // against 0 comes first because -1, meaning never, must not reach the unsigned comparison.
    const bool stop = is_between ? s.stop_between >= 0 && done >= uint64_t(s.stop_between) : s.stop_within;
    s.inside.fetch_sub(1);
    return stop ? 1 : 0;
}

std::string read_text(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, in which no container's name will be
    // found.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file left whole: images and the manifest, no temporary beside them.
void expect_only_whole_files(const fs::path& folder)
{
    for (const std::string& name : cli::list_files(folder))
        EXPECT_TRUE(name.ends_with(".png") || name.ends_with(".gfo3") || name == "mirabon-manifest.json") << name;
}

// The work and mod paths are only names until a tree call creates them; make_game fills in the
// game folder alone.
struct game_folders {
    cli::temp_dir dir;
    std::string game, work, mod;
};

// Four containers, each a folder of its own.
void make_game(game_folders& g)
{
    for (const char* folder : {"a", "b", "c", "d"}) {
        fs::create_directories(g.dir.path / "game" / folder);
        // The folder's letter is the argument that shapes the container, so the pack test can
        // build the same one again from the letter alone.
        cli::write_file(g.dir.path / "game" / folder, "tex.gfo3", gfof::build(one_texture(uint32_t(folder[0]))));
    }
    g.game = (g.dir.path / "game").string();
    g.work = (g.dir.path / "work").string();
    g.mod = (g.dir.path / "mod").string();
}

struct stop_case {
    const char* name;
    unsigned jobs;
    int stop_between;
    bool stop_within;
    // Compared only when there is one job, since then the containers are taken in order.
    std::vector<std::string> extracted;  // the folders whose images are there
};

class tree_stop : public testing::TestWithParam<stop_case> {};

TEST_P(tree_stop, extract_ends_cancelled_with_every_file_whole_and_recorded_only_when_whole)
{
    const stop_case& k = GetParam();
    game_folders g;
    make_game(g);
    // The 4 must match the number of folders make_game creates, or ask could not recognise the
    // asks between containers.
    stopper s{4, k.stop_between, k.stop_within};
    mirabon_tree_options options;
    mirabon_tree_options_init(&options);
    options.jobs = k.jobs;
    options.progress = ask;
    options.progress_context = &s;
    char message[512];
    ASSERT_EQ(mirabon_extract_tree(g.game.c_str(), g.work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_CANCELLED);
    EXPECT_STREQ(message, "stopped by the caller\n");
    EXPECT_FALSE(s.overlapped);
    EXPECT_GE(s.between.load(), 1);
    expect_only_whole_files(g.dir.path / "work");
    std::vector<std::string> images;
    for (const std::string& name : cli::list_files(g.dir.path / "work"))
        if (name.ends_with(".png"))
            images.push_back(name.substr(0, name.find('/')));
    // With four jobs it depends on timing which containers are finished when the stop comes, so
    // only the agreement of images and manifest is checked for them.
    if (k.jobs == 1) {
        EXPECT_EQ(images, k.extracted);
    }
    // The manifest records the containers whose images are all there, and no other.
    const std::string manifest = read_text(g.dir.path / "work" / "mirabon-manifest.json");
    for (const char* folder : {"a", "b", "c", "d"}) {
        const bool extracted = std::find(images.begin(), images.end(), folder) != images.end();
        // The quotes make the search match the whole name as the manifest writes it, such as
        // "a/tex.gfo3" for folder a.
        EXPECT_EQ(manifest.find(std::string("\"") + folder + "/tex.gfo3\"") != std::string::npos, extracted)
            << folder << "\n" << manifest;
    }
}

TEST_P(tree_stop, pack_ends_cancelled_with_nothing_half_written)
{
    const stop_case& k = GetParam();
    game_folders g;
    make_game(g);
    mirabon_tree_options options;
    mirabon_tree_options_init(&options);
    char message[512];
    // Extracted before the progress callback is set, so this call runs whole and the stop falls on
    // the pack alone.
    ASSERT_EQ(mirabon_extract_tree(g.game.c_str(), g.work.c_str(), &options, message, sizeof message), MIRABON_OK)
        << message;
    for (const char* folder : {"a", "b", "c", "d"}) {
        const gfof::container c = one_texture(uint32_t(folder[0]));
        // Every image is edited, so that each of the four containers has something to pack and one
        // missing from the output is missing because of the stop.
        ASSERT_TRUE(cli::write_png(g.dir.path / "work" / folder / "tex.gfo3_00_000.png", 16, 8,
                                   kit::edited_pixels(c, uint32_t(folder[0]))));
    }
    stopper s{4, k.stop_between, k.stop_within};
    options.jobs = k.jobs;
    options.progress = ask;
    options.progress_context = &s;
    ASSERT_EQ(mirabon_pack_tree(g.work.c_str(), g.game.c_str(), g.mod.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_CANCELLED);
    EXPECT_STREQ(message, "stopped by the caller\n");
    EXPECT_FALSE(s.overlapped);
    expect_only_whole_files(g.dir.path / "mod");
    std::vector<std::string> packed;
    for (const std::string& name : cli::list_files(g.dir.path / "mod"))
        packed.push_back(name.substr(0, name.find('/')));
    if (k.jobs == 1) {
        EXPECT_EQ(packed, k.extracted);
    }
}

// Stopping before the third with one job lets the asks at 0 and 1 pass, so a and b are finished. A
// stop within the first leaves none. The cases with four jobs leave the list empty because it is
// not compared.
INSTANTIATE_TEST_SUITE_P(
    tree_api, tree_stop,
    testing::Values(stop_case{"before_any", 1, 0, false, {}}, stop_case{"before_the_third", 1, 2, false, {"a", "b"}},
                    stop_case{"within_the_first", 1, -1, true, {}},
                    stop_case{"before_the_third_four_jobs", 4, 2, false, {}},
                    stop_case{"within_four_jobs", 4, -1, true, {}}),
    [](const testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

// The library's own callback over an int: set before the call, nothing is begun.
TEST(tree_api, stop_when_set_stops_the_call_before_its_first_container)
{
    game_folders g;
    make_game(g);
    int flag = 1;
    mirabon_tree_options options;
    mirabon_tree_options_init(&options);
    options.progress = mirabon_stop_when_set;
    options.progress_context = &flag;
    char message[512];
    EXPECT_EQ(mirabon_extract_tree(g.game.c_str(), g.work.c_str(), &options, message, sizeof message),
              MIRABON_ERROR_CANCELLED);
    // Even a call stopped before its first container writes the manifest, and no image.
    EXPECT_EQ(cli::list_files(g.dir.path / "work"), std::vector<std::string>{"mirabon-manifest.json"});
    // The options still point at the flag, so clearing it is enough for the same call to run to
    // its end.
    flag = 0;
    EXPECT_EQ(mirabon_extract_tree(g.game.c_str(), g.work.c_str(), &options, message, sizeof message), MIRABON_OK)
        << message;
    // One image for each of the four containers, and the manifest.
    EXPECT_EQ(cli::list_files(g.dir.path / "work").size(), 5u);
}


// A caller whose options end before the progress callback (as the tree
// calls first were) gets the default: never asked, the call run whole.
TEST(tree_api, options_ending_before_the_progress_callback_are_never_asked)
{
    game_folders g;
    make_game(g);
    // The size of the options as a caller would have them whose struct stops right before the
    // progress field.
    constexpr size_t size = offsetof(mirabon_tree_options, progress);
    // Exactly that size: under the sanitizers a byte read past it ends the test.
    std::vector<unsigned char> memory(size, 0xA5);
    // Only the fields before progress have memory behind them, so the struct must not be copied or
    // read as a whole.
    auto* options = reinterpret_cast<mirabon_tree_options*>(memory.data());
    // The size is stored in the options themselves, which is how the extraction can tell that they
    // have no progress field.
    ASSERT_EQ(mirabon_tree_options_init_sized(options, size), MIRABON_OK);
    char message[512];
    EXPECT_EQ(mirabon_extract_tree(g.game.c_str(), g.work.c_str(), options, message, sizeof message), MIRABON_OK)
        << message;
    EXPECT_EQ(cli::list_files(g.dir.path / "work").size(), 5u);
}

}  // namespace
