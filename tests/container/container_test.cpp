// Reading the container: the chunk scan, the directory, the set table and the
// set records, mostly through whole runs where the message is the point.
#include "container/container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "container/converter_fixture.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

using fixture::change;

// The fields are set, frame, palette and texture, in that order, here and in every list of changes
// below.
const std::vector<change> single_frame{{0, 0, 0, 0}};

// A length given here goes into the header in place of the true one, so that a chunk can claim
// more or less than it holds. The body is filler that spells no tag.
gfof::bytes chunk_bytes(const std::string& tag, size_t body_size, std::optional<uint32_t> length = {})
{
    return gfof::encode_chunk({tag, gfof::bytes(body_size, 0xA5), length});
}

// Bytes with no chunk header put round them, for stray ends of a file.
gfof::bytes raw(const std::string& text)
{
    return gfof::bytes(text.begin(), text.end());
}

// ---- Chunk scan: files that still convert ------------------------------------------

struct accepted_case {
    // Whole runs of bytes, placed ahead of and behind the container's usual chunks just as they
    // are.
    const char* name;
    std::vector<gfof::bytes> before;
    std::vector<gfof::bytes> after;
};

// gtest's failure lines name the case as ctest does.
void PrintTo(const accepted_case& c, std::ostream* os)
{
    *os << c.name;
}

class chunk_scan_accepts : public testing::TestWithParam<accepted_case> {};

TEST_P(chunk_scan_accepts, and_the_single_frame_converts)
{
    const accepted_case& c = GetParam();
    gfof::container con = fixture::single_frame_container();
    con.before = c.before;
    con.after = c.after;
    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", gfof::build(con));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The arguments of count_lines are palettes, textures and sets. Extra chunks must not show in
    // the output at all, so every case expects the same text.
    EXPECT_EQ(r.out, fixture::count_lines(1, 1, 1) + fixture::change_lines("title.gfo3", single_frame) +
                         "Done!\n");
    fixture::expect_written(dir.path, "title.gfo3", single_frame);
}

