// `mirabon-kit extract` never loses or corrupts an image: two inputs that
// would write the same names, a signal mid-run, a size limit, a thread
// that cannot be started; and the options a shell user expects (anywhere
// among the inputs, "--", --set, --no-clobber), lines in the order of the
// inputs whatever -j is.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kit/extract.h"
#include "kit/kit_support.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

// `images` images of one texture, each under a palette of its own, from
// frame 0 on; `side` pixels square.
gfof::container shown_under_palettes(int images, uint32_t side, int seed)
{
    gfof::container c;
    for (int p = 0; p < images; ++p) {
        std::vector<uint16_t> entries;
        for (int i = 0; i < 256; ++i)
            entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(p * 20 + seed), uint8_t(255 - i)));
        c.palettes.push_back(gfof::make_palette(entries));
    }
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8, gfof::fill_grid(side, side, [=](uint32_t x, uint32_t y) {
                                                return (x * x + y * 7 + (x ^ y) + unsigned(seed)) & 0xFF;
                                            })));
    std::vector<gfof::key> palette_keys;
    for (int p = 0; p < images; ++p)
        palette_keys.push_back(gfof::key{uint16_t(p), uint16_t(p)});
    c.sets.push_back(gfof::make_set(palette_keys, {{0, 0}}));
    return c;
}

// Two sets of two images each, small.
gfof::container two_sets(int seed)
{
    gfof::container c = shown_under_palettes(2, 8 + uint32_t(seed), seed);
    c.sets.push_back(gfof::make_set({{0, 1}, {4, 0}}, {{0, 0}}));
    return c;
}

std::vector<std::string> pngs_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const std::string& file : cli::list_files(dir))
        if (file.ends_with(".png"))
            names.push_back(file);
    return names;
}

// The converter's images of dir/name, by file name, from a copy of its own.
std::map<std::string, cli::bytes> converter_images(const fs::path& dir, const std::string& name)
{
    const fs::path reference = dir / ("reference of " + name);
    fs::create_directories(reference);
    fs::copy_file(dir / name, reference / name, fs::copy_options::overwrite_existing);
    EXPECT_EQ(kit::run_converter(reference, name).status, 0);
    std::map<std::string, cli::bytes> images;
    for (const std::string& file : pngs_in(reference))
        images[file] = *cli::read_file(reference / file);
    return images;
}

// ---- Two inputs of one name

class same_names : public testing::TestWithParam<const char*> {};

