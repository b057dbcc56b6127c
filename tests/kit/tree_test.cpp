// A mod project as a modder runs it: a game's tree extracted into a work
// folder with its manifest, images edited, the tree packed into a mod folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "kit/tree_support.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

using kit::edited_pixels;
using kit::one_texture;

// game/: two tex.gfo3 in different folders, one nested deeper, a text
// file, and a link back to the game that must not be walked.
struct game_tree {
    // Declared before `game`, whose initialiser reads dir.path: members are initialised in the
    // order of declaration.
    cli::temp_dir dir;
    fs::path game;
    gfof::container c;

    // Seeds 0, 1 and 2 give the three containers different texels under the same palette, so an
    // image taken from the wrong tex.gfo3 does not match.
    game_tree() : game(dir.path / "game"), c(one_texture())
    {
        fs::create_directories(game / "level1");
        fs::create_directories(game / "level2" / "deep");
        cli::write_file(game / "level1", "tex.gfo3", gfof::build(c));
        cli::write_file(game / "level2", "tex.gfo3", gfof::build(one_texture(1)));
        cli::write_file(game / "level2" / "deep", "tex.gfo3", gfof::build(one_texture(2)));
        cli::write_file(game, "readme.txt", gfof::bytes{'h', 'i', '\n'});
        // The target ".." resolves from level1, so level1/up is game itself; a walk that followed
        // it would go round through level1/up/level1/up.
        fs::create_directory_symlink("..", game / "level1" / "up");
    }
};

// Compared as a whole list, so a file too many fails a test as much as one missing.
const std::vector<std::string> tree_images = {"level1/tex.gfo3_00_000.png", "level2/deep/tex.gfo3_00_000.png",
                                              "level2/tex.gfo3_00_000.png", "mirabon-manifest.json"};

// Run from the temporary folder with relative names, which is why the expected messages begin with
// game/ and work/.
cli::run_result extract(const game_tree& t)
{
    return kit::run_kit({"extract", "-o", "work", "game"}, t.dir.path);
}