// A chunk's length counts its own 8 header bytes, so an empty chunk has length 8. Up to three
// bytes at the end are too few for a tag and are passed over. The last chunk may claim more than
// the file holds: 10 body bytes with a length of 100, or a length of all ones, which would wrap a
// 32-bit position. Tags are matched by case, so gtex is skipped like JUNK.
INSTANTIATE_TEST_SUITE_P(
    chunk_scan, chunk_scan_accepts,
    testing::Values(
        accepted_case{"nothing_extra", {}, {}},
        accepted_case{"one_stray_byte_at_the_end", {}, {{0x47}}},
        accepted_case{"two_stray_bytes_at_the_end", {}, {raw("GT")}},
        accepted_case{"three_stray_bytes_at_the_end", {}, {raw("GTE")}},
        accepted_case{"other_tags_skipped", {chunk_bytes("JUNK", 3), chunk_bytes("gtex", 0)},
                      {chunk_bytes("GTPD", 12)}},
        // Longer than any skip that goes through the stream's buffer.
        accepted_case{"long_chunk_before_gtex", {chunk_bytes("JUNK", 5000)}, {}},
        accepted_case{"skip_of_exactly_4096", {chunk_bytes("JUNK", 4096)}, {}},
        accepted_case{"last_chunk_runs_past_the_end", {}, {chunk_bytes("JUNK", 10, 100)}},
        accepted_case{"last_chunk_length_all_ones", {}, {chunk_bytes("JUNK", 0, 0xFFFFFFFFu)}},
        accepted_case{"empty_chunk_of_length_8", {chunk_bytes("JUNK", 0)}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Chunk scan: files that fail ---------------------------------------------------

struct rejected_case {
    const char* name;
    std::vector<gfof::bytes> before;
    std::vector<gfof::bytes> after;
    // False leaves out the container's own directory, so that a case can put another in its place.
    bool with_gtex = true;
};

void PrintTo(const rejected_case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<rejected_case> rejected_cases()
{
    std::vector<rejected_case> cases;
    // Lengths 0 to 7 cannot even hold the chunk's own header.
    static const char* const short_lengths[] = {"length_0", "length_1", "length_2", "length_3",
                                                "length_4", "length_5", "length_6", "length_7"};
    // Eight body bytes follow each header, so it is the length alone that is wrong. A length of 0
    // would leave a scan that trusted it on the same chunk for ever.
    for (uint32_t length = 0; length < 8; ++length)
        cases.push_back({short_lengths[length], {chunk_bytes("JUNK", 8, length)}, {}});
    // The directory has been found by then, so this shows that the scan still reads on to the end
    // and checks what follows.
    cases.push_back({"short_length_after_gtex", {}, {chunk_bytes("JUNK", 0, 7)}});
    // Four bytes make a whole tag, and a tag must have its length after it; three stray bytes are
    // still accepted above.
    cases.push_back({"tag_without_length_at_the_end", {}, {raw("JUNK")}});
    // The size is given because the text holds zero bytes, at which a plain literal would be cut
    // to JUNK.
    cases.push_back({"tag_with_half_a_length_at_the_end", {}, {raw(std::string("JUNK\0\0", 6))}});
    // An empty directory at the end: its counts would lie past the end.
    cases.push_back({"empty_gtex_at_the_end", {}, {chunk_bytes("GTEX", 0)}, false});
    return cases;
}

class chunk_scan_rejects : public testing::TestWithParam<rejected_case> {};

TEST_P(chunk_scan_rejects, with_failed_and_status_1)
{
    const rejected_case& c = GetParam();
    gfof::container con = fixture::single_frame_container();
    con.before = c.before;
    con.after = c.after;
    con.with_gtex = c.with_gtex;
    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", gfof::build(con));
    EXPECT_EQ(r.exit_code, 1);
    // The scan fails before the counts are printed, so unlike a bad set record it leaves standard
    // output empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed.\n");
    EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"title.gfo3"});
}

INSTANTIATE_TEST_SUITE_P(chunk_scan, chunk_scan_rejects, testing::ValuesIn(rejected_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(chunk_scan, file_with_neither_tag_reports_both_chunks_missing)
{
    // Each tag comes close to a real one: a last letter in the wrong case, or the letters moved
    // along by one. Each chunk is 8 + 6 = 14 bytes, so the scan must step exactly to meet the
    // next.
    gfof::bytes data;
    for (const char* tag : {"JUNK", "GTEx", "GTPa", "XGTE"})
        gfof::put_bytes(data, chunk_bytes(tag, 6));
    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", data);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "GTPA and GTEX chunks not found\nfailed.\n");
}

// The later directory lists the textures the other way round, so both the
// count line and the image show which one was read.
TEST(chunk_scan, second_gtex_chunk_replaces_the_first)
{
    // The set asks for palette 0 and texture 0. Under the first directory that is stored texture
    // 0; under the later one, which lists 1, 0, 1, it is stored texture 1, and the count rises
    // from 2 to 3.
    gfof::container con = fixture::make_container(1, 2, {gfof::make_set({{0, 0}}, {{0, 0}})});
    gfof::layout l = gfof::lay_out(con);
    gfof::gtex_body later;
    later.palette_offsets = {l.palettes[0]};
    later.texture_offsets = {l.textures[1], l.textures[0], l.textures[1]};
    // Appending at the end leaves every record where it was, so the offsets taken from the layout
    // still hold.
    gfof::put_bytes(l.data, gfof::encode_chunk({"GTEX", gfof::encode_gtex_body(later), {}}));

    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", l.data);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fixture::count_lines(1, 3, 1) + fixture::change_lines("title.gfo3", {{0, 0, 0, 0}}) +
                         "Done!\n");
    ASSERT_EQ(cli::list_files(dir.path), (std::vector<std::string>{"title.gfo3", "title.gfo3_00_000.png"}));
    fixture::expect_image(dir.path / "title.gfo3_00_000.png", 0, 1);
}

// The later table lists only the second set, so the count line and the image
// of set 0 show which table was read.
TEST(chunk_scan, second_gtpa_chunk_replaces_the_first)
{
    gfof::container con = fixture::make_container(2, 2, {gfof::make_set({{0, 0}}, {{0, 0}}),
                                                         gfof::make_set({{0, 1}}, {{0, 1}})});
    gfof::layout l = gfof::lay_out(con);
    gfof::gtpa_body later;
    // The second record becomes set 0 of the later table. Its keys ask for palette 1 and texture
    // 1, hence the change 0, 0, 1, 1 below and a set count of 1.
    later.set_offsets = {l.sets[1]};
    gfof::put_bytes(l.data, gfof::encode_chunk({"GTPA", gfof::encode_gtpa_body(later), {}}));

    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", l.data);
    const std::vector<change> changes{{0, 0, 1, 1}};
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fixture::count_lines(2, 2, 1) + fixture::change_lines("title.gfo3", changes) + "Done!\n");
    fixture::expect_written(dir.path, "title.gfo3", changes);
}

// The counts of an empty directory are the next chunk's tag bytes: "GT" and "PA".
TEST(chunk_scan, empty_gtex_before_another_chunk_reads_counts_from_that_chunk)
{
    // The counts are 16-bit, high byte first: GT is 0x4754, or 18260, and PA is 0x5041, or 20545.
    // With no sets, none of those palettes and textures is looked up, so the run still succeeds.
    gfof::container con = fixture::make_container(0, 0, {});
    con.with_gtex = false;
    con.before = {chunk_bytes("GTEX", 0)};
    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", gfof::build(con));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "18260 palettes, 20545 textures\n0 texture sets\nDone!\n");
}

// Positions past 4 GiB: the records sit inside a first chunk of almost 4 GiB
// (a sparse file), and the directory and set table come after a second one.
TEST(chunk_scan, chunks_beyond_4_gib_are_found_and_read)
{
    // The first chunk ends 8 bytes short of 4 GiB. The second, 8 header and 8 body bytes, carries
    // the scan to 4 GiB + 8, where the directory starts. A position cut to 32 bits would be 8
    // there, inside the first chunk.
    const uint32_t first_length = 0xFFFFFFF8u;
    gfof::container records = fixture::single_frame_container();
    gfof::bytes palette = gfof::encode_palette(records.palettes[0], 3);
    gfof::bytes texture = gfof::encode_texture(records.textures[0], 3);
    gfof::bytes set = gfof::encode_gtpd(records.sets[0], 3);

    // Only the header is made here; the records appended below and the gap after them form the
    // body that its length claims.
    gfof::bytes head = chunk_bytes("JUNK", 0, first_length);
    // Offsets in the directory and the set table are 32-bit, so the records have to lie below 4
    // GiB. This first one is at 8, right after the chunk header.
    const uint32_t palette_at = uint32_t(head.size());
    gfof::put_bytes(head, palette);
    const uint32_t texture_at = uint32_t(head.size());
    gfof::put_bytes(head, texture);
    const uint32_t set_at = uint32_t(head.size());
    gfof::put_bytes(head, set);

    gfof::gtex_body directory;
    directory.palette_offsets = {palette_at};
    directory.texture_offsets = {texture_at};
    gfof::gtpa_body table;
    table.set_offsets = {set_at};
    gfof::bytes tail = chunk_bytes("JUNK", 8);
    gfof::put_bytes(tail, gfof::encode_chunk({"GTEX", gfof::encode_gtex_body(directory), {}}));
    gfof::put_bytes(tail, gfof::encode_chunk({"GTPA", gfof::encode_gtpa_body(table), {}}));

    cli::temp_dir dir;
    const std::string path = (dir.path / "title.gfo3").string();
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), file), head.size());
    // Seeking past what was written leaves a gap that reads as zeros and takes no disk space where
    // the file system allows sparse files. fseeko takes an off_t, which must be 64 bits wide to
    // hold this position.
    ASSERT_EQ(fseeko(file, off_t(first_length), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), file), tail.size());
    ASSERT_EQ(std::fclose(file), 0);

    // The file is already in the folder, so the program is run on it directly; the fixture's
    // convert would need the whole 4 GiB in memory.
    const cli::run_result r = cli::run_mirabon({"title.gfo3"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fixture::count_lines(1, 1, 1) + fixture::change_lines("title.gfo3", single_frame) +
                         "Done!\n");
    fixture::expect_written(dir.path, "title.gfo3", single_frame);
}

