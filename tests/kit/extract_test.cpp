// `mirabon-kit extract`: a batch gives the converter's images byte for byte,
// each failure under its input's name, the others going on; the summary
// counts them; the progress bar shows on a terminal only, and is gone after.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

// Builds a small container whose size and colours depend on seed, so that the inputs of a batch do
// not share their images. Both versions give five images: the first set changes at frames 0, 3 and
// 5, the second at 0 and 2. Tests below rely on this layout, on texture 1 being shown, and on
// there being a second set to damage.
gfof::container sample(int version, int seed)
{
    gfof::container c;
    c.version = version;
    for (int p = 0; p < 2; ++p) {
        std::vector<uint16_t> entries;
        // Every third entry uses the other colour format, so both kinds are converted in each
        // palette. The casts keep the low eight bits: seed 9 gives 270, which is stored as 14.
        for (int i = 0; i < 256; ++i)
            entries.push_back(i % 3 == 0 ? gfof::colour_4443(uint8_t(i), uint8_t(seed * 30), 0, uint8_t(i))
                                         : gfof::colour_555(uint8_t(i), uint8_t(p * 90), uint8_t(seed * 20)));
        c.palettes.push_back(gfof::make_palette(entries));
    }
    // Seed 0 gives 8 by 4 pixels, seed 4 gives 28 by 16.
    const uint32_t w = 8 + uint32_t(seed) * 5;
    const uint32_t h = 4 + uint32_t(seed) * 3;
    for (int t = 0; t < 2; ++t)
        c.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(w, h, [=](uint32_t x, uint32_t y) {
                                                    // Masked to 0 to 255, so each pixel is an index the
                                                    // 256-entry palettes have.
                                                    return (x * 7 + y * (3 + t) + unsigned(seed)) & 0xFF;
                                                })));
    // The third texture exists in version 3 alone, which is why the second set below starts with
    // texture 2 there and with texture 0 in version 2.
    if (version == 3)
        c.textures.push_back(gfof::make_texture(gfof::format_intensity4, gfof::fill_grid(w, h, [=](uint32_t x, uint32_t y) {
                                                    return (x + y + unsigned(seed)) & 0xF;
                                                })));
    // Each pair is a frame and an index, palettes first and textures second. In the first set the
    // palette changes at frame 3 and the texture at frame 5, so three different pictures follow
    // from two palettes and two textures.
    c.sets = {gfof::make_set({{0, 0}, {3, 1}}, {{0, 0}, {5, 1}}),
              gfof::make_set({{0, 1}}, {{0, uint16_t(version == 3 ? 2 : 0)}, {2, 1}})};
    return c;
}

// A folder of inputs: names with spaces and quotes, both versions, one
// damaged after its first set, one that cannot be read.
struct batch {
    // The inputs expected to convert, in the order they are given on the command line.
    std::vector<std::string> good;
    std::string damaged = "damaged \"one\".gfo3";
    std::string unreadable = "locked one.gfo3";

    // The order the inputs are passed in, and so the order in which their messages are expected.
    // The damaged one goes fourth, with good ones after it to show that the batch goes on, and the
    // unreadable one last. At least three good names must be there, or the insert position lies
    // past the end.
    std::vector<std::string> all() const
    {
        std::vector<std::string> names = good;
        names.insert(names.begin() + 3, damaged);
        names.push_back(unreadable);
        return names;
    }
};