// a/x.gfo3 and b/x.gfo3 into one folder: b is refused before anything is
// written, and every image is a's, whole.
TEST_P(same_names, the_later_input_is_refused_and_the_earlier_written_whole)
{
    cli::temp_dir dir;
    fs::create_directories(dir.path / "a");
    fs::create_directories(dir.path / "b");
    ASSERT_FALSE(cli::write_file(dir.path / "a", "x.gfo3", gfof::build(shown_under_palettes(6, 96, 1))).empty());
    ASSERT_FALSE(cli::write_file(dir.path / "b", "x.gfo3", gfof::build(shown_under_palettes(6, 96, 2))).empty());
    const std::map<std::string, cli::bytes> a = converter_images(dir.path / "a", "x.gfo3");
    const cli::run_result r = kit::run_kit({"extract", "-j", GetParam(), "a/x.gfo3", "-o", "out", "b/x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirabon-kit: b/x.gfo3: gives images of the same names as a/x.gfo3: not converted\n");
    EXPECT_EQ(r.out, "a/x.gfo3: 6 images\n2 inputs, 6 images, 1 failure\n");
    EXPECT_EQ(cli::list_files(dir.path / "out").size(), a.size());
    for (const auto& [name, bytes] : a)
        EXPECT_EQ(cli::read_file(dir.path / "out" / name), bytes) << name;
}

// Beside the inputs, one file under two names of its folder, and the same
// name twice: each later one refused.
TEST_P(same_names, one_folder_under_two_names_is_one_folder)
{
    cli::temp_dir dir;
    fs::create_directories(dir.path / "in");
    ASSERT_FALSE(cli::write_file(dir.path / "in", "x.gfo3", gfof::build(two_sets(1))).empty());
    const cli::run_result r =
        kit::run_kit({"extract", "-j", GetParam(), "in/x.gfo3", "in/../in/x.gfo3", "in/x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "mirabon-kit: in/../in/x.gfo3: gives images of the same names as in/x.gfo3: not converted\n"
              "mirabon-kit: in/x.gfo3: gives images of the same names as in/x.gfo3: not converted\n");
    EXPECT_EQ(r.out, "in/x.gfo3: 4 images\n3 inputs, 4 images, 2 failures\n");
}

// Two inputs of names of their own before a clash: the refusal names the
// input the later one clashes with, not the first of all.
TEST_P(same_names, the_refusal_names_the_input_it_clashes_with)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "a.gfo3", gfof::build(two_sets(1))).empty());
    ASSERT_FALSE(cli::write_file(dir.path, "b.gfo3", gfof::build(two_sets(2))).empty());
    const cli::run_result r = kit::run_kit({"extract", "-j", GetParam(), "a.gfo3", "b.gfo3", "./b.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "mirabon-kit: ./b.gfo3: gives images of the same names as b.gfo3: not converted\n");
    EXPECT_EQ(r.out, "a.gfo3: 4 images\nb.gfo3: 4 images\n3 inputs, 8 images, 1 failure\n");
}

INSTANTIATE_TEST_SUITE_P(extract, same_names, testing::Values("1", "8"),
                         [](const auto& info) { return std::string("jobs_") + info.param; });

// ---- Lines in the order of the inputs

// The first input is by far the largest, so at 8 threads the others end
// first; their lines wait for it.
TEST(extract_order, lines_follow_the_inputs_whatever_ends_first)
{
    cli::temp_dir dir;
    std::vector<std::string> args{"extract", "-j", "8", "-o", "out", "large.gfo3"};
    ASSERT_FALSE(cli::write_file(dir.path, "large.gfo3", gfof::build(shown_under_palettes(8, 512, 0))).empty());
    std::string expected = "large.gfo3: 8 images\n";
    for (int i = 0; i < 7; ++i) {
        const std::string name = "small " + std::to_string(i) + ".gfo3";
        gfof::container c = two_sets(i);
        if (i == 3)
            c.sets[1].tag = "GTPX";  // fails after its first set
        ASSERT_FALSE(cli::write_file(dir.path, name, gfof::build(c)).empty());
        args.push_back(name);
        expected += i == 3 ? "" : name + ": 4 images\n";
    }
    const cli::run_result r = kit::run_kit(args, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, expected + "8 inputs, 34 images, 1 failure\n");
    EXPECT_TRUE(r.err.starts_with("mirabon-kit: small 3.gfo3: ")) << r.err;
}

// ---- Options

TEST(extract_options, options_after_the_inputs_and_names_after_a_double_dash)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "-a.gfo3", gfof::build(two_sets(1))).empty());
    ASSERT_FALSE(cli::write_file(dir.path, "b.gfo3", gfof::build(two_sets(2))).empty());
    const cli::run_result r = kit::run_kit({"extract", "b.gfo3", "-o", "out", "-q", "--", "-a.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "2 inputs, 8 images, 0 failures\n");
    EXPECT_EQ(pngs_in(dir.path / "out").size(), 8u);
    EXPECT_TRUE(fs::exists(dir.path / "out" / "-a.gfo3_01_004.png"));
}

// --set keeps to the sets named, once or more, in list, extract and
// animate alike.
TEST(extract_options, only_the_sets_asked_for)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(two_sets(3))).empty());
    ASSERT_FALSE(cli::write_file(dir.path, "y.gfo3", gfof::build(two_sets(4))).empty());
    const cli::run_result r = kit::run_kit({"extract", "--set", "1", "x.gfo3", "y.gfo3", "-o", "out", "--set=7"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "x.gfo3: 2 images\ny.gfo3: 2 images\n2 inputs, 4 images, 0 failures\n");
    EXPECT_EQ(pngs_in(dir.path / "out"), (std::vector<std::string>{"x.gfo3_01_000.png", "x.gfo3_01_004.png",
                                                                    "y.gfo3_01_000.png", "y.gfo3_01_004.png"}));
    const std::map<std::string, cli::bytes> reference = converter_images(dir.path, "x.gfo3");
    EXPECT_EQ(cli::read_file(dir.path / "out" / "x.gfo3_01_004.png"), reference.at("x.gfo3_01_004.png"));

    const cli::run_result listed = kit::run_kit({"list", "x.gfo3", "--set", "0"}, dir.path);
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_NE(listed.out.find("  set 0: "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("  set 1: "), std::string::npos) << listed.out;
    EXPECT_TRUE(listed.out.ends_with("  2 images\n")) << listed.out;

    const cli::run_result animated = kit::run_kit({"animate", "--set", "1", "-o", "webp", "x.gfo3"}, dir.path);
    EXPECT_EQ(animated.exit_code, 0) << animated.err;
    EXPECT_EQ(cli::list_files(dir.path / "webp"), std::vector<std::string>{"x.gfo3_01.webp"});
}

// --no-clobber keeps what is there, even an image edited since, and
// writes only what is missing; the summary counts what it kept.
TEST(extract_options, no_clobber_keeps_every_image_that_exists)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(two_sets(5))).empty());
    ASSERT_EQ(kit::run_kit({"extract", "-o", "out", "x.gfo3"}, dir.path).exit_code, 0);
    const cli::bytes whole = *cli::read_file(dir.path / "out" / "x.gfo3_01_004.png");
    ASSERT_FALSE(cli::write_file(dir.path / "out", "x.gfo3_00_000.png", cli::bytes{'e', 'd', 'i', 't'}).empty());
    fs::remove(dir.path / "out" / "x.gfo3_01_004.png");

    const cli::run_result r = kit::run_kit({"extract", "-o", "out", "--no-clobber", "x.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "x.gfo3: 1 image, 3 kept\n1 input, 1 image, 0 failures, 3 kept\n");
    EXPECT_EQ(cli::read_file(dir.path / "out" / "x.gfo3_00_000.png"), (cli::bytes{'e', 'd', 'i', 't'}));
    EXPECT_EQ(cli::read_file(dir.path / "out" / "x.gfo3_01_004.png"), whole);
    EXPECT_EQ(cli::list_files(dir.path / "out").size(), 4u);

    // Without it, every image is written again.
    const cli::run_result again = kit::run_kit({"extract", "-o", "out", "x.gfo3"}, dir.path);
    EXPECT_EQ(again.out, "x.gfo3: 4 images\n1 input, 4 images, 0 failures\n");
    EXPECT_NE(cli::read_file(dir.path / "out" / "x.gfo3_00_000.png"), (cli::bytes{'e', 'd', 'i', 't'}));
}

// ---- Signals

// Enough work that a signal sent after the first images lands mid-run.
struct heavy_batch {
    std::vector<std::string> args;
    std::map<std::string, cli::bytes> reference;  // one input's images, by their name after the input's
    size_t images = 0;                            // in all
};

heavy_batch write_heavy_batch(const fs::path& dir, const char* jobs)
{
    heavy_batch b;
    b.args = {"extract", "-j", jobs, "-o", "out"};
    const cli::bytes input = gfof::build(shown_under_palettes(8, 768, 3));
    for (int i = 0; i < 12; ++i) {
        const std::string name = "in" + std::to_string(i) + ".gfo3";
        EXPECT_FALSE(cli::write_file(dir, name, input).empty());
        b.args.push_back(name);
        b.images += 8;
    }
    for (const auto& [name, bytes] : converter_images(dir, "in0.gfo3"))
        b.reference[name.substr(std::string("in0.gfo3").size())] = bytes;
    return b;
}

// What a stop must leave: whole images only, each the converter's, and no
// temporary file.
void expect_only_whole_images(const fs::path& out, const heavy_batch& b, size_t& count)
{
    count = 0;
    for (const std::string& file : cli::list_files(out)) {
        ASSERT_TRUE(file.ends_with(".png")) << "left behind: " << file;
        const size_t cut = file.find(".gfo3") + 5;
        ASSERT_TRUE(b.reference.count(file.substr(cut))) << file;
        EXPECT_EQ(cli::read_file(out / file), b.reference.at(file.substr(cut))) << file;
        ++count;
    }
}

struct signal_case {
    const char* name;
    int signal;
    const char* jobs;
};

class extract_signal : public testing::TestWithParam<signal_case> {};

TEST_P(extract_signal, stops_cleanly_with_the_summary_so_far)
{
    const signal_case& c = GetParam();
    cli::temp_dir dir;
    const heavy_batch b = write_heavy_batch(dir.path, c.jobs);
    const fs::path out = dir.path / "out";
    const kit::signalled_run r =
        kit::run_kit_until(b.args, dir.path, c.signal, [&] { return kit::holds_file_ending(out, ".png"); });
    ASSERT_TRUE(r.sent) << "the run ended before its first image: " << r.out;
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 128 + c.signal);
    EXPECT_EQ(r.err, "");
    size_t written = 0;
    expect_only_whole_images(out, b, written);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, b.images);
    const std::regex summary("(^|\n)([0-9]+) of 12 inputs, " + std::to_string(written) +
                             (written == 1 ? " image" : " images") + ", 0 failures, interrupted\n$");
    EXPECT_TRUE(std::regex_search(r.out, summary)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(extract, extract_signal,
                         testing::Values(signal_case{"interrupt_one_thread", SIGINT, "1"},
                                         signal_case{"interrupt_eight_threads", SIGINT, "8"},
                                         signal_case{"terminate", SIGTERM, "3"},
                                         signal_case{"hang_up", SIGHUP, "3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C on a terminal: the bar is wiped, the summary says so.
TEST(extract_signal_on_a_terminal, the_bar_is_wiped_and_the_summary_printed)
{
    cli::temp_dir dir;
    const heavy_batch b = write_heavy_batch(dir.path, "2");
    const fs::path out = dir.path / "out";
    const kit::pty_result r =
        kit::run_kit_in_pty(b.args, dir.path, 100, 60, [&] { return kit::holds_file_ending(out, ".png"); });
    if (r.no_terminal)
        GTEST_SKIP() << kit::no_terminal_reason;
    ASSERT_TRUE(r.interrupted);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_NE(r.screen_bytes.find("\r["), std::string::npos) << r.screen_bytes;
    bool unknown = false;
    const std::vector<std::string> screen = kit::final_screen(r.screen_bytes, unknown);
    EXPECT_FALSE(unknown);
    ASSERT_FALSE(screen.empty());
    EXPECT_TRUE(std::regex_match(screen.back(), std::regex("[0-9]+ of 12 inputs, [0-9]+ images?, 0 failures, interrupted")))
        << r.screen_bytes;
    for (const std::string& line : screen)
        EXPECT_EQ(line.find('['), std::string::npos) << "the bar is left: " << line;
    size_t written = 0;
    expect_only_whole_images(out, b, written);
    EXPECT_GT(written, 0u);
}

// A size limit: every write past it fails, and no file of it is left.
TEST(extract_limits, a_file_size_limit_fails_the_images_and_leaves_no_temporary)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(shown_under_palettes(2, 256, 1))).empty());
    const std::string kit_binary = MIRABON_KIT_BINARY;
    const std::string where = dir.path.string();
    const child::outcome o = child::run(
        [&] {
            const rlimit limit{100, 100};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || chdir(where.c_str()) != 0 ||
                freopen("/dev/null", "w", stdout) == nullptr)
                return 100;
            execl(kit_binary.c_str(), kit_binary.c_str(), "extract", "-q", "-o", "out", "x.gfo3", nullptr);
            return 101;
        },
        60);
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(cli::list_files(dir.path / "out"), std::vector<std::string>{});
}