// ---- Bytes that are not interpreted --------------------------------------------------

class uninterpreted_bytes : public testing::TestWithParam<int> {};

// The GTPA table's first 8 bytes, the filler of every set header and the
// palette header bytes after the kind (version 3) all set: nothing changes.
TEST_P(uninterpreted_bytes, may_hold_anything)
{
    const int version = GetParam();
    gfof::container con = fixture::make_container(
        2, 2, {gfof::make_set({{0, 0}}, {{0, 1}}), gfof::make_set({{0, 1}, {3, 0}}, {{0, 0}})}, version);
    // The last four bytes spell a set record's tag, so a reader that searched for tags inside the
    // table would be led astray.
    con.gtpa_reserved = {0xFF, 0x80, 0x7F, 0x01, 'G', 'T', 'P', 'D'};
    for (gfof::gtpd_record& set : con.sets) {
        // Of the header, 4 bytes are the tag and the last 4 are the two key counts; what lies
        // between is 8 bytes in version 2 and 12 in version 3.
        gfof::bytes filler(gfof::gtpd_header_length(version) - 8);
        // At most 12 bytes are filled, so the low half of each holds its index without running
        // over: 0xF0 up to 0xFB, all different and none zero.
        for (size_t i = 0; i < filler.size(); ++i)
            filler[i] = uint8_t(0xF0 | i);
        set.reserved = filler;
    }
    for (gfof::palette_record& palette : con.palettes)
        palette.reserved = {0xFF, 0x01, 0x80};

    cli::temp_dir dir;
    const std::string input = version == 2 ? "title.gfo2" : "title.gfo3";
    const cli::run_result r = fixture::convert(dir, input, gfof::build(con));
    // Set 1 changes twice: at frame 0 with palette 1, and at frame 3 with palette 0, its texture
    // staying 0.
    const std::vector<change> changes{{0, 0, 0, 1}, {1, 0, 1, 0}, {1, 3, 0, 0}};
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fixture::count_lines(2, 2, 2) + fixture::change_lines(input, changes) + "Done!\n");
    fixture::expect_written(dir.path, input, changes);
}