// Writes the inputs into dir and returns their names. The expectations do not stop it, so a failed
// write shows up as a failure of the test that called it.
batch write_batch(const fs::path& dir)
{
    batch b;
    // Names that break careless quoting or splitting. "-dash.gfo3" would also be read as an
    // option, so a command that takes these names bare needs "--" before them.
    const std::vector<std::string> names{"plain.gfo3",        "with space.gfo3", "it's.gfo2",
                                         "\"quoted\" name.gfo3", "a'b\"c.gfo2",  "semi;colon & amp.gfo3",
                                         "-dash.gfo3",        "many  spaces .gfo2", "x.gfo3",
                                         "y.gfo3"};
    for (size_t i = 0; i < names.size(); ++i) {
        // The ending decides the version, and the position in the list is the seed, which makes
        // each container different.
        const int version = names[i].ends_with(".gfo2") ? 2 : 3;
        EXPECT_FALSE(cli::write_file(dir, names[i], gfof::build(sample(version, int(i)))).empty());
        b.good.push_back(names[i]);
    }
    gfof::container damaged = sample(3, 4);
    // Only the tag of the second set is spoilt, so the images of the first set can still be made
    // before the failure.
    damaged.sets[1].tag = "GTPX";
    EXPECT_FALSE(cli::write_file(dir, b.damaged, gfof::build(damaged)).empty());
    // As root a mode of 000 reads all the same; a link to nothing never does.
    const fs::path locked = cli::write_file(dir, b.unreadable, gfof::build(sample(3, 1)));
    chmod(locked.c_str(), 0);
    // The file is replaced by a link to a name that does not exist, so opening it fails for root
    // as well.
    if (geteuid() == 0) {
        fs::remove(locked);
        fs::create_symlink(dir / "nowhere.gfo3", locked);
    }
    return b;
}

// What the converter made of a batch, as the measure for the kit. The runs are keyed by input name
// and keep status, messages and image count; image_count is the sum over all of them, with the
// images the damaged input gave before it failed.
struct converted {
    std::vector<std::string> images;  // names, sorted
    std::map<std::string, kit::converter_run> runs;
    size_t image_count = 0;
};

// The converter's own images of each input, each run in a copy folder.
converted convert_each(const fs::path& dir, const batch& b)
{
    converted c;
    const fs::path reference = dir / "reference";
    fs::create_directory(reference);
    for (const std::string& name : b.all()) {
        // The unreadable input is not copied, so the converter fails to open it in the reference
        // folder too and its message can be compared.
        if (name != b.unreadable)
            fs::copy_file(dir / name, reference / name);
        c.runs[name] = kit::run_converter(reference, name);
        c.image_count += size_t(c.runs[name].images);
    }
    for (const std::string& file : cli::list_files(reference))
        if (file.ends_with(".png"))
            c.images.push_back(file);
    return c;
}

// Compares the names first, so a missing or surplus image is seen, and then the bytes of each.
// images must be in the order of cli::list_files, as convert_each leaves it.
void expect_same_images(const fs::path& kit_folder, const fs::path& reference, const std::vector<std::string>& images)
{
    std::vector<std::string> written;
    for (const std::string& file : cli::list_files(kit_folder))
        if (file.ends_with(".png"))
            written.push_back(file);
    EXPECT_EQ(written, images);
    for (const std::string& image : images)
        EXPECT_EQ(cli::read_file(kit_folder / image), cli::read_file(reference / image)) << image;
}

// The messages expected from a whole batch run in its own folder: the damaged input's first, then
// the unreadable one's, as batch::all orders them.
std::string failure_lines(const batch& b, const converted& c)
{
    return kit::prefixed(b.damaged, c.runs.at(b.damaged).err) + kit::prefixed(b.unreadable, c.runs.at(b.unreadable).err);
}