// The options in `more` go ahead of the two folders, whose order counts: the game that is read,
// then the mod that is written.
cli::run_result pack(const game_tree& t, std::vector<std::string> more = {})
{
    std::vector<std::string> args{"pack", "--images", "work"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("game");
    args.push_back("mod");
    return kit::run_kit(args, t.dir.path);
}

// The palette is the same for every seed, so the pixels made from t.c suit any of the three
// containers. The edit changes them all: at seed 0 the texels run from 0 to 127 and the edited
// ones from 255 down to 128; at seed 1 only the last texel, 128, stays as it was. A failed ASSERT
// here leaves this helper, not the test that called it.
void edit_image(const game_tree& t, const std::string& relative)
{
    ASSERT_TRUE(cli::write_png(t.dir.path / "work" / relative, 16, 8, edited_pixels(t.c)));
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string read_text(const fs::path& path)
{
    const auto bytes = cli::read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Binary, so that line ends and zero bytes land as given. The stream is a temporary, closed at the
// end of the statement, so the kit started next reads the whole text.
void write_text(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(kit_tree, extract_puts_each_container_at_its_path_and_skips_links_and_other_files)
{
    game_tree t;
    const cli::run_result r = extract(t);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The report follows the sorted paths, so level2/deep comes before level2/tex.gfo3, and the
    // link and readme.txt count neither as inputs nor as failures.
    EXPECT_EQ(r.out,
              "game/level1/tex.gfo3: 1 image\n"
              "game/level2/deep/tex.gfo3: 1 image\n"
              "game/level2/tex.gfo3: 1 image\n"
              "3 inputs, 3 images, 0 failures\n");
    EXPECT_EQ(cli::list_files(t.dir.path / "work"), tree_images);
    // Each is the converter's own image of its own container.
    const cli::run_result own = cli::run_mirabon({"tex.gfo3"}, t.game / "level2" / "deep");
    // The converter puts its image beside its input, inside the game tree, where it serves as the
    // reference for the extracted one.
    ASSERT_EQ(own.exit_code, 0);
    EXPECT_EQ(cli::read_file(t.dir.path / "work" / "level2" / "deep" / "tex.gfo3_00_000.png"),
              cli::read_file(t.game / "level2" / "deep" / "tex.gfo3_00_000.png"));
    // The paths recorded are relative to the game and work folders, without game/ or work/ in
    // front, which lets pack find the same container under either.
    const std::string manifest = read_text(t.dir.path / "work" / "mirabon-manifest.json");
    EXPECT_NE(manifest.find("\"schema_version\": 1"), std::string::npos);
    EXPECT_NE(manifest.find("\"path\": \"level2/deep/tex.gfo3\""), std::string::npos);
    EXPECT_NE(manifest.find("\"path\": \"level2/deep/tex.gfo3_00_000.png\""), std::string::npos);
}

TEST(kit_tree, a_failing_container_is_named_by_its_path_and_the_others_go_on)
{
    game_tree t;
    cli::write_file(t.game / "level1", "broken.gfo3", gfof::bytes(64, 'x'));
    const cli::run_result r = extract(t);
    EXPECT_EQ(r.exit_code, 1);
    // Only the start is compared: the path is what this test is about, not the reason the
    // container's reader gives.
    EXPECT_TRUE(r.err.starts_with("mirabon-kit: game/level1/broken.gfo3: ")) << r.err;
    EXPECT_TRUE(r.out.ends_with("4 inputs, 3 images, 1 failure\n")) << r.out;
    // The same list as for a clean run: the broken container adds no image, and the manifest is
    // written although the run ends with status 1.
    EXPECT_EQ(cli::list_files(t.dir.path / "work"), tree_images);
    EXPECT_EQ(read_text(t.dir.path / "work" / "mirabon-manifest.json").find("broken"), std::string::npos);
}

TEST(kit_tree, a_folder_needs_o_and_goes_alone)
{
    game_tree t;
    // Status 2 marks a command line refused as such, where a container that fails gives 1.
    cli::run_result r = kit::run_kit({"extract", "game"}, t.dir.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, kit::usage_error("extract: game is a folder; -o WORK says where its images go"));
    r = kit::run_kit({"extract", "-o", "w", "game", "game/level1/tex.gfo3"}, t.dir.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, kit::usage_error("extract: game is a folder, which is extracted alone"));
    // The second command did name an output folder, and even so it was not created: the refusal
    // comes before any writing.
    EXPECT_FALSE(fs::exists(t.dir.path / "w"));
}

TEST(kit_tree, name_patterns_add_containers_of_other_names)
{
    game_tree t;
    cli::write_file(t.game / "level1", "extra.bin", gfof::build(t.c));
    const cli::run_result r = kit::run_kit({"extract", "-q", "--name", "*.bin", "-o", "work", "game"}, t.dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Four inputs: the three .gfo3 and extra.bin. The pattern widens the choice of names and does
    // not replace the usual one.
    EXPECT_EQ(r.out, "4 inputs, 4 images, 0 failures\n");
    // The image keeps the container's full name, extension included, so extra.bin and an
    // extra.gfo3 beside it would not share an image name.
    EXPECT_TRUE(fs::exists(t.dir.path / "work" / "level1" / "extra.bin_00_000.png"));
}

TEST(kit_tree, pack_writes_only_the_container_whose_image_changed)
{
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    edit_image(t, "level2/tex.gfo3_00_000.png");
    cli::run_result r = pack(t);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("texture 0: 1 image changed")) << r.out;
    EXPECT_TRUE(r.out.ends_with("mod/level2/tex.gfo3: 1 texture changed, 0 appended\n"
                                "3 containers: 1 packed, 2 unchanged, 0 failures\n"))
        << r.out;
    // The two unchanged containers are only counted; without --all they get no file in mod.
    EXPECT_EQ(cli::list_files(t.dir.path / "mod"), std::vector<std::string>{"level2/tex.gfo3"});
    // Reading the result back leaves the converter's PNG in mod/level2, which has to go before the
    // folder is listed again below.
    const cli::run_result again = cli::run_mirabon({"tex.gfo3"}, t.dir.path / "mod" / "level2");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(cli::read_png(t.dir.path / "mod" / "level2" / "tex.gfo3_00_000.png").rgba, edited_pixels(t.c));

    // Again: the output is there, --force replaces it; --all copies the rest.
    r = pack(t);
    // An output in the way is a failure of its own container: the other two are still compared and
    // counted as unchanged.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirabon-kit: mod/level2/tex.gfo3: exists already (--force replaces it)\n");
    EXPECT_TRUE(r.out.ends_with("3 containers: 0 packed, 2 unchanged, 1 failure\n")) << r.out;
    fs::remove_all(t.dir.path / "mod" / "level2" / "tex.gfo3_00_000.png");
    // Three jobs for three containers; --force is needed for level2/tex.gfo3, which the first pack
    // wrote.
    r = pack(t, {"--all", "--force", "-j", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(cli::list_files(t.dir.path / "mod"),
              (std::vector<std::string>{"level1/tex.gfo3", "level2/deep/tex.gfo3", "level2/tex.gfo3"}));
    // A copy under --all is the game's file byte for byte, not a container built anew.
    EXPECT_EQ(cli::read_file(t.dir.path / "mod" / "level1" / "tex.gfo3"), cli::read_file(t.game / "level1" / "tex.gfo3"));
    // With --all the summary gains a copied count, and the edited container still counts as
    // packed: 1 + 2 makes the 3, leaving 0 unchanged.
    EXPECT_TRUE(r.out.ends_with("3 containers: 1 packed, 2 copied, 0 unchanged, 0 failures\n")) << r.out;
}

TEST(kit_tree, dry_run_lists_what_would_change_and_writes_nothing)
{
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    edit_image(t, "level1/tex.gfo3_00_000.png");
    const cli::run_result r = pack(t, {"--dry-run"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A dry run also names the image that set the container off, by its path under work, ahead of
    // the lines a real pack prints.
    EXPECT_TRUE(r.out.starts_with("work/level1/tex.gfo3_00_000.png: changed since it was extracted\n"
                                  "texture 0: 1 image changed"))
        << r.out;
    // The wording differs from a real run, "to pack" for "packed", so a script can tell the two
    // summaries apart.
    EXPECT_TRUE(r.out.ends_with("3 containers: 1 to pack, 2 unchanged, 0 failures\n")) << r.out;
    // Not even the mod folder is made.
    EXPECT_FALSE(fs::exists(t.dir.path / "mod"));
}

TEST(kit_tree, without_a_manifest_every_image_is_read_and_only_changes_are_written)
{
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    fs::remove(t.dir.path / "work" / "mirabon-manifest.json");
    edit_image(t, "level2/deep/tex.gfo3_00_000.png");
    // With no record to compare against, what counts as changed is decided by the images and the
    // containers themselves; the summary must come out as it does with a manifest.
    const cli::run_result r = pack(t);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("3 containers: 1 packed, 2 unchanged, 0 failures\n")) << r.out;
    EXPECT_EQ(cli::list_files(t.dir.path / "mod"), std::vector<std::string>{"level2/deep/tex.gfo3"});
}

// `reason` is the middle of the message only: the path before it and the advice after it differ
// between pack and extract and are added in the test. `text` is a std::string because one case
// holds zero bytes.
struct bad_manifest {
    const char* name;
    std::string text;
    std::string reason;
};

TEST(kit_tree, a_damaged_manifest_or_one_of_another_schema_is_refused_and_nothing_written)
{
    // The damaged text is 71 bytes long and stops after its opening bracket, so the missing value
    // is reported at offset 71, its end. The not_ours case has a wrong schema name and a wrong
    // version, and the name is what gets reported, so it is checked first. The binary case gives
    // its length, 10, because a plain C string would end before the two zero bytes.
    const bad_manifest cases[] = {
        {"damaged", "{\"schema\": \"mirabon-kit manifest\", \"schema_version\": 1, \"containers\": [",
         "damaged: not JSON (a value missing at byte 71)"},
        {"other_schema", "{\"schema\": \"mirabon-kit manifest\", \"schema_version\": 7}",
         "is of schema version 7, which this mirabon-kit does not read (it reads 1)"},
        {"not_ours", "{\"schema\": \"mirabon-kit list\", \"schema_version\": 3}",
         "is not a manifest mirabon-kit wrote (no \"schema\": \"mirabon-kit manifest\")"},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "damaged: not JSON (an unexpected character at byte 0)"},
    };
    for (const bad_manifest& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, so that no mod folder or manifest carries over from the one
        // before.
        game_tree t;
        ASSERT_EQ(extract(t).exit_code, 0);
        edit_image(t, "level1/tex.gfo3_00_000.png");
        write_text(t.dir.path / "work" / "mirabon-manifest.json", c.text);
        cli::run_result r = pack(t);
        EXPECT_EQ(r.exit_code, 1);
        // No summary either: the manifest is refused before any container is looked at.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mirabon-kit: work/mirabon-manifest.json: " + c.reason +
                             "; nothing packed (--ignore-manifest reads every image instead)\n");
        EXPECT_FALSE(fs::exists(t.dir.path / "mod" / "level1"));
        // Extract will not merge into it either.
        r = extract(t);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "mirabon-kit: work/mirabon-manifest.json: " + c.reason +
                             "; nothing extracted (move it away to begin a new one)\n");
        // The refused manifest must stay as it was, since its owner may want to move it away or
        // repair it.
        EXPECT_EQ(read_text(t.dir.path / "work" / "mirabon-manifest.json"), c.text);
        // --ignore-manifest reads every image instead.
        r = pack(t, {"--ignore-manifest"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(cli::list_files(t.dir.path / "mod"), std::vector<std::string>{"level1/tex.gfo3"});
    }
}

TEST(kit_tree, a_container_updated_after_extraction_is_refused_by_name)
{
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    edit_image(t, "level1/tex.gfo3_00_000.png");
    // A second edit, in a container the update leaves alone, shows that the refusal stops only
    // level1: 1 packed, 1 unchanged (level2/deep) and 1 failure.
    edit_image(t, "level2/tex.gfo3_00_000.png");
    // The game's update: level1's container is another now.
    cli::write_file(t.game / "level1", "tex.gfo3", gfof::build(one_texture(7)));
    cli::run_result r = pack(t);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirabon-kit: game/level1/tex.gfo3: is not the container its images were extracted from "
                     "(work/mirabon-manifest.json records another): they came from another version of it; extract "
                     "it again, or --ignore-manifest packs them onto it anyway\n");
    EXPECT_TRUE(r.out.ends_with("3 containers: 1 packed, 1 unchanged, 1 failure\n")) << r.out;
    EXPECT_EQ(cli::list_files(t.dir.path / "mod"), std::vector<std::string>{"level2/tex.gfo3"});
    // --force is here for mod/level2/tex.gfo3, which the first pack wrote; --ignore-manifest alone
    // lifts the refusal of level1.
    r = pack(t, {"--ignore-manifest", "--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(cli::list_files(t.dir.path / "mod"), (std::vector<std::string>{"level1/tex.gfo3", "level2/tex.gfo3"}));
}

// The manifest's "written" moved to the image's own second: a write within
// that second could hide behind the same size and time.
void written_in_the_second_of(const fs::path& work, const fs::path& image)
{
    // The image's own modification time is read back from the file system, cut to whole seconds as
    // the manifest's field is.
    struct stat info {};
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    const fs::path path = work / "mirabon-manifest.json";
    const std::string text = read_text(path);
    // Only the number after "written" changes; the sizes, times and digests recorded for the
    // images stay as extract left them.
    write_text(path, std::regex_replace(text, std::regex("\"written\": [0-9]+"),
                                        "\"written\": " + std::to_string(info.st_mtim.tv_sec)));
}

// Sets both the access and the modification time, to the nanosecond, so a time taken from stat can
// be put back exactly.
void set_time(const fs::path& path, const timespec& when)
{
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(kit_tree, an_image_touched_but_unchanged_is_unchanged)
{
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    const fs::path image = t.dir.path / "work" / "level1" / "tex.gfo3_00_000.png";
    const auto bytes = cli::read_file(image);
    ASSERT_TRUE(bytes);
    // The same bytes written again, so the size and the content still match the record and only
    // the time can differ.
    cli::write_file(image.parent_path(), image.filename(), *bytes);
    // 2000000000 seconds lies in 2033, far from the time recorded at extraction, so the time
    // cannot vouch for the image and the bytes have to.
    set_time(image, timespec{2000000000, 5});
    const cli::run_result r = pack(t);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "3 containers: 0 packed, 3 unchanged, 0 failures\n");
    EXPECT_FALSE(fs::exists(t.dir.path / "mod" / "level1"));
}

TEST(kit_tree, an_image_edited_in_the_same_second_at_the_same_size_is_caught_by_its_digest)
{
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    const fs::path image = t.dir.path / "work" / "level1" / "tex.gfo3_00_000.png";
    struct stat before {};
    ASSERT_EQ(stat(image.c_str(), &before), 0);
    auto bytes = cli::read_file(image);
    ASSERT_TRUE(bytes);
    // The same size, and the very time it had: only the bytes tell. One
    // byte of the image data changed makes a PNG libpng refuses, so a pack
    // that read it says so.
    (*bytes)[bytes->size() - 20] ^= 0x01;
    // A PNG ends with its 12-byte IEND chunk, and the 4 bytes before that are the previous chunk's
    // CRC, so size - 20 falls in that chunk's data and leaves the file's structure and length
    // alone.
    cli::write_file(image.parent_path(), image.filename(), *bytes);
    // After the write, which gives the file a new time; the other way round the old time would be
    // lost again.
    set_time(image, before.st_mtim);
    // Now size and time both match the record, and the image's second equals the manifest's, the
    // one case in which the match is not enough and the digest is taken.
    written_in_the_second_of(t.dir.path / "work", image);
    const cli::run_result r = pack(t);
    // The failure is the proof wanted here: an image passed over by its size and time would have
    // counted as unchanged with status 0.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("mirabon-kit: work/level1/tex.gfo3_00_000.png: ")) << r.err;
    EXPECT_TRUE(r.out.ends_with("3 containers: 0 packed, 2 unchanged, 1 failure\n")) << r.out;

    // Before the manifest's second, the same size and time are trusted
    // without a byte read, as git trusts its index.
    const std::string text = read_text(t.dir.path / "work" / "mirabon-manifest.json");
    // For an image of second 100 this records 101, so the image was last touched before the
    // manifest was written and its size and time are enough.
    write_text(t.dir.path / "work" / "mirabon-manifest.json",
               std::regex_replace(text, std::regex("\"written\": [0-9]+"),
                                  "\"written\": " + std::to_string(before.st_mtim.tv_sec + 1)));
    // The image is still the broken one, so a pack that opened it would fail; 3 unchanged means it
    // was not decoded.
    EXPECT_EQ(pack(t).out, "3 containers: 0 packed, 3 unchanged, 0 failures\n");
}

TEST(kit_tree, extracting_again_merges_the_manifest)
{
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    fs::create_directories(t.dir.path / "game2" / "level3");
    cli::write_file(t.dir.path / "game2" / "level3", "tex.gfo3", gfof::build(t.c));
    // game2 holds only level3, so the level1 and level2 records looked for below can come only
    // from the first extraction.
    ASSERT_EQ(kit::run_kit({"extract", "-q", "-o", "work", "game2"}, t.dir.path).exit_code, 0);
    const std::string manifest = read_text(t.dir.path / "work" / "mirabon-manifest.json");
    for (const char* path : {"\"level1/tex.gfo3\"", "\"level2/tex.gfo3\"", "\"level3/tex.gfo3\""})
        EXPECT_NE(manifest.find(path), std::string::npos) << path;
}

}  // namespace

namespace {

// A palette file edited is a change of its container, packed from beside
// its images.
TEST(kit_tree, an_edited_palette_file_packs_its_container)
{
    game_tree t;
    const cli::run_result r = kit::run_kit({"extract", "-q", "--palettes", "-o", "work", "game"}, t.dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path file = t.dir.path / "work" / "level2" / "tex.gfo3_palette_000.txt";
    std::string text = read_text(file);
    ASSERT_FALSE(text.empty());
    // The palette file must have a record of its own in the manifest, as that is what a later edit
    // of it is compared with.
    EXPECT_NE(read_text(t.dir.path / "work" / "mirabon-manifest.json").find("level2/tex.gfo3_palette_000.txt"),
              std::string::npos);
    // The first entry takes the second's colour (AARRGGBB after the comments).
    const size_t entry = text.find("\nE0");
    // 224, the alpha one_texture gives every entry, is E0 in hex, so the first line that begins
    // with E0 is entry 0.
    ASSERT_NE(entry, std::string::npos);
    // Counted from the newline at `entry`: 8 digits at +1 to +8, a newline at +9, and the second
    // entry at +10 to +17. The text must reach past +17 for the copy below to take a whole entry.
    ASSERT_GT(text.size(), entry + 18);
    text.replace(entry + 1, 8, text.substr(entry + 10, 8));
    write_text(file, text);
    const cli::run_result packed = pack(t);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    // One entry, though two lines now read the same: only entry 0 differs from the container's
    // palette. No image was touched, so the palette file alone sets off the pack.
    EXPECT_TRUE(packed.out.starts_with("palette 0: 1 entry changed")) << packed.out;
    EXPECT_TRUE(packed.out.ends_with("3 containers: 1 packed, 2 unchanged, 0 failures\n")) << packed.out;
    EXPECT_EQ(cli::list_files(t.dir.path / "mod"), std::vector<std::string>{"level2/tex.gfo3"});
}

}  // namespace

namespace {

// Side by side on threads, the report reads as at one: the tree's order.
TEST(kit_tree, pack_reports_in_the_trees_order_at_any_thread_count)
{
    // All three images are edited and then level1's container is replaced, so each run has both a
    // failure and packed outputs to put in order.
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    for (const char* image : {"level1/tex.gfo3_00_000.png", "level2/deep/tex.gfo3_00_000.png", "level2/tex.gfo3_00_000.png"})
        edit_image(t, image);
    cli::write_file(t.game / "level1", "tex.gfo3", gfof::build(one_texture(9)));
    std::string first;
    for (const char* jobs : {"1", "2", "8"}) {
        SCOPED_TRACE(jobs);
        // Outputs of the run before would be refused as existing already, and the reports would
        // differ for that reason.
        fs::remove_all(t.dir.path / "mod");
        const cli::run_result r = pack(t, {"-j", jobs});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("mirabon-kit: game/level1/tex.gfo3: is not the container")) << r.err;
        EXPECT_TRUE(r.out.ends_with("3 containers: 2 packed, 0 unchanged, 1 failure\n")) << r.out;
        // The run with one job sets the reference, and those with 2 and 8 are held against it.
        if (first.empty())
            first = r.out;
        EXPECT_EQ(r.out, first);
        EXPECT_EQ(cli::list_files(t.dir.path / "mod"),
                  (std::vector<std::string>{"level2/deep/tex.gfo3", "level2/tex.gfo3"}));
    }
}

}  // namespace

namespace {

// Extracting again under --no-clobber keeps every image, and each keeps the
// record of its last extraction, so an edit made since is still packed; an
// image no manifest knew is recorded as it is.
TEST(kit_tree, no_clobber_keeps_the_records_of_the_kept_images)
{
    game_tree t;
    ASSERT_EQ(extract(t).exit_code, 0);
    edit_image(t, "level1/tex.gfo3_00_000.png");
    // The edited image is kept, not replaced. Were it recorded as it stands now, the next pack
    // would take the edit for the extracted state and leave it out.
    cli::run_result r = kit::run_kit({"extract", "-q", "--no-clobber", "-o", "work", "game"}, t.dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Kept images are counted apart: 0 written and 3 kept, with no failure.
    EXPECT_EQ(r.out, "3 inputs, 0 images, 0 failures, 3 kept\n");
    const cli::run_result packed = pack(t);
    EXPECT_TRUE(packed.out.ends_with("mod/level1/tex.gfo3: 1 texture changed, 0 appended\n"
                                     "3 containers: 1 packed, 2 unchanged, 0 failures\n"))
        << packed.out;

    fs::remove(t.dir.path / "work" / "mirabon-manifest.json");
    // Cleared so that the container packed above cannot get in the way of the last pack.
    fs::remove_all(t.dir.path / "mod");
    r = kit::run_kit({"extract", "-q", "--no-clobber", "-o", "work", "game"}, t.dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With no older record, the edited level1 image was recorded as found, so it too counts as
    // unchanged from here on.
    EXPECT_EQ(pack(t).out, "3 containers: 0 packed, 3 unchanged, 0 failures\n");
}

}  // namespace

namespace {

// Containers that fail on extracting again lose their records, whatever
// stands around them in the manifest; the others keep theirs.
TEST(kit_tree, containers_failing_on_a_second_extraction_leave_the_manifest)
{
    // In sorted order the containers are level1/a, level1/tex, level2/deep/tex, level2/tex and
    // level2/z. The first, third and fifth are broken, so records go from the start, the middle
    // and the end of the list, each beside one that stays.
    game_tree t;
    cli::write_file(t.game / "level1", "a.gfo3", gfof::build(t.c));
    cli::write_file(t.game / "level2", "z.gfo3", gfof::build(t.c));
    ASSERT_EQ(extract(t).exit_code, 0);
    for (const char* broken : {"level1/a.gfo3", "level2/deep/tex.gfo3", "level2/z.gfo3"})
        cli::write_file(t.game / fs::path(broken).parent_path(), fs::path(broken).filename(), gfof::bytes(64, 'x'));
    const cli::run_result r = extract(t);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.ends_with("5 inputs, 2 images, 3 failures\n")) << r.out;
    // A record kept for a failed container would describe the old file, while the game now holds
    // another under that path.
    const std::string manifest = read_text(t.dir.path / "work" / "mirabon-manifest.json");
    for (const char* gone : {"\"level1/a.gfo3\"", "\"level2/deep/tex.gfo3\"", "\"level2/z.gfo3\""})
        EXPECT_EQ(manifest.find(gone), std::string::npos) << gone;
    for (const char* stays : {"\"level1/tex.gfo3\"", "\"level2/tex.gfo3\""})
        EXPECT_NE(manifest.find(stays), std::string::npos) << stays;
}

}  // namespace

namespace {

// The tree's options where they mean nothing: usage errors, nothing written.
// The kit run by a user a folder's mode 000 keeps out: this test's own,
// or, as root reads such a folder all the same, another's, to whom every
// file of `dir` is then given.
struct locked_run {
    // The defaults describe a child that did not exit by itself, so a run ended by a signal is not
    // taken for status 0.
    bool exited = false;
    int exit_code = -1;
    // As root: the kit cannot be run as the other user from where it was
    // built (a build folder under a home closed to others).
    bool unreachable = false;
    std::string out;
    std::string err;
};

// Runs the kit in a child with its output sent to files. As root, the child gives up its rights
// before execv, since a folder's mode does not hold root back.
locked_run run_kit_locked_out(const std::vector<std::string>& args, const fs::path& dir)
{
    constexpr uid_t other = 65534;
    locked_run result;
    const bool root = geteuid() == 0;
    if (root) {
        // lchown changes a link itself and not its target, which matters for level1/up. The walk
        // does not enter linked folders, the iterator's default, so that link cannot send it
        // round.
        EXPECT_EQ(lchown(dir.c_str(), other, other), 0);
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
            EXPECT_EQ(lchown(e.path().c_str(), other, other), 0) << e.path();
    }
    // Outside `dir`, so the logs do not turn up in the folders the tests list.
    cli::temp_dir logs;
    const std::string out_path = (logs.path / "out").string();
    const std::string err_path = (logs.path / "err").string();
    // Made before the child starts, which leaves the child nothing but system calls ahead of
    // execv.
    kit::exec_args argv;
    kit::make_kit_argv(args, argv);
    const child::outcome o = child::run(
        [&] {
            // Opened, and the folder entered, before the change of user: descriptors already open
            // go on working for a user who could not open these paths.
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2 || chdir(dir.c_str()) != 0)
                return 100;
            // Groups first and the user last: once setuid has given root up, the process may no
            // longer change its groups. Root's extra groups are dropped as well, as one of them
            // might grant what the mode is meant to deny.
            if (root && (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0))
                return 101;
            // access asks for the real user, which setuid has just changed along with the
            // effective one, so this tests the whole path to the kit as the other user. It has a
            // status of its own, 103, apart from a failed execv.
            if (access(MIRABON_KIT_BINARY, X_OK) != 0)
                return 103;
            // execv returns only when it fails, so 102 means that the kit did not start.
            execv(MIRABON_KIT_BINARY, argv.pointers.data());
            return 102;
        },
        60);
    result.exited = o.exited;
    result.exit_code = o.exit_code;
    // Without root, 103 stays an ordinary exit code, and the caller's check of the status fails on
    // it.
    result.unreachable = root && o.exited && o.exit_code == 103;
    result.out = kit::read_text(out_path);
    result.err = kit::read_text(err_path);
    return result;
}

// A folder of the game that cannot be read is named, the others go on, and
// the run fails at its end as it does for a failing container: extract,
// and pack where it walks the game (without a manifest).
TEST(kit_tree, a_folder_that_cannot_be_read_is_named_and_the_others_go_on)
{
    game_tree t;
    fs::create_directories(t.game / "level3");
    // Written while the folder is still open; after the chmod below an ordinary user could not put
    // a file there.
    cli::write_file(t.game / "level3", "tex.gfo3", gfof::build(one_texture(3)));
    ASSERT_EQ(chmod((t.game / "level3").c_str(), 0), 0);
    const std::string said = "mirabon-kit: game/level3: cannot be read as a folder: Permission denied; the "
                             "containers below it are left out\n";
    const locked_run e = run_kit_locked_out({"extract", "-o", "work", "game"}, t.dir.path);
    if (e.unreachable) {
        // The mode goes back before the test is left here, so that whatever clears the temporary
        // folder can enter level3.
        chmod((t.game / "level3").c_str(), 0755);
        GTEST_SKIP() << "as root the folder is read whatever its mode, and the kit cannot be run as uid 65534 from "
                     << MIRABON_KIT_BINARY << " (a folder on its path is closed to other users)";
    }
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.exit_code, 1) << e.err;
    EXPECT_EQ(e.err, said);
    // The unread folder shows neither in the inputs nor in the failures, so the message and the
    // exit status are all that tell of it.
    EXPECT_TRUE(e.out.ends_with("3 inputs, 3 images, 0 failures\n")) << e.out;
    EXPECT_EQ(cli::list_files(t.dir.path / "work"), tree_images);

    // This file belongs to the test's user at first; the next call of run_kit_locked_out walks the
    // folder again and hands it over with the rest.
    ASSERT_TRUE(cli::write_png(t.dir.path / "work" / "level2" / "tex.gfo3_00_000.png", 16, 8,
                               edited_pixels(one_texture(1))));
    // --ignore-manifest makes pack walk the game itself, where it meets level3; the manifest
    // extract wrote has no record from that folder.
    const locked_run p = run_kit_locked_out({"pack", "--ignore-manifest", "--images", "work", "game", "mod"}, t.dir.path);
    ASSERT_TRUE(p.exited);
    EXPECT_EQ(p.exit_code, 1) << p.err;
    EXPECT_EQ(p.err, said);
    EXPECT_TRUE(p.out.ends_with("3 containers: 1 packed, 2 unchanged, 0 failures\n")) << p.out;
    EXPECT_EQ(cli::list_files(t.dir.path / "mod"), std::vector<std::string>{"level2/tex.gfo3"});
    chmod((t.game / "level3").c_str(), 0755);
}

TEST(kit_tree, tree_options_elsewhere_are_usage_errors)
{
    // `what` is the bare message; kit::usage_error builds the whole text expected on the error
    // stream from it.
    struct refused {
        std::vector<std::string> args;
        std::string what;
    };
    // Nothing is extracted in this test, so work does not exist when the kit runs: each command
    // line has to be refused for its options before a missing folder is noticed.
    const refused cases[] = {
        {{"extract", "--name", "*.bin", "game/level1/tex.gfo3"},
         "extract: --name chooses containers in a folder, and no folder is given"},
        {{"pack", "--all", "game/level1/tex.gfo3", "new.gfo3"}, "pack: --all is for a tree (a folder GAME and a folder MOD)"},
        {{"pack", "--ignore-manifest", "game/level1/tex.gfo3", "new.gfo3"},
         "pack: --ignore-manifest is for a tree (a folder GAME and a folder MOD)"},
        {{"pack", "game", "mod"}, "pack: game is a folder; --images WORK names the folder it was extracted to"},
        {{"pack", "--images", "work", "--palettes", "work", "game", "mod"},
         "pack: on a tree the palette files are read beside the images; --palettes is for one container"},
        {{"pack", "--watch", "--dry-run", "--images", "work", "game", "mod"},
         "pack: --watch writes each rebuild; --dry-run writes nothing: take one"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, so a file written by one cannot be blamed on the next.
        game_tree t;
        const cli::run_result r = kit::run_kit(c.args, t.dir.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kit::usage_error(c.what));
        // The cases name two outputs, the folder mod and the file new.gfo3; both are looked for
        // after each, whichever the command line gave.
        EXPECT_FALSE(fs::exists(t.dir.path / "mod"));
        EXPECT_FALSE(fs::exists(t.dir.path / "new.gfo3"));
    }
}

}  // namespace