INSTANTIATE_TEST_SUITE_P(versions, uninterpreted_bytes, testing::Values(2, 3),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// ---- Keyframe values ---------------------------------------------------------------

struct value_case {
    // Each rejected case has one value out of range and the other valid, so a failure can only
    // come from the list it names.
    const char* name;
    uint16_t palette_value;
    uint16_t texture_value;
    bool accepted;
};

void PrintTo(const value_case& c, std::ostream* os)
{
    *os << c.name;
}

class keyframe_values : public testing::TestWithParam<value_case> {};

// Two palettes and three textures; each list is checked against its own count.
TEST_P(keyframe_values, must_be_below_their_own_count)
{
    const value_case& c = GetParam();
    cli::temp_dir dir;
    // Palettes may be 0 or 1 and textures 0 to 2. Texture 2 with palette 1 is accepted, which a
    // check of both lists against the palette count would refuse.
    const cli::run_result r = fixture::convert(
        dir, "title.gfo3",
        gfof::build(fixture::make_container(
            2, 3, {gfof::make_set({{0, c.palette_value}}, {{0, c.texture_value}})})));
    const std::string counts = fixture::count_lines(2, 3, 1);
    if (c.accepted) {
        const std::vector<change> changes{{0, 0, c.palette_value, c.texture_value}};
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, counts + fixture::change_lines("title.gfo3", changes) + "Done!\n");
        fixture::expect_written(dir.path, "title.gfo3", changes);
    } else {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "failed.\n");
        // The counts are printed before any set is read, so they stand even when the first set
        // fails.
        EXPECT_EQ(r.out, counts);
        EXPECT_EQ(cli::list_files(dir.path), std::vector<std::string>{"title.gfo3"});
    }
}