// A multiset ignores the order of the lines but still notices one that is printed twice or lost.
std::multiset<std::string> lines_of(const std::string& text)
{
    std::multiset<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        // A last line without a newline gives npos here; substr then stops at the end of the text
        // and the next step ends the loop. "a\nb" gives "a" and "b", and a closing newline adds no
        // empty line.
        const size_t end = text.find('\n', at);
        lines.insert(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Only the word for failures has a singular, so this fits a batch and not a single input: 10, 50
// and 1 give "10 inputs, 50 images, 1 failure".
std::string summary(size_t inputs, size_t images, size_t failures)
{
    return std::to_string(inputs) + " inputs, " + std::to_string(images) + " images, " + std::to_string(failures) +
           " failure" + (failures == 1 ? "" : "s");
}

// Beside each input, on three threads across inputs and images.
TEST(extract, a_batch_beside_its_inputs_gives_the_converters_images_and_names_each_failure)
{
    cli::temp_dir dir;
    const batch b = write_batch(dir.path);
    const converted c = convert_each(dir.path, b);
    // These three make sure the batch is what the test needs: one input that fails after giving
    // some images, and one that fails outright.
    ASSERT_EQ(c.runs.at(b.damaged).status, 1);
    ASSERT_GT(c.runs.at(b.damaged).images, 0);
    ASSERT_EQ(c.runs.at(b.unreadable).status, 1);

    // The "--" ends the options, since one of the inputs begins with a dash.
    std::vector<std::string> args{"extract", "-j", "3", "--"};
    const std::vector<std::string> all = b.all();
    args.insert(args.end(), all.begin(), all.end());
    const cli::run_result r = kit::run_kit(args, dir.path);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    // The inputs finish in any order, but are told in theirs.
    const std::string damaged = kit::prefixed(b.damaged, c.runs.at(b.damaged).err);
    const std::string unreadable = kit::prefixed(b.unreadable, c.runs.at(b.unreadable).err);
    EXPECT_EQ(r.err, damaged + unreadable);
    // The expected text is itself made by a helper, so one line of each failure is also checked
    // against words written out here.
    EXPECT_NE(damaged.find("mirabon-kit: damaged \"one\".gfo3: failed.\n"), std::string::npos);
    EXPECT_NE(unreadable.find("mirabon-kit: locked one.gfo3: error opening locked one.gfo3\n"), std::string::npos);

    std::string expected;
    // A failed input gets no line of its own on standard output, yet the images it gave are
    // counted in the summary.
    for (const std::string& name : b.good)
        expected += name + ": " + std::to_string(c.runs.at(name).images) + " images\n";
    expected += summary(all.size(), c.image_count, 2) + "\n";
    EXPECT_EQ(r.out, expected);

    std::vector<std::string> beside;
    // The reference folder lies inside dir and is listed with it; names with a slash are left out
    // so that the converter's own images are not taken for the kit's.
    for (const std::string& file : cli::list_files(dir.path))
        if (file.ends_with(".png") && file.find('/') == std::string::npos)
            beside.push_back(file);
    EXPECT_EQ(beside, c.images);
    for (const std::string& image : c.images)
        EXPECT_EQ(cli::read_file(dir.path / image), cli::read_file(dir.path / "reference" / image)) << image;
}

// Into a folder that is made, named from each input's file name alone.
TEST(extract, into_a_new_folder_names_the_images_from_the_file_names)
{
    cli::temp_dir dir;
    fs::create_directory(dir.path / "in");
    const batch b = write_batch(dir.path / "in");
    const converted c = convert_each(dir.path / "in", b);
    // Neither out nor out/new exists yet, so the command has to make both levels. No "--" is
    // needed, as "in/" before each name hides the leading dash.
    std::vector<std::string> args{"extract", "-q", "-o", "out/new"};
    for (const std::string& name : b.all())
        args.push_back("in/" + name);
    const cli::run_result r = kit::run_kit(args, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    // -q: the failures and the summary, nothing else.
    const std::string damaged = kit::prefixed("in/" + b.damaged, c.runs.at(b.damaged).err);
    // Written out by hand, because the converter ran inside its own folder and its message names
    // the file without the "in/" that the kit was given.
    std::string unreadable = "mirabon-kit: in/" + b.unreadable + ": error opening in/" + b.unreadable + "\n" +
                             "mirabon-kit: in/" + b.unreadable + ": failed.\n";
    EXPECT_EQ(r.err, damaged + unreadable);
    EXPECT_EQ(r.out, summary(b.all().size(), c.image_count, 2) + "\n");
    // The reference images were named without any folder, so equal names show that "in/" did not
    // get into the kit's.
    expect_same_images(dir.path / "out/new", dir.path / "in/reference", c.images);
    // Nothing beside the inputs.
    for (const std::string& file : cli::list_files(dir.path / "in"))
        EXPECT_TRUE(file.rfind("reference/", 0) == 0 || !file.ends_with(".png")) << file;
}

// The damaged and the unreadable input are in the folder as well, but are not passed.
TEST(extract, every_input_converted_is_status_0)
{
    cli::temp_dir dir;
    const batch b = write_batch(dir.path);
    std::vector<std::string> args{"extract", "-o", "out", "--"};
    args.insert(args.end(), b.good.begin(), b.good.end());
    const cli::run_result r = kit::run_kit(args, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(", 0 failures\n")) << r.out;
}

// A pipe gets no byte of the bar: standard error holds the failures alone.
TEST(extract, no_progress_bar_on_a_pipe)
{
    cli::temp_dir dir;
    const batch b = write_batch(dir.path);
    const converted c = convert_each(dir.path, b);
    std::vector<std::string> args{"extract", "-j", "1", "-o", "out", "--"};
    const std::vector<std::string> all = b.all();
    args.insert(args.end(), all.begin(), all.end());
    const cli::run_result r = kit::run_kit(args, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    // One thread: the inputs in order.
    EXPECT_EQ(r.err, failure_lines(b, c));
    // The bar starts its redraws with a carriage return and no input name holds one, so a single
    // one in either stream would come from the bar.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// On a terminal the bar shows how far the batch is, and the screen at the
// end holds the lines of the run and no trace of it.
TEST(extract, progress_bar_on_a_terminal_is_gone_when_the_run_ends)
{
    cli::temp_dir dir;
    const batch b = write_batch(dir.path);
    const converted c = convert_each(dir.path, b);
    std::vector<std::string> args{"extract", "-o", "out", "--"};
    const std::vector<std::string> all = b.all();
    args.insert(args.end(), all.begin(), all.end());
    const kit::pty_result r = kit::run_kit_in_pty(args, dir.path, 100);
    // Where no terminal can be had the test is skipped, before the fields of a run that did not
    // happen are looked at.
    if (r.no_terminal)
        GTEST_SKIP() << kit::no_terminal_reason;
    ASSERT_TRUE(r.exited);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    const std::string total = "/" + std::to_string(c.image_count) + " images";
    EXPECT_NE(r.screen_bytes.find("\r["), std::string::npos) << r.screen_bytes;
    EXPECT_NE(r.screen_bytes.find(total), std::string::npos) << r.screen_bytes;
    // The bar must get to its end, "50/50 images" for a total of 50, although two inputs fail. The
    // total is therefore the number of images that come out, without those the damaged input never
    // gave.
    EXPECT_NE(r.screen_bytes.find(std::to_string(c.image_count) + total), std::string::npos) << r.screen_bytes;

    bool unknown = false;
    // The bytes are replayed into the lines a user would be left with, so text that was drawn and
    // then wiped does not count. unknown has to stay false for the result to be relied on.
    const std::vector<std::string> screen = kit::final_screen(r.screen_bytes, unknown);
    EXPECT_FALSE(unknown) << r.screen_bytes;
    // Both output streams end up on the same screen, so the lines are compared without their
    // order; the summary alone has a fixed place, the last line.
    std::multiset<std::string> expected = lines_of(failure_lines(b, c));
    for (const std::string& name : b.good)
        expected.insert(name + ": " + std::to_string(c.runs.at(name).images) + " images");
    expected.insert(summary(all.size(), c.image_count, 2));
    EXPECT_EQ(std::multiset<std::string>(screen.begin(), screen.end()), expected) << r.screen_bytes;
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), summary(all.size(), c.image_count, 2));
    // The limit is the 100 passed to run_kit_in_pty above.
    for (const std::string& line : screen)
        EXPECT_LT(line.size(), 100u) << line;
    expect_same_images(dir.path / "out", dir.path / "reference", c.images);
}

TEST(extract, quiet_on_a_terminal_shows_no_bar)
{
    cli::temp_dir dir;
    const batch b = write_batch(dir.path);
    const converted c = convert_each(dir.path, b);
    std::vector<std::string> args{"extract", "-q", "-o", "out", "--"};
    args.insert(args.end(), b.good.begin(), b.good.end());
    const kit::pty_result r = kit::run_kit_in_pty(args, dir.path);
    if (r.no_terminal)
        GTEST_SKIP() << kit::no_terminal_reason;
    EXPECT_EQ(r.exit_code, 0);
    // A terminal turns each newline into "\r\n". The first carriage return must be the one in the
    // last line end, so nothing was redrawn before it and the output is one line.
    EXPECT_EQ(r.screen_bytes.find('\r'), r.screen_bytes.rfind("\r\n"));
    bool unknown = false;
    // The count of the whole batch less the images of the damaged input, which is not passed here.
    EXPECT_EQ(kit::final_screen(r.screen_bytes, unknown),
              std::vector<std::string>{summary(b.good.size(), c.image_count - size_t(c.runs.at(b.damaged).images), 0)});
    EXPECT_FALSE(unknown);
}

// libpng refuses an image without pixels and leaves its file empty behind:
// a failure of its input, and not an image.
TEST(extract, an_image_libpng_refuses_fails_its_input_and_is_not_counted)
{
    cli::temp_dir dir;
    gfof::container c = sample(3, 2);
    // A texture 0 pixels wide and 4 high takes the place of texture 1, which is shown at frame 5
    // of the first set and frame 2 of the second. The images before frame 5 stay good.
    c.textures[1] = gfof::make_texture_from_texels(0, 4, gfof::format_indexed8, gfof::bytes(32, 0));
    ASSERT_FALSE(cli::write_file(dir.path, "zero.gfo3", gfof::build(c)).empty());
    fs::create_directory(dir.path / "reference");
    fs::copy_file(dir.path / "zero.gfo3", dir.path / "reference/zero.gfo3");
    const kit::converter_run converter = kit::run_converter(dir.path / "reference", "zero.gfo3");
    ASSERT_EQ(converter.status, 1);
    // Makes sure the failure is libpng's refusal and not some other fault in the container.
    ASSERT_NE(converter.err.find("PNG Error: "), std::string::npos);
    const cli::run_result r = kit::run_kit({"extract", "zero.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kit::prefixed("zero.gfo3", converter.err));
    // One input and one failure, both in the singular, which the summary helper does not cover for
    // inputs.
    EXPECT_EQ(r.out, "1 input, " + std::to_string(converter.images) + " images, 1 failure\n");
    // The converter leaves the empty file of the refused image; the kit
    // leaves only whole ones, and no temporary.
    std::vector<std::string> left;
    for (const std::string& file : cli::list_files(dir.path))
        if (file.rfind("reference/", 0) != 0 && file != "zero.gfo3")
            left.push_back(file);
    // As many files as images counted, so an empty or temporary file would make one too many; each
    // is then read as a PNG to show it is whole.
    EXPECT_EQ(left.size(), size_t(converter.images));
    for (const std::string& file : left)
        EXPECT_TRUE(cli::read_png(dir.path / file).ok) << file;
    // The two besides the images are the copied input and the empty file. Texture 1 is shown in
    // both sets but leaves one empty file, so the converter went no further after the first
    // refusal.
    EXPECT_EQ(cli::list_files(dir.path / "reference").size(), size_t(converter.images) + 2);
}

// `mirabon-kit COMMAND > /dev/full` as a shell runs it: the lines are lost,
// so the command fails with a message, whatever it wrote besides.
class lost_lines : public testing::TestWithParam<const char*> {};

TEST_P(lost_lines, standard_output_on_a_full_device_fails_with_a_message)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "a.gfo3", gfof::build(sample(3, 0))).empty());
    // The shell takes the argument after its script as $0, here the path of the kit, and the
    // quotes keep a path with spaces in one piece. With exec the kit replaces the shell, so the
    // status seen is its own.
    const std::string line = std::string("exec \"$0\" ") + GetParam() + " a.gfo3 >/dev/full";
    const cli::run_result r = cli::run_program("/bin/sh", {"sh", "-c", line, MIRABON_KIT_BINARY}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    // Every write to /dev/full fails with ENOSPC, which gives the system's words at the end of the
    // message.
    EXPECT_EQ(r.err, "mirabon-kit: standard output: No space left on device\n");
}

// The command serves as the name of its test too, so it may hold only characters that GoogleTest
// allows in a name.
INSTANTIATE_TEST_SUITE_P(commands, lost_lines, testing::Values("list", "extract", "animate"),
                         [](const auto& info) { return std::string(info.param); });

using usage_case = kit::refused_usage;

// Each case holds a test name, the arguments and the message expected for them.
class extract_usage : public testing::TestWithParam<usage_case> {};

// The helper is given the bytes of a good container, so a refusal comes from the arguments and not
// from the input.
TEST_P(extract_usage, bad_usage_prints_the_usage_and_converts_nothing)
{
    kit::expect_refused_usage(GetParam(), gfof::build(sample(3, 0)));
}

// Options are also refused when they come after the input. The twenty-digit thread count does not
// fit in 64 bits, yet must be reported as out of range with its digits unchanged, not wrapped or
// called no number. Case names keep to letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(command_line, extract_usage,
                         testing::Values(usage_case{"no_input", {"extract"}, "extract: no input given"},
                                         usage_case{"no_input_after_options", {"extract", "-q", "-o", "x"},
                                                    "extract: no input given"},
                                         usage_case{"jobs_0", {"extract", "-j", "0", "a.gfo3"},
                                                    "-j: 0 is not between 1 and 256"},
                                         usage_case{"jobs_too_many", {"extract", "a.gfo3", "-j", "257"},
                                                    "-j: 257 is not between 1 and 256"},
                                         usage_case{"jobs_far_too_many", {"extract", "-j", "99999999999999999999", "a.gfo3"},
                                                    "-j: 99999999999999999999 is not between 1 and 256"},
                                         usage_case{"jobs_not_a_number", {"extract", "-j", "4x", "a.gfo3"},
                                                    "-j: '4x' is not a whole number"},
                                         usage_case{"jobs_missing", {"extract", "a.gfo3", "-j"},
                                                    "extract: option '-j' needs an argument"},
                                         usage_case{"empty_folder", {"extract", "-o", "", "a.gfo3"},
                                                    "-o: the folder name is empty"},
                                         usage_case{"empty_set", {"extract", "--set=", "a.gfo3"},
                                                    "--set: '' is not a whole number"},
                                         usage_case{"unknown_option", {"extract", "-x", "a.gfo3"},
                                                    "extract: unknown option '-x'"},
                                         usage_case{"unknown_option_after_the_inputs", {"extract", "a.gfo3", "--quiet"},
                                                    "extract: unknown option '--quiet'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes the environment of the test process itself, which the kit inherits, so the old value has
// to be put back for the tests that run after this one.
TEST(extract, a_bad_thread_count_in_the_environment_is_refused)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "a.gfo3", gfof::build(sample(3, 0))).empty());
    const char* before = std::getenv("MIRABON_JOBS");
    // Copied at once, because the pointer from getenv may no longer be good after setenv.
    const std::string kept = before != nullptr ? before : "";
    setenv("MIRABON_JOBS", "lots", 1);
    const cli::run_result r = kit::run_kit({"extract", "a.gfo3"}, dir.path);
    const cli::run_result given = kit::run_kit({"extract", "-q", "-j", "2", "a.gfo3"}, dir.path);
    // Put back before the checks. A variable that was not set is removed again and not set to an
    // empty text, which would be a different state.
    if (before != nullptr)
        setenv("MIRABON_JOBS", kept.c_str(), 1);
    else
        unsetenv("MIRABON_JOBS");
    // Status 2 marks a refused setting, apart from the 1 of inputs that fail to convert.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "mirabon-kit: MIRABON_JOBS must be a whole number from 1 to 256, not \"lots\"\n");
    // -j stands in for it.
    EXPECT_EQ(given.exit_code, 0);
    // Five images: three from the first set of the sample, at frames 0, 3 and 5, and two from the
    // second, at 0 and 2.
    EXPECT_EQ(given.out, "1 input, 5 images, 0 failures\n");
}

// A test of its own for the terminal, so that where none can be had the
// list of tests that did not run names the reason beside the tests that
// skip for it.
TEST(pseudo_terminal, missing_without_dev_pts_so_the_terminal_tests_skip)
{
    // There is nothing else to check: the test passes where a terminal can be had and is skipped
    // where not.
    if (!kit::pseudo_terminal_present())
        GTEST_SKIP() << kit::no_terminal_reason;
}

}  // namespace