// Under --no-clobber an image that exists is kept without a byte written:
// with no room to write at all, a run whose every image exists succeeds.
TEST(extract_limits, no_clobber_writes_nothing_for_images_that_exist)
{
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "x.gfo3", gfof::build(shown_under_palettes(2, 256, 1))).empty());
    ASSERT_EQ(kit::run_kit({"extract", "-q", "-o", "out", "x.gfo3"}, dir.path).exit_code, 0);
    const std::vector<std::string> images = cli::list_files(dir.path / "out");
    ASSERT_FALSE(images.empty());
    const std::string kit_binary = MIRABON_KIT_BINARY;
    const std::string where = dir.path.string();
    const child::outcome o = child::run(
        [&] {
            // A write past the limit fails rather than ends the child, so the
            // status says what the kit did (sanitizer runtimes write too).
            const rlimit limit{0, 0};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
                chdir(where.c_str()) != 0 || freopen("/dev/null", "w", stdout) == nullptr)
                return 100;
            execl(kit_binary.c_str(), kit_binary.c_str(), "extract", "-q", "--no-clobber", "-o", "out", "x.gfo3",
                  nullptr);
            return 101;
        },
        60);
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(cli::list_files(dir.path / "out"), images);
}

// ---- A thread that cannot be started

std::atomic<int> starts{0};
std::atomic<int> threads_ended{0};

