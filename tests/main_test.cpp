// The command line and the whole run, as a user sees it: exact output on both
// streams, the exit status, and the files left in the directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "container/converter_fixture.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;
using fixture::change;

const std::string assumption = "Couldn't guess GFOF type from extension, assuming 3\n";

struct usage_case {
    const char* name;
    std::vector<std::string> argv;  // argv[0] included
};

// gtest's failure lines name the case as ctest does.
void PrintTo(const usage_case& c, std::ostream* os)
{
    *os << c.name;
}

class usage_cases : public testing::TestWithParam<usage_case> {};

// A valid container lies in the directory: a usage error must not touch it.
TEST_P(usage_cases, prints_banner_and_usage_with_argv0_and_writes_nothing)
{
    const usage_case& c = GetParam();
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "title.gfo3", gfof::build(fixture::single_frame_container())).empty());
    const cli::run_result r = cli::run_program(MIRABON_BINARY, c.argv, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "mirabon 0.1\nusage: " + c.argv[0] + " input.gfo3\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"title.gfo3"});
}

INSTANTIATE_TEST_SUITE_P(
    command_line, usage_cases,
    testing::Values(usage_case{"no_argument", {"conv"}},
                    usage_case{"no_argument_started_by_its_full_path", {MIRABON_BINARY}},
                    usage_case{"two_arguments", {"./tools/conv", "title.gfo3", "out"}},
                    usage_case{"three_arguments", {"conv", "title.gfo3", "title.gfo3", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Which step reports what ------------------------------------------------------

struct failure_case {
    const char* name;
    std::optional<gfof::bytes> data;  // none: no input file at all
    std::string out;
    std::string err;
    std::string input = "title.gfo3";
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

gfof::bytes with_bad_first_record()
{
    gfof::container c = fixture::single_frame_container();
    c.sets[0].tag = "GTPX";
    return gfof::build(c);
}

gfof::bytes with_set_offset(uint32_t offset)
{
    gfof::container c = fixture::single_frame_container();
    c.set_offset_override[0] = offset;
    return gfof::build(c);
}

std::vector<failure_case> failure_cases()
{
    gfof::container no_gtex = fixture::single_frame_container();
    no_gtex.with_gtex = false;
    gfof::container no_gtpa = fixture::single_frame_container();
    no_gtpa.with_gtpa = false;
    gfof::container misspelt = fixture::single_frame_container();
    misspelt.gtex_tag = "GTEx";
    gfof::container short_chunk = fixture::single_frame_container();
    short_chunk.before.push_back(gfof::encode_chunk({"JUNK", {}, 7}));
    gfof::container out_of_range = fixture::single_frame_container();
    out_of_range.sets[0].texture_keys[0].value = 1;
    gfof::container missing_texture = fixture::single_frame_container();
    missing_texture.texture_offset_override[0] = 0x7FFFFFF0;
    // Texture 65534 of 65535 has its table entry far beyond the end of the file.
    gfof::container missing_entry = fixture::single_frame_container();
    missing_entry.texture_count = 0xFFFF;
    missing_entry.sets[0].texture_keys[0].value = 0xFFFE;

    const std::string counts = fixture::count_lines(1, 1, 1);
    const std::string not_found = "GTPA and GTEX chunks not found\nfailed.\n";
    return {
        {"input_cannot_be_opened", std::nullopt, "", "error opening title.gfo3\nfailed.\n"},
        // The version is chosen only after the open, so no name gives the assumption line here.
        {"input_without_a_known_suffix_cannot_be_opened", std::nullopt, "", "error opening title\nfailed.\n",
         "title"},
        {"gtex_missing", gfof::build(no_gtex), "", not_found},
        {"gtpa_missing", gfof::build(no_gtpa), "", not_found},
        {"gtex_tag_is_case_sensitive", gfof::build(misspelt), "", not_found},
        {"empty_file", gfof::bytes{}, "", not_found},
        {"chunk_length_below_8", gfof::build(short_chunk), "", "failed.\n"},
        {"set_record_tag_mismatch", with_bad_first_record(), counts, "failed.\n"},
        {"set_record_past_the_end", with_set_offset(0x00FFFFFF), counts, "failed.\n"},
        {"keyframe_value_out_of_range", gfof::build(out_of_range), counts, "failed.\n"},
        {"texture_record_past_the_end", gfof::build(missing_texture),
         counts + "0: frame 0: palette 0, texture 0\n", "failed processing texture\n"},
        {"texture_table_entry_past_the_end", gfof::build(missing_entry),
         "1 palette, 65535 textures\n1 texture set\n0: frame 0: palette 0, texture 65534\n",
         "failed rendering set 0 frame 0\n"},
    };
}

class failure_cases_test : public testing::TestWithParam<failure_case> {};

TEST_P(failure_cases_test, reports_exact_message_and_status_1_and_writes_nothing)
{
    const failure_case& c = GetParam();
    cli::temp_dir dir;
    if (c.data) {
        ASSERT_FALSE(cli::write_file(dir.path, c.input, *c.data).empty());
    }
    const cli::run_result r = cli::run_mirabon({c.input}, dir.path);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(cli::list_files(dir.path), c.data ? std::vector<std::string>{c.input} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(run, failure_cases_test, testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every reader seeks, which no pipe allows: a FIFO or a socket is a file that
// cannot be opened, refused at once instead of waiting for a writer.
class unopenable_input : public testing::TestWithParam<cli::special_file> {};

TEST_P(unopenable_input, fails_as_an_input_that_cannot_be_opened_without_waiting)
{
    cli::temp_dir dir;
    ASSERT_TRUE(cli::make_unopenable(dir.path, "title.gfo3", GetParam()));
    const cli::run_result r = cli::run_program(MIRABON_BINARY, {MIRABON_BINARY, "title.gfo3"}, dir.path, 10);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error opening title.gfo3\nfailed.\n");
}

INSTANTIATE_TEST_SUITE_P(run, unopenable_input, testing::Values(cli::special_file::fifo, cli::special_file::socket),
                         [](const auto& info) { return info.param == cli::special_file::fifo ? "fifo" : "socket"; });

// ---- Version from the name --------------------------------------------------------

struct name_case {
    const char* name;
    std::string input;
    bool assumed;  // the assumption line is printed
};

void PrintTo(const name_case& c, std::ostream* os)
{
    *os << c.name;
}

class version_names : public testing::TestWithParam<name_case> {};

// A version 3 file read as version 2 would take the key counts from the wrong
// bytes and render nothing, so the image shows which version was used.
TEST_P(version_names, only_exact_lower_case_suffixes_are_known_and_others_read_version_3)
{
    const name_case& c = GetParam();
    cli::temp_dir dir;
    fs::create_directories(dir.path / fs::path(c.input).parent_path());
    const cli::run_result r =
        fixture::convert(dir, c.input, gfof::build(fixture::single_frame_container(3)));
    const std::vector<change> changes{{0, 0, 0, 0}};
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (c.assumed ? assumption : "") + fixture::count_lines(1, 1, 1) +
                         fixture::change_lines(c.input, changes) + "Done!\n");
    EXPECT_EQ(r.err, "");
    fixture::expect_written(dir.path, c.input, changes);
}

INSTANTIATE_TEST_SUITE_P(
    run, version_names,
    testing::Values(name_case{"gfo3", "title.gfo3", false},
                    name_case{"upper_case_gfo2", "title.GFO2", true},
                    name_case{"dot_only_in_directory", "data.gfo2/title", true},
                    name_case{"gfo2_then_another_suffix", "title.gfo2.bak", true},
                    name_case{"no_dot", "title", true},
                    name_case{"longer_suffix", "title.gfo3x", true},
                    name_case{"bare_dot", "title.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(run, gfo2_name_reads_a_version_2_container)
{
    cli::temp_dir dir;
    const gfof::bytes data = gfof::build(fixture::single_frame_container(2));
    const cli::run_result r = fixture::convert(dir, "x.gfo2", data);
    const std::vector<change> changes{{0, 0, 0, 0}};
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, fixture::count_lines(1, 1, 1) + fixture::change_lines("x.gfo2", changes) +
                         "Done!\n");
    EXPECT_EQ(r.err, "");
    fixture::expect_written(dir.path, "x.gfo2", changes);
}

// The 20-byte header of version 3 takes its key counts from the 16-byte
// header's first keyframe (frame 0, value 0): an empty set.
TEST(run, same_version_2_bytes_named_gfo3_read_a_longer_set_header)
{
    cli::temp_dir dir;
    const cli::run_result r =
        fixture::convert(dir, "x.gfo3", gfof::build(fixture::single_frame_container(2)));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, fixture::count_lines(1, 1, 1) + "Done!\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"x.gfo3"});
}

// ---- Count lines -------------------------------------------------------------------

struct count_case {
    const char* name;
    int palettes;
    int textures;
    int sets;                           // sets with no keyframes
    std::optional<uint32_t> set_count;  // stored N, when not the number of sets
    std::string counts;
};

void PrintTo(const count_case& c, std::ostream* os)
{
    *os << c.name;
}

class count_lines_test : public testing::TestWithParam<count_case> {};

TEST_P(count_lines_test, print_counts_with_plural_s_for_all_but_one)
{
    const count_case& c = GetParam();
    gfof::container con =
        fixture::make_container(c.palettes, c.textures,
                                std::vector<gfof::gtpd_record>(size_t(c.sets), gfof::make_set({}, {})));
    con.set_count = c.set_count;
    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", gfof::build(con));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.counts + "Done!\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"title.gfo3"});
}

// A stored set count with its top bit set is negative as held: no set record
// is read, although none is there to read.
INSTANTIATE_TEST_SUITE_P(
    run, count_lines_test,
    testing::Values(
        count_case{"none", 0, 0, 0, std::nullopt, "0 palettes, 0 textures\n0 texture sets\n"},
        count_case{"one_each", 1, 1, 1, std::nullopt, "1 palette, 1 texture\n1 texture set\n"},
        count_case{"two_each", 2, 2, 2, std::nullopt, "2 palettes, 2 textures\n2 texture sets\n"},
        count_case{"one_palette_two_textures", 1, 2, 0, std::nullopt,
                   "1 palette, 2 textures\n0 texture sets\n"},
        count_case{"two_palettes_one_texture", 2, 1, 1, std::nullopt,
                   "2 palettes, 1 texture\n1 texture set\n"},
        count_case{"set_count_top_bit_set", 1, 1, 0, 0x80000001u,
                   "1 palette, 1 texture\n-2147483647 texture sets\n"},
        count_case{"set_count_all_bits_set", 1, 1, 0, 0xFFFFFFFFu,
                   "1 palette, 1 texture\n-1 texture sets\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard output that cannot be written is a failure, not "Done!" and
// status 0: one line on standard error says so and why. The images are
// written all the same.
struct unwritable_out_case {
    const char* name;
    const char* redirect;  // of the converter's standard output, in sh's words
    std::string reason;
};

void PrintTo(const unwritable_out_case& c, std::ostream* os)
{
    *os << c.name;
}

class unwritable_out : public testing::TestWithParam<unwritable_out_case> {};

TEST_P(unwritable_out, fails_with_one_line_saying_why_and_keeps_the_images)
{
    const unwritable_out_case& c = GetParam();
    cli::temp_dir dir;
    ASSERT_FALSE(cli::write_file(dir.path, "title.gfo3", gfof::build(fixture::single_frame_container())).empty());
    const std::string script = std::string("exec \"$0\" title.gfo3 ") + c.redirect;
    const cli::run_result r = cli::run_program("/bin/sh", {"sh", "-c", script, MIRABON_BINARY}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "standard output could not be written: " + c.reason + "\n");
    EXPECT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"title.gfo3", "title.gfo3_00_000.png"}));
}

// A failed run checks its standard output too: the failure's own lines,
// then the one that says the output was lost.
TEST_P(unwritable_out, after_a_failed_run_adds_its_line_after_the_failures_own)
{
    const unwritable_out_case& c = GetParam();
    cli::temp_dir dir;
    // No known suffix: the assumption line goes to standard output.
    ASSERT_FALSE(cli::write_file(dir.path, "title", gfof::bytes{}).empty());
    const std::string script = std::string("exec \"$0\" title ") + c.redirect;
    const cli::run_result r = cli::run_program("/bin/sh", {"sh", "-c", script, MIRABON_BINARY}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "GTPA and GTEX chunks not found\nfailed.\nstandard output could not be written: " + c.reason +
                         "\n");
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"title"});
}

INSTANTIATE_TEST_SUITE_P(
    run, unwritable_out,
    testing::Values(unwritable_out_case{"full_device", ">/dev/full", "No space left on device"},
                    unwritable_out_case{"closed", ">&-", "Bad file descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