INSTANTIATE_TEST_SUITE_P(set_record, keyframe_values,
                         testing::Values(value_case{"last_palette_and_last_texture", 1, 2, true},
                                         value_case{"palette_equal_to_count", 2, 0, false},
                                         value_case{"texture_equal_to_count", 0, 3, false},
                                         value_case{"palette_far_out", 0xFFFF, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A bad third set record --------------------------------------------------------

struct bad_record_case {
    // Spoils one laid-out file in place. It works on the finished bytes, because the encoder would
    // keep counts and offsets consistent.
    const char* name;
    void (*spoil)(gfof::layout&);
};

void PrintTo(const bad_record_case& c, std::ostream* os)
{
    *os << c.name;
}

class bad_third_record : public testing::TestWithParam<bad_record_case> {};

// The first two sets are converted and their images stay on disk.
TEST_P(bad_third_record, fails_after_the_first_two_sets)
{
    // The third set is valid as built, so the failure comes only from what spoil does to it.
    gfof::container con = fixture::make_container(
        2, 2,
        {gfof::make_set({{0, 0}}, {{0, 1}}), gfof::make_set({{0, 1}}, {{2, 0}}),
         gfof::make_set({{0, 0}}, {{0, 0}})});
    gfof::layout l = gfof::lay_out(con);
    GetParam().spoil(l);

    cli::temp_dir dir;
    const cli::run_result r = fixture::convert(dir, "title.gfo3", l.data);
    // Set 1 has its palette at frame 0 but its first texture at frame 2, so its first change
    // carries -1 for the texture.
    const std::vector<change> changes{{0, 0, 0, 1}, {1, 0, 1, -1}, {1, 2, 1, 0}};
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "failed.\n");
    EXPECT_EQ(r.out, fixture::count_lines(2, 2, 3) + fixture::change_lines("title.gfo3", changes));
    fixture::expect_written(dir.path, "title.gfo3", changes);
}

INSTANTIATE_TEST_SUITE_P(
    set_record, bad_third_record,
    testing::Values(
        bad_record_case{"wrong_tag",
                        [](gfof::layout& l) { gfof::patch_u8(l.data, l.sets[2] + 3, 'X'); }},
        bad_record_case{"palette_value_out_of_range",
                        [](gfof::layout& l) {
                            // From the counts field, 4 bytes of counts and the key's 2-byte frame
                            // come first, so the palette key's value is at 6. With two palettes, 2
                            // is the smallest value out of range.
                            gfof::patch_u16be(l.data, gfof::set_key_counts_field(l, 2) + 6, 2);
                        }},
        bad_record_case{"texture_value_out_of_range",
                        [](gfof::layout& l) {
                            // The one palette key takes bytes 4 to 7 and the texture key's frame 8
                            // and 9, which puts its value at 10.
                            gfof::patch_u16be(l.data, gfof::set_key_counts_field(l, 2) + 10, 2);
                        }},
        // More texture keys than the file holds: the keyframe reads come up short.
        bad_record_case{"keyframes_cut_short",
                        [](gfof::layout& l) {
                            // The texture key count is the second of the two. Raised from 1 to 3
                            // it asks for 8 bytes more than the record has.
                            gfof::patch_u16be(l.data, gfof::set_key_counts_field(l, 2) + 2, 3);
                        }},
        bad_record_case{"header_cut_short",
                        [](gfof::layout& l) {
                            // Only 12 bytes are left from this offset, fewer than a header of
                            // either version needs.
                            gfof::patch_u32be(l.data, gfof::set_offset_field(l, 2), uint32_t(l.data.size() - 12));
                        }},
        bad_record_case{"offset_past_the_end", [](gfof::layout& l) {
                            // A seek past the end of a file can succeed, so it is the read after
                            // it that has to notice there is nothing there.
                            gfof::patch_u32be(l.data, gfof::set_offset_field(l, 2), uint32_t(l.data.size() + 100));
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Set records read directly ------------------------------------------------------

FILE* open_bytes(const gfof::bytes& data)
{
    // The position is left after the bytes just written. The reader has to seek to the offset it
    // is given, which C also requires between writing and reading one stream. A null stream goes
    // back to the caller, which checks it.
    FILE* stream = std::tmpfile();
    if (stream != nullptr && !data.empty())
        (void)std::fwrite(data.data(), 1, data.size(), stream);
    return stream;
}

// Turns the keys into plain pairs of frame and value, which compare in one step and print readably
// when they differ.
std::vector<std::pair<int, int>> pairs(const keyframe* keys, uint32_t count)
{
    std::vector<std::pair<int, int>> out;
    for (uint32_t k = 0; k < count; ++k)
        out.emplace_back(keys[k].frame, keys[k].value);
    return out;
}

// A version 2 record at byte 4: read as version 3, the key counts come from
// the bytes of its first keyframe.
TEST(read_texture_set, header_is_16_bytes_in_version_2_and_20_in_version_3)
{
    gfof::gtpd_record record = gfof::make_set({{7, 1}}, {{3, 0}, {9, 1}});
    // Four bytes ahead of the record show that the offset is honoured; a read from 0 would not
    // find the tag.
    gfof::bytes data(4, 0xEE);
    gfof::put_bytes(data, gfof::encode_gtpd(record, 2));
    FILE* stream = open_bytes(data);
    ASSERT_NE(stream, nullptr);
    const texture_directory directory{0, 2, 2};

    texture_set v2{};
    // A fault converts to true when something went wrong, so success is checked with ASSERT_FALSE.
    ASSERT_FALSE(read_texture_set(stream, 4, 2, directory, v2));
    EXPECT_EQ(pairs(v2.palette_keys, v2.palette_key_count), (std::vector<std::pair<int, int>>{{7, 1}}));
    EXPECT_EQ(pairs(v2.texture_keys, v2.texture_key_count),
              (std::vector<std::pair<int, int>>{{3, 0}, {9, 1}}));
    EXPECT_EQ(v2.last_frame, 9);
    release_texture_set(v2);

    // Read with 20 bytes, the counts are the first keyframe: 7 palette keys
    // and 1 texture key; seven keys do not fit in the rest, so it fails.
    texture_set v3{};
    // The record is 16 + 3 * 4 = 28 bytes. After a 20-byte header only 8 are left, room for two
    // keys, where seven would need 28.
    EXPECT_EQ(read_texture_set(stream, 4, 3, directory, v3).kind, fault_kind::container);
    // A failed read leaves no keys behind, so there is nothing to release here, unlike after the
    // reads that succeed.
    EXPECT_EQ(v3.palette_keys, nullptr);
    std::fclose(stream);
}

// Stored order is kept, and last_frame is the largest frame of either list.
TEST(read_texture_set, keeps_stored_order_and_takes_the_largest_frame)
{
    // The largest frame, 40, is in the first palette key, so neither the last key stored nor the
    // texture list alone would give it.
    FILE* stream = open_bytes(gfof::encode_gtpd(gfof::make_set({{40, 0}, {2, 1}}, {{5, 2}, {0, 0}}), 3));
    ASSERT_NE(stream, nullptr);
    texture_set set{};
    ASSERT_FALSE(read_texture_set(stream, 0, 3, texture_directory{0, 2, 3}, set));
    EXPECT_EQ(pairs(set.palette_keys, set.palette_key_count),
              (std::vector<std::pair<int, int>>{{40, 0}, {2, 1}}));
    EXPECT_EQ(pairs(set.texture_keys, set.texture_key_count),
              (std::vector<std::pair<int, int>>{{5, 2}, {0, 0}}));
    EXPECT_EQ(set.last_frame, 40);
    release_texture_set(set);

    FILE* empty = open_bytes(gfof::encode_gtpd(gfof::make_set({}, {}), 3));
    ASSERT_NE(empty, nullptr);
    // The set is used again after its release, so the zeros below also show that the earlier
    // counts and last frame of 40 were replaced. With no keys there is no value to check, and a
    // directory without palettes or textures will do.
    ASSERT_FALSE(read_texture_set(empty, 0, 3, texture_directory{0, 0, 0}, set));
    EXPECT_EQ(set.palette_key_count, 0u);
    EXPECT_EQ(set.texture_key_count, 0u);
    EXPECT_EQ(set.last_frame, 0);
    release_texture_set(set);
    std::fclose(empty);
    std::fclose(stream);
}

}  // namespace