// Each thread made lingers after its work, so that a run which does not
// join it ends before it does.
struct lingering {
    void* (*body)(void*);
    void* context;
};

lingering bodies[8];

void* linger_after(void* context)
{
    auto* l = static_cast<lingering*>(context);
    l->body(l->context);
    usleep(100000);
    ++threads_ended;
    return nullptr;
}

int fail_the_second_start(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* context)
{
    const int n = ++starts;
    if (n == 2 || n > 8)
        return EAGAIN;
    bodies[n - 1] = lingering{body, context};
    return pthread_create(thread, attributes, linger_after, &bodies[n - 1]);
}

// The inputs go to the runners that did start; each is reported, and the
// run ends only once every image is whole.
TEST(extract_threads, a_thread_that_cannot_be_started_loses_no_input)
{
    cli::temp_dir dir;
    std::vector<std::string> names;
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        names.push_back((dir.path / ("t" + std::to_string(i) + ".gfo3")).string());
        ASSERT_TRUE(gfof::write_file(names.back(), gfof::build(shown_under_palettes(3, 64 + 16 * uint32_t(i), i))));
        expected += names.back() + ": 3 images\n";
    }
    expected += "6 inputs, 18 images, 0 failures\n";
    const std::string out_path = (dir.path / "out.txt").string();
    const std::string err_path = (dir.path / "err.txt").string();
    const std::string folder = (dir.path / "images").string();
    const child::outcome o = child::run(
        [&] {
            std::vector<char*> inputs;
            for (std::string& n : names)
                inputs.push_back(n.data());
            FILE* out = std::fopen(out_path.c_str(), "w");
            FILE* err = std::fopen(err_path.c_str(), "w");
            extract_options options{};
            options.folder = folder.c_str();
            options.jobs = 4;
            options.start_thread = fail_the_second_start;
            const int status = extract_inputs(inputs.data(), int(inputs.size()), options, out, err);
            std::fclose(out);
            std::fclose(err);
            // Every thread made is joined before the run returns.
            if (threads_ended.load() != 2)
                return 40 + threads_ended.load();
            return starts.load() == 3 ? status : 50 + starts.load();
        },
        60);
    ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(kit::read_text(out_path), expected);
    EXPECT_EQ(kit::read_text(err_path), "");
    const std::vector<std::string> images = pngs_in(folder);
    EXPECT_EQ(images.size(), 18u);
    for (const std::string& image : images)
        EXPECT_TRUE(cli::read_png(fs::path(folder) / image).ok) << image;
}

}  // namespace
