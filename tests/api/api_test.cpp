// The library against the converter: on the same containers, what the
// library reads, renders and encodes is what the command line prints and
// writes, byte for byte; a hostile buffer gives only error codes, the ones
// a conversion of the same bytes ends with; handles work side by side.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api_inputs.h"
#include "api_support.h"
#include "container/converter_fixture.h"
#include "mirabon.h"
#include "seeds.h"
#include "support/child.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "texture/texture_fixtures.h"

namespace {

namespace fs = std::filesystem;

using api_support::discard_close;
using api_support::discard_open;
using api_support::discard_text;
using api_support::discard_write;
using api_support::handle;
using api_support::in_memory;

// The name does three jobs: it is the file name on disk, the converter's argument, and the source
// of the version when the bytes are opened from memory.
struct named_container {
    std::string name;  // with the extension that gives its version
    gfof::bytes data;
};

// Only the last five characters count, case included, and something must stand before them:
// "two.gfo2" gives 2, while "a.GFO2", "guessed.bin" and a bare ".gfo2" give 3.
int version_of(const std::string& name)
{
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".gfo2") == 0 ? 2 : 3;
}

// Two calls: a null buffer with capacity 0 asks for the count, then a buffer of that size is
// filled. The second call must report the same count, or the vector would hold entries the library
// never wrote.
std::vector<mirabon_change> changes_of(mirabon_container* c, int set)
{
    size_t count = 0;
    EXPECT_EQ(mirabon_get_changes(c, set, nullptr, 0, &count), MIRABON_OK) << mirabon_last_message(c);
    std::vector<mirabon_change> changes(count);
    size_t again = 0;
    EXPECT_EQ(mirabon_get_changes(c, set, changes.data(), changes.size(), &again), MIRABON_OK);
    EXPECT_EQ(again, count);
    return changes;
}

// The bytes are the return value, so the status goes out by reference. The caller must look at it,
// because a refused change gives an empty vector and no test failure here.
std::vector<uint8_t> encoded(mirabon_container* c, int set, size_t change, mirabon_status& status)
{
    // Null and 0 at the start make the range below empty when the call refuses and leaves both
    // alone.
    unsigned char* png = nullptr;
    size_t size = 0;
    status = mirabon_encode_png(c, set, change, &png, &size);
    std::vector<uint8_t> bytes(png, png + size);
    // The library allocated the buffer, so it goes back through the library's own release, and
    // only after the copy is made.
    mirabon_free(png);
    return bytes;
}

// What the converter prints on standard output, told from the library's
// answers alone.
std::string progress_told_by_library(mirabon_container* c, const std::string& input_name)
{
    mirabon_container_info info{};
    // The caller states the size of the struct before the call. The library checks it: a size of 1
    // is refused in the argument test below.
    info.size = sizeof info;
    EXPECT_EQ(mirabon_get_info(c, &info), MIRABON_OK) << mirabon_last_message(c);
    std::string out = fixture::count_lines(info.palette_count, info.texture_count, info.set_count);
    // The text is compared whole with the converter's output, so sets and changes must be told in
    // the order the library lists them.
    for (int set = 0; set < info.set_count; ++set) {
        for (const mirabon_change& change : changes_of(c, set)) {
            char line[200];
            std::snprintf(line, sizeof line, "%d: frame %d: palette %d, texture %d\n", set, change.frame,
                          change.palette, change.texture);
            out += line;
            // -1 means that no texture is in force yet, as when a set starts with a palette. The
            // change still has its frame line, but no image and so no image line.
            if (change.texture == -1)
                continue;
            mirabon_texture_info texture{};
            texture.size = sizeof texture;
            EXPECT_EQ(mirabon_get_texture_info(c, change.texture, &texture), MIRABON_OK);
            // A texture that is not indexed ends its line in "bpp " with the space kept before the
            // newline. The comparison is byte for byte, so that space matters.
            std::snprintf(line, sizeof line, "%s: %ux%u %u bpp %s\n",
                          fixture::png_name(input_name, set, change.frame).c_str(), texture.width, texture.height,
                          texture.bits_per_texel, texture.indexed ? "indexed" : "");
            out += line;
        }
    }
    return out + "Done!\n";
}

// Every image the converter wrote for the container, by the library: the
// PNG bytes, and the pixels as the PNG decodes.
void expect_images_as_written(mirabon_container* c, const fs::path& dir, const std::string& input_name)
{
    mirabon_container_info info{};
    info.size = sizeof info;
    // A failed ASSERT leaves only this helper. The calling test goes on with its next step.
    ASSERT_EQ(mirabon_get_info(c, &info), MIRABON_OK);
    for (int set = 0; set < info.set_count; ++set) {
        const std::vector<mirabon_change> changes = changes_of(c, set);
        for (size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].texture == -1)
                continue;
            // The file is named by set and frame, while the library is asked by set and position
            // in the list. A skipped change still takes up a position, so i must not be replaced
            // by a count of images.
            const fs::path file = dir / fixture::png_name(input_name, set, changes[i].frame);
            SCOPED_TRACE(file.string());
            mirabon_status status{};
            const std::vector<uint8_t> png = encoded(c, set, i, status);
            ASSERT_EQ(status, MIRABON_OK) << mirabon_last_message(c);
            // A file that is missing compares as empty, so it shows as a mismatch.
            EXPECT_EQ(png, cli::read_file(file).value_or(cli::bytes{}));
            const cli::decoded_png decoded = cli::read_png(file);
            ASSERT_TRUE(decoded.ok) << decoded.error;
            // The buffer takes its size from the decoded PNG. The library refuses a buffer too
            // small for the image, so dimensions that disagree can show up as a status before any
            // pixel is compared.
            std::vector<uint8_t> rgba(decoded.rgba.size());
            ASSERT_EQ(mirabon_render_rgba(c, set, i, rgba.data(), rgba.size()), MIRABON_OK)
                << mirabon_last_message(c);
            EXPECT_EQ(rgba, decoded.rgba);
        }
    }
}

// Containers that must convert without error. The hand-built ones cover both versions, several
// texture formats and sets with repeated keys; the seeds add those whose expected status is 0.
std::vector<named_container> valid_containers()
{
    std::vector<named_container> out{
        {"single.gfo3", gfof::build(fixture::single_frame_container(3))},
        {"single.gfo2", gfof::build(fixture::single_frame_container(2))},
        {"mixed.gfo3", gfof::build(api_inputs::mixed_formats())},
        {"two.gfo2", gfof::build(api_inputs::version_2())},
        // Two sets, a palette before any texture, keys that repeat the value in force.
        {"sets.gfo3", gfof::build(fixture::make_container(
                          3, 3, {gfof::make_set({{0, 0}, {2, 1}, {4, 1}}, {{1, 0}, {4, 2}}),
                                 gfof::make_set({{0, 2}}, {{0, 1}, {3, 0}, {3, 2}})}))},
    };
    for (const seeds::seed& s : seeds::make_seeds())
        if (s.status == 0)
            out.push_back({"seed_" + seeds::file_name(s), s.data});
    return out;
}

TEST(library_against_converter, reads_renders_and_encodes_what_the_converter_writes)
{
    for (const named_container& input : valid_containers()) {
        SCOPED_TRACE(input.name);
        cli::temp_dir dir;
        // The converter runs first: it leaves the input and the images in the directory, and the
        // library then opens that same input file by path.
        const cli::run_result run = fixture::convert(dir, input.name, input.data);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        for (const bool from_memory : {false, true}) {
            SCOPED_TRACE(from_memory ? "memory" : "path");
            handle h;
            const std::string path = (dir.path / input.name).string();
            // The bytes in memory come with an explicit version, worked out from the name here. By
            // path the library works it out itself, so both ways must agree.
            const mirabon_status opened = from_memory ? mirabon_open_memory(h.c, input.data.data(), input.data.size(),
                                                                            version_of(input.name))
                                                      : mirabon_open_path(h.c, path.c_str());
            ASSERT_EQ(opened, MIRABON_OK) << mirabon_last_message(h.c);
            // These names end in a known extension, so a successful open leaves no note. With a
            // guessed version the message would hold the guess line.
            EXPECT_STREQ(mirabon_last_message(h.c), "");
            EXPECT_EQ(progress_told_by_library(h.c, input.name), run.out);
            expect_images_as_written(h.c, dir.path, input.name);
        }
    }
}

// The version comes from the name as the converter takes it, the guess
// line included.
TEST(library_against_converter, chooses_the_version_from_the_name)
{
    // The same version 2 bytes go under every name, so a difference in the version reported can
    // come only from the name.
    const gfof::bytes v2 = gfof::build(api_inputs::version_2());
    struct row {
        std::string name;
        int version;
        bool guessed;
    };
    // The extension must be the very end of the name and in lower case, and a directory called
    // "dir.gfo2" does not count for the file "a" inside it.
    for (const row& r : std::vector<row>{{"a.gfo2", 2, false}, {"a.gfo3", 3, false}, {"a.GFO2", 3, true},
                                         {"a.gfo2.bak", 3, true}, {"a", 3, true}, {"dir.gfo2/a", 3, true},
                                         {"a.gfo2x", 3, true}}) {
        SCOPED_TRACE(r.name);
        cli::temp_dir dir;
        if (r.name.find('/') != std::string::npos)
            fs::create_directory(dir.path / "dir.gfo2");
        ASSERT_FALSE(cli::write_file(dir.path, r.name, v2).empty());
        handle h;
        const std::string path = (dir.path / r.name).string();
        const mirabon_status s = mirabon_open_path(h.c, path.c_str());
        // Copied at once, since the next call on the handle replaces its message.
        const std::string note = mirabon_last_message(h.c);
        const cli::run_result run = cli::run_mirabon({r.name}, dir.path);
        if (s != MIRABON_OK) {
            // Read as version 3, a version 2 file may fail as the converter does.
            EXPECT_EQ(run.exit_code, 1);
            continue;
        }
        mirabon_container_info info{};
        info.size = sizeof info;
        ASSERT_EQ(mirabon_get_info(h.c, &info), MIRABON_OK);
        EXPECT_EQ(info.version, r.version);
        const std::string guess = "Couldn't guess GFOF type from extension, assuming 3\n";
        EXPECT_EQ(note, r.guessed ? guess : "");
        // The guess line must be the first thing on standard output, not merely somewhere in it.
        // The comparison is true exactly when the output starts with it.
        EXPECT_EQ(run.out.compare(0, guess.size(), guess) == 0, r.guessed);
    }
}

// ---- Whole conversions through the library.

struct captured {
    std::string merged;  // both streams in the order they came
    std::string out;
    std::string err;
    // A map sorts by name and so loses the order of creation, which is why the names are also kept
    // in a list of their own.
    std::map<std::string, std::vector<uint8_t>> images;
    std::vector<std::string> opened;  // in the order they were created
};

// Each piece is added twice, to the merged text and to its own stream, so one run yields both
// views. No lock is taken here, so calls that share one context must not overlap.
void capture_text(void* context, mirabon_stream stream, const char* bytes, size_t size)
{
    auto& c = *static_cast<captured*>(context);
    c.merged.append(bytes, size);
    (stream == MIRABON_STREAM_OUT ? c.out : c.err).append(bytes, size);
}

// Stands for one image between its open and its close. The library carries it as an opaque
// pointer; a write finds the bytes again through the name.
struct open_image {
    captured* c;
    std::string name;
};

void* capture_open(void* context, const char* name)
{
    auto* c = static_cast<captured*>(context);
    // Creates the entry even if no byte follows, so an empty image is still compared, and drops
    // old bytes if the same name is opened again.
    c->images[name].clear();
    c->opened.push_back(name);
    // Owned by the library's open image from here on and deleted in capture_close; an open without
    // a matching close would leak it.
    return new open_image{c, name};
}

int capture_write(void* image, const unsigned char* bytes, size_t size)
{
    auto* i = static_cast<open_image*>(image);
    auto& data = i->c->images[i->name];
    // Appends, because an image may arrive in several pieces. Returning 0 tells the library that
    // the write succeeded.
    data.insert(data.end(), bytes, bytes + size);
    return 0;
}

int capture_close(void* image)
{
    delete static_cast<open_image*>(image);
    return 0;
}

// An empty buffer is still a buffer: data is null only when the file is to be read.
const void* bytes_of(const gfof::bytes& data)
{
    // Static, so the address stays valid after the return. The size passed with it is 0, so the
    // byte itself carries no data.
    static const unsigned char none = 0;
    return data.empty() ? &none : data.data();
}

// One whole conversion with text and images caught in c. With null data the file at input_path is
// read; otherwise the path only supplies the name, which gives the version and the image names.
mirabon_status convert_captured(const std::string& input_path, const gfof::bytes* data, unsigned jobs,
                                captured& c, std::string& message)
{
    mirabon_convert_options o;
    mirabon_convert_options_init(&o);
    // The options hold plain pointers to the caller's string, bytes and capture object, so all of
    // them must outlive the conversion.
    o.input_path = input_path.c_str();
    if (data != nullptr) {
        o.data = bytes_of(*data);
        o.data_size = data->size();
    }
    o.jobs = jobs;
    o.text = capture_text;
    o.text_context = &c;
    o.image_open = capture_open;
    o.image_write = capture_write;
    o.image_close = capture_close;
    o.image_context = &c;
    char text[512];
    const mirabon_status s = mirabon_convert(&o, text, sizeof text);
    message = text;
    return s;
}

// The code a message stands for: its last line.
mirabon_status code_of_message(const std::string& err)
{
    struct row {
        const char* last_line;
        mirabon_status status;
    };
    // Order matters, since the first match wins. The text of a container without chunks also ends
    // in "failed.\n", so its longer row must come before the plain one.
    static const row rows[] = {
        {"GTPA and GTEX chunks not found\nfailed.\n", MIRABON_ERROR_NO_CHUNKS},
        {"failed.\n", MIRABON_ERROR_CONTAINER},
        {"failed processing texture\n", MIRABON_ERROR_TEXTURE},
        {"decompression did not go as expected\n", MIRABON_ERROR_EXPANSION},
        {"failed while trying to generate PNG.\n", MIRABON_ERROR_IMAGE},
        {"failed rendering set ", MIRABON_ERROR_RENDER},
    };
    for (const row& r : rows) {
        const std::string tail = r.last_line;
        // The render message goes on with a set number after the fixed words, so it is searched
        // for anywhere; the others must be the very end. The size is tested first, or the
        // subtraction would wrap on a short text.
        if (r.status == MIRABON_ERROR_RENDER ? err.find(tail) != std::string::npos
                                             : err.size() >= tail.size() &&
                                                   err.compare(err.size() - tail.size(), tail.size(), tail) == 0)
            return r.status;
    }
    // Nothing matched, as with an empty error text: taken as success. A file that cannot be opened
    // also ends in "failed.\n" and would come back as a container error, so this suits only inputs
    // that can be opened.
    return MIRABON_OK;
}

// The valid containers, then the seeds that must fail, then the inputs of the C test, so that both
// good and failing conversions go through the same comparison.
std::vector<named_container> every_container()
{
    std::vector<named_container> out = valid_containers();
    for (const seeds::seed& s : seeds::make_seeds())
        if (s.status != 0)
            out.push_back({"seed_" + seeds::file_name(s), s.data});
    for (const api_inputs::named_input& input : api_inputs::c_test_inputs())
        if (std::string(input.name) != "large.gfo3")
            out.push_back({std::string("c_") + input.name, gfof::build(input.make())});
    // This extension gives no version, so the guess line becomes part of the compared output.
    out.push_back({"guessed.bin", gfof::build(api_inputs::mixed_formats())});
    return out;
}

// Every line in its place, both streams, the status, the message and every
// image, as the command line gives them, at one thread and at four, from
// memory and from the file.
TEST(library_convert, gives_what_the_command_line_gives)
{
    for (const named_container& input : every_container()) {
        SCOPED_TRACE(input.name);
        cli::temp_dir dir;
        // Two runs are needed: the first keeps the streams apart, the second shows how their lines
        // interleave. The second works on the input the first one left in the directory.
        const cli::run_result separate = fixture::convert(dir, input.name, input.data);
        const cli::run_result merged = cli::run_mirabon({input.name}, dir.path, cli::streams::merged);
        for (const unsigned jobs : {1u, 4u}) {
            for (const bool from_memory : {false, true}) {
                SCOPED_TRACE(std::to_string(jobs) + (from_memory ? " jobs, memory" : " jobs, file"));
                // The file by its path from here, named as the command line names it.
                const std::string path = from_memory ? input.name : (dir.path / input.name).string();
                captured c;
                std::string message;
                const mirabon_status s = convert_captured(path, from_memory ? &input.data : nullptr, jobs, c, message);
                // Image names and printed lines hold the whole path in this case and would not
                // match the command line's text, so only success or failure is compared.
                if (!from_memory) {
                    // Only the stem differs: the whole path instead of the name.
                    EXPECT_EQ(s == MIRABON_OK, separate.exit_code == 0);
                    continue;
                }
                EXPECT_EQ(c.merged, merged.out);
                EXPECT_EQ(c.out, separate.out);
                EXPECT_EQ(c.err, separate.err);
                EXPECT_EQ(s == MIRABON_OK, separate.exit_code == 0);
                EXPECT_EQ(s, code_of_message(separate.err)) << separate.err;
                if (s != MIRABON_OK) {
                    // The library's message must be the tail of what the converter wrote to its
                    // error stream. An empty message would match any text, so it is ruled out
                    // first.
                    ASSERT_FALSE(message.empty());
                    EXPECT_EQ(separate.err.compare(separate.err.size() - message.size(), message.size(), message), 0)
                        << message;
                } else {
                    EXPECT_EQ(message, "");
                }
                // The directory holds the input beside the images, so the expected listing starts
                // with it. An image too many or too few on either side then shows up, also after a
                // conversion that failed part way.
                std::vector<std::string> names{input.name};
                for (const auto& [name, bytes] : c.images) {
                    names.push_back(name);
                    EXPECT_EQ(bytes, cli::read_file(dir.path / name).value_or(cli::bytes{})) << name;
                }
                std::sort(names.begin(), names.end());
                EXPECT_EQ(names, cli::list_files(dir.path));
            }
        }
    }
}

// Files on disk, and the two streams as FILE*.
TEST(library_convert, writes_files_and_streams_as_the_command_line_does)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    cli::temp_dir by_cli;
    const cli::run_result run = fixture::convert(by_cli, "m.gfo3", data);
    ASSERT_EQ(run.exit_code, 0);
    // A second directory with the same input name, so that the images of the two runs carry the
    // same names and can be compared one by one.
    cli::temp_dir by_library;
    const std::string path = (by_library.path / "m.gfo3").string();
    ASSERT_TRUE(gfof::write_file(path, data));
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    mirabon_convert_options o;
    mirabon_convert_options_init(&o);
    o.input_path = path.c_str();
    o.out = out;
    o.err = err;
    // No image functions are set, so the library writes files itself, beside the input. A null
    // message buffer of size 0 is accepted.
    ASSERT_EQ(mirabon_convert(&o, nullptr, 0), MIRABON_OK);
    // Reads a stream from its start and closes it, so it can be used once per stream. The
    // character is held in an int, which keeps EOF apart from the byte 0xFF.
    const auto read_all = [](FILE* f) {
        std::string text;
        std::rewind(f);
        for (int ch; (ch = std::fgetc(f)) != EOF;)
            text += char(ch);
        std::fclose(f);
        return text;
    };
    std::string expected = run.out;
    // The converter was given the bare name and the library the whole path, so the name is swapped
    // for the path. The search goes on past the inserted text, because the path ends in the same
    // name: with "/t/m.gfo3" put in at 0 the next search starts at 9, whereas starting again at 0
    // would match at 3 for ever.
    for (size_t at = 0; (at = expected.find("m.gfo3_", at)) != std::string::npos; at += path.size())
        expected.replace(at, 6, path);
    EXPECT_EQ(read_all(out), expected);
    EXPECT_EQ(read_all(err), "");
    EXPECT_EQ(cli::list_files(by_library.path), cli::list_files(by_cli.path));
    for (const std::string& name : cli::list_files(by_cli.path))
        EXPECT_EQ(cli::read_file(by_library.path / name), cli::read_file(by_cli.path / name)) << name;
}

// ---- Hostile buffers.

// The library's walk of a container from memory, set by set and change by
// change: every change encoded, then rendered; the first failure ends it.
struct walk_result {
    mirabon_status status = MIRABON_OK;
    std::string message;
};

walk_result walk(const gfof::bytes& data, int version)
{
    handle h;
    walk_result r;
    // Takes the message while the handle still exists; h is local to the walk, so a pointer into
    // it would not outlast the return.
    const auto failed = [&](mirabon_status s) {
        r.status = s;
        r.message = mirabon_last_message(h.c);
        return r;
    };
    // The condition relies on MIRABON_OK being 0. An empty container may arrive here as a null
    // pointer with size 0, while the conversion gets a pointer that is not null; both must end in
    // the same status.
    if (const mirabon_status s = mirabon_open_memory(h.c, data.data(), data.size(), version))
        return failed(s);
    mirabon_container_info info{};
    info.size = sizeof info;
    if (const mirabon_status s = mirabon_get_info(h.c, &info))
        return failed(s);
    for (int set = 0; set < info.set_count; ++set) {
        size_t count = 0;
        if (const mirabon_status s = mirabon_get_changes(h.c, set, nullptr, 0, &count))
            return failed(s);
        std::vector<mirabon_change> changes(count);
        if (const mirabon_status s = mirabon_get_changes(h.c, set, changes.data(), count, &count))
            return failed(s);
        for (size_t i = 0; i < count; ++i) {
            // Asking for the image of such a change is an argument error, which would end the walk
            // where a conversion goes on.
            if (changes[i].texture == -1)
                continue;
            unsigned char* png = nullptr;
            size_t size = 0;
            const mirabon_status s = mirabon_encode_png(h.c, set, i, &png, &size);
            // Released before the status is looked at, so both ways on leave nothing behind.
            mirabon_free(png);
            if (s != MIRABON_OK)
                return failed(s);
            // What encodes also renders, into exactly its size.
            mirabon_texture_info texture{};
            texture.size = sizeof texture;
            EXPECT_EQ(mirabon_get_texture_info(h.c, changes[i].texture, &texture), MIRABON_OK);
            // The cast makes the whole product a size_t. In 32 bits, 65536 x 16384 x 4 would wrap
            // to 0 and the buffer would be empty.
            std::vector<unsigned char> rgba(size_t(texture.width) * texture.height * 4);
            // Checked as an expectation and not returned as the walk's result: an image that
            // encodes but does not render is a failure of the test itself.
            EXPECT_EQ(mirabon_render_rgba(h.c, set, i, rgba.data(), rgba.size()), MIRABON_OK)
                << mirabon_last_message(h.c);
        }
    }
    return r;
}

// From memory, or from the file at `name` when `data` is null.
walk_result convert_quietly(const gfof::bytes* data, const char* name)
{
    mirabon_convert_options o;
    mirabon_convert_options_init(&o);
    o.input_path = name;
    if (data != nullptr) {
        o.data = bytes_of(*data);
        o.data_size = data->size();
    }
    o.jobs = 1;
    o.budget = 4096;
    // Text and images go to functions that drop them, so the many conversions of changed bytes
    // leave no files behind.
    o.text = discard_text;
    o.image_open = discard_open;
    o.image_write = discard_write;
    o.image_close = discard_close;
    char message[512];
    walk_result r;
    r.status = mirabon_convert(&o, message, sizeof message);
    r.message = message;
    return r;
}

walk_result convert_in_memory(const gfof::bytes& data, const char* name)
{
    return convert_quietly(&data, name);
}

// A walk fails where the conversion fails, with its code and its words,
// and the conversion of the bytes in memory as that of the same file.
std::string compare_walk(const gfof::bytes& data, int version, const char* name, const fs::path& dir)
{
    // The same bytes are read three ways: call by call, converted from memory, and converted from
    // a file. An empty return means that all three agree, which includes failing alike.
    const walk_result walked = walk(data, version);
    const walk_result converted = convert_in_memory(data, name);
    const std::string path = (dir / name).string();
    // The name stays the same from one call to the next, so each container overwrites the one
    // before it.
    if (!gfof::write_file(path, data))
        return "cannot write " + path;
    const walk_result from_file = convert_quietly(nullptr, path.c_str());
    // The status must always match. The message of a failed open names the input, which is a whole
    // path here and a bare name in memory, so only that text may differ.
    if (from_file.status != converted.status ||
        (from_file.status != MIRABON_ERROR_OPEN && from_file.message != converted.message))
        return "from the file " + std::to_string(from_file.status) + " (" + from_file.message + "), from memory " +
               std::to_string(converted.status) + " (" + converted.message + ")";
    // Even damaged bytes must end in one of the listed codes, so a value outside the range is
    // reported before anything is compared with it.
    if (walked.status < MIRABON_OK || walked.status > MIRABON_ERROR_NO_MEMORY)
        return "unknown status " + std::to_string(walked.status);
    if (walked.status != converted.status)
        return "walk " + std::to_string(walked.status) + " (" + walked.message + "), conversion " +
               std::to_string(converted.status) + " (" + converted.message + ")";
    // The walk may say more in front, but it must end in the conversion's words: "a\nfailed.\n"
    // passes against "failed.\n". On success the conversion's message is empty and this always
    // holds.
    const std::string& w = walked.message;
    const std::string& c = converted.message;
    if (w.size() < c.size() || w.compare(w.size() - c.size(), c.size(), c) != 0)
        return "walk says '" + w + "', conversion '" + c + "'";
    return "";
}

TEST(hostile_buffer, every_byte_changed_and_every_cut_fails_as_the_conversion_does)
{
    // Small, because every byte is changed in turn, yet it has two palettes and three texture
    // formats. The set switches to palette 1 and texture 1 at frame 4, and texture 2 comes in at
    // frame 8.
    gfof::container c;
    c.version = 3;
    c.palettes = {gfof::make_palette(texture_fixtures::palette_colours(256)),
                  gfof::make_palette(texture_fixtures::palette_colours(16))};
    c.textures = {gfof::make_texture(gfof::format_indexed8, texture_fixtures::grid_8bit()),
                  gfof::make_texture(gfof::format_indexed4, texture_fixtures::grid_4bit()),
                  gfof::make_texture(gfof::format_intensity4, texture_fixtures::grid_4bit(10, 3))};
    c.sets = {gfof::make_set({{0, 0}, {4, 1}}, {{0, 0}, {4, 1}, {8, 2}})};
    const gfof::bytes valid = gfof::build(c);
    cli::temp_dir dir;
    ASSERT_EQ(compare_walk(valid, 3, "m.gfo3", dir.path), "");
    // Needed beside the comparison, which also passes when everything fails alike. Changed bytes
    // would show little if the container they start from were refused.
    ASSERT_EQ(walk(valid, 3).status, MIRABON_OK);
    int reported = 0;
    const auto check = [&](const gfof::bytes& mutant, const std::string& what) {
        const std::string problem = compare_walk(mutant, 3, "m.gfo3", dir.path);
        // Only disagreements are counted, and the first 20 are reported; the rest are still
        // checked but kept out of the log.
        if (!problem.empty() && reported++ < 20)
            ADD_FAILURE() << what << ": " << problem;
    };
    for (size_t pos = 0; pos < valid.size(); ++pos) {
        // Lowest value, highest value and the top bit turned over. The value already there is
        // skipped, so a byte of 0x00 gives two mutants, 0xFF and 0x80. A mutant may still convert;
        // only agreement is asked for.
        for (const uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(valid[pos] ^ 0x80)}) {
            if (v == valid[pos])
                continue;
            gfof::bytes mutant = valid;
            mutant[pos] = v;
            check(mutant, "byte " + std::to_string(pos) + " set to " + std::to_string(v));
        }
    }
    // Every proper prefix, from no bytes at all to all but the last one. The full length is the
    // valid container checked above.
    for (size_t length = 0; length < valid.size(); ++length)
        check(gfof::bytes(valid.begin(), valid.begin() + std::ptrdiff_t(length)), "cut at " + std::to_string(length));
}

TEST(hostile_buffer, every_fuzz_seed_fails_as_its_name_says)
{
    for (const seeds::seed& s : seeds::make_seeds()) {
        SCOPED_TRACE(seeds::file_name(s));
        cli::temp_dir dir;
        EXPECT_EQ(compare_walk(s.data, s.version, seeds::file_name(s).c_str(), dir.path), "");
        // Converted once more, because the comparison returns only a text and not the status,
        // which is checked here against the seed's own expected error text.
        const walk_result converted = convert_in_memory(s.data, seeds::file_name(s).c_str());
        EXPECT_EQ(converted.status, s.status == 0 ? MIRABON_OK : code_of_message(s.err));
        EXPECT_EQ(converted.message.empty(), s.status == 0);
    }
}

// ---- The library's own failures.

TEST(library_errors, arguments_that_cannot_be_used_are_refused_with_a_message)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    handle h;
    mirabon_container_info info{};
    mirabon_texture_info texture{};
    size_t count = 0;
    unsigned char* png = nullptr;
    size_t png_size = 0;
    unsigned char pixel[4];
    // Nothing open yet.
    info.size = sizeof info;
    EXPECT_EQ(mirabon_get_info(h.c, &info), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "no container is open\n");
    EXPECT_EQ(mirabon_get_changes(h.c, 0, nullptr, 0, &count), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_open_memory(h.c, data.data(), data.size(), 4), MIRABON_ERROR_ARGUMENT);
    // A null buffer that claims three bytes, and below it a null path: both are refused as
    // arguments before anything is read.
    EXPECT_EQ(mirabon_open_memory(h.c, nullptr, 3, 3), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_open_path(h.c, nullptr), MIRABON_ERROR_ARGUMENT);
    // The refusals above must leave the handle usable, so an open on it now succeeds.
    ASSERT_EQ(mirabon_open_memory(h.c, data.data(), data.size(), 3), MIRABON_OK);
    info.size = 1;
    EXPECT_EQ(mirabon_get_info(h.c, &info), MIRABON_ERROR_ARGUMENT);
    texture.size = sizeof texture;
    // The container has 4 textures, numbered 0 to 3, so 4 is the first number outside.
    EXPECT_EQ(mirabon_get_texture_info(h.c, 4, &texture), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "texture 4 is not in the container, which has 4\n");
    EXPECT_EQ(mirabon_get_changes(h.c, 4, nullptr, 0, &count), MIRABON_ERROR_ARGUMENT);
    EXPECT_EQ(mirabon_get_changes(h.c, -1, nullptr, 0, &count), MIRABON_ERROR_ARGUMENT);
    // A null buffer goes only with capacity 0, which asks for the count; with room for 1 claimed
    // it is refused.
    EXPECT_EQ(mirabon_get_changes(h.c, 0, nullptr, 1, &count), MIRABON_ERROR_ARGUMENT);
    // Set 0 starts with a palette and no texture: that change has no image.
    EXPECT_EQ(mirabon_encode_png(h.c, 0, 0, &png, &png_size), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "change 0 of set 0 has no texture, and so no image\n");
    EXPECT_EQ(mirabon_encode_png(h.c, 0, 99, &png, &png_size), MIRABON_ERROR_ARGUMENT);
    // Change 1 does have an image, so the buffer is the only thing wrong. 364 bytes are 91 pixels
    // of 4 bytes each, and the buffer holds one pixel.
    EXPECT_EQ(mirabon_render_rgba(h.c, 0, 1, pixel, sizeof pixel), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(h.c), "the image needs 364 bytes, not 4\n");
    // The refused encodes must not have touched the caller's pointer, so there is nothing to free.
    EXPECT_EQ(png, nullptr);
    // A failure leaves the handle as it was; the next call starts afresh.
    EXPECT_EQ(mirabon_get_changes(h.c, 0, nullptr, 0, &count), MIRABON_OK);
    EXPECT_STREQ(mirabon_last_message(h.c), "");
    EXPECT_EQ(count, 4u);
    // A closed handle still takes calls but answers as if nothing had ever been opened.
    mirabon_close(h.c);
    EXPECT_EQ(mirabon_get_changes(h.c, 0, nullptr, 0, &count), MIRABON_ERROR_ARGUMENT);
    // Null handles and options.
    EXPECT_EQ(mirabon_get_info(nullptr, &info), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(mirabon_last_message(nullptr), "");
    // Destroying a null handle must simply return, so cleanup code needs no test of its own.
    mirabon_destroy(nullptr);
    char message[100];
    EXPECT_EQ(mirabon_convert(nullptr, message, sizeof message), MIRABON_ERROR_ARGUMENT);
    mirabon_convert_options o;
    mirabon_convert_options_init(&o);
    // Fresh options hold no input path, and that alone is refused.
    EXPECT_EQ(mirabon_convert(&o, message, sizeof message), MIRABON_ERROR_ARGUMENT);
    EXPECT_STREQ(message, "no input path given\n");
    o.input_path = "m.gfo3";
    // The path is set now, so the job count, one above the limit, is what gets refused.
    o.jobs = MIRABON_MAX_JOBS + 1;
    EXPECT_EQ(mirabon_convert(&o, message, sizeof message), MIRABON_ERROR_ARGUMENT);
}

TEST(library_errors, a_path_that_cannot_be_opened_says_so_as_the_converter_does)
{
    cli::temp_dir dir;
    const cli::run_result run = cli::run_mirabon({"absent.bin"}, dir.path);
    handle h;
    EXPECT_EQ(mirabon_open_path(h.c, "absent.bin"), MIRABON_ERROR_OPEN);
    EXPECT_EQ(mirabon_last_message(h.c), run.err);
    // The first check holds the library to the converter, this one fixes the words, so the two
    // cannot drift together unnoticed.
    EXPECT_EQ(std::string(mirabon_last_message(h.c)), "error opening absent.bin\nfailed.\n");
}

// A FIFO or socket opens at once as a file that cannot be opened, as it
// does in the converter: nothing waits for a writer.
TEST(library_errors, a_fifo_or_socket_is_refused_without_waiting)
{
    for (const cli::special_file kind : {cli::special_file::fifo, cli::special_file::socket}) {
        cli::temp_dir dir;
        ASSERT_TRUE(cli::make_unopenable(dir.path, "f.gfo3", kind));
        const std::string path = (dir.path / "f.gfo3").string();
        // Runs in a child with a time limit, because an open that waited for a writer would
        // otherwise hang the whole test program.
        const child::outcome o = child::run(
            [&] {
                handle h;
                const bool refused = mirabon_open_path(h.c, path.c_str()) == MIRABON_ERROR_OPEN &&
                                     mirabon_last_message(h.c) == "error opening " + path + "\nfailed.\n";
                return refused ? 0 : 1;
            },
            10);
        // Checked apart, so a log tells a wait, an end by signal and a wrong status or message
        // from one another.
        EXPECT_FALSE(o.timed_out);
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.exit_code, 0);
    }
}

// A progress stream that takes no byte ends the run as it ends the converter's.
TEST(library_errors, a_progress_stream_that_cannot_be_written_is_an_output_failure)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    // Every write to this device fails for lack of space. A FILE* may hold bytes back until it is
    // flushed, so the failure can surface later than the line that caused it.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    mirabon_convert_options o = in_memory(data, "m.gfo3", 0);
    o.out = full;
    char message[200];
    EXPECT_EQ(mirabon_convert(&o, message, sizeof message), MIRABON_ERROR_OUTPUT);
    EXPECT_STREQ(message, "standard output could not be written: No space left on device\n");
    std::fclose(full);
}

// Memory the library cannot have for the PNG it builds: 16 MiB of texels
// fit under the cap on the data segment, the PNG of them does not. The
// sanitizers' allocators do not keep to such a cap, so there this cannot
// be shown.
TEST(library_errors, a_png_larger_than_the_memory_left_is_out_of_memory)
{
    if (texture_fixtures::sanitized)
        GTEST_SKIP() << "address space capped only without the sanitizers";
    const gfof::bytes data = gfof::build(api_inputs::large_noise());
    // The memory cap cannot be raised again once set, and it would hold for all later tests, so it
    // is set in a child process.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        handle h;
        // 100 means that the container did not open, 101 that the encode left another message;
        // otherwise the child ends with the status of the encode.
        int status = 100;
        if (mirabon_open_memory(h.c, data.data(), data.size(), 3) == MIRABON_OK) {
            // statm's sixth figure: data and stack, in pages.
            long pages = 0;
            std::ifstream statm("/proc/self/statm");
            for (int field = 0; field < 6; ++field)
                statm >> pages;
            // Taken after the open, so the container already counts as used and only 18 MiB more
            // may be had. With 5000 pages of 4096 bytes the cap is 20480000 + 18874368 = 39354368
            // bytes.
            const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (18u << 20);
            const rlimit limit{cap, cap};
            setrlimit(RLIMIT_DATA, &limit);
            unsigned char* png = nullptr;
            size_t size = 0;
            status = mirabon_encode_png(h.c, 0, 0, &png, &size);
            if (std::strcmp(mirabon_last_message(h.c), "out of memory\n") != 0)
                status = 101;
        }
        // Leaves at once, without running the test program's exit handlers or flushing output
        // buffers copied from the parent, which would print them twice.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to read, so this is settled before the code is
    // compared.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), MIRABON_ERROR_NO_MEMORY);
}

// Past the caller's file size limit an image write fails with a status, at
// one job and at several, and SIGXFSZ, left at its default (which would end
// the process), is neither changed nor raised.
TEST(library_errors, a_write_past_the_file_size_limit_is_an_image_failure_not_a_signal)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    for (const unsigned jobs : {1u, 4u}) {
        cli::temp_dir dir;
        const std::string input = (dir.path / "x.gfo3").string();
        const child::outcome o = child::run(
            [&] {
                mirabon_convert_options options = in_memory(data, input.c_str(), jobs);
                // Without image functions the library writes the files itself, which is what the
                // file size limit acts on.
                options.image_open = nullptr;
                options.image_write = nullptr;
                options.image_close = nullptr;
                // A PNG spends 8 bytes on its signature, 25 on the header chunk, 12 on framing the
                // data chunk and 12 on the end chunk. Of 64 bytes that leaves 7 for the compressed
                // pixels, so the write runs into the limit.
                const rlimit limit{64, 64};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return 100;
                char message[256];
                const mirabon_status status = mirabon_convert(&options, message, sizeof message);
                struct sigaction now {};
                // With a null new action the call only reads the present one. It comes after the
                // conversion, so a handler left behind by the library would show.
                if (sigaction(SIGXFSZ, nullptr, &now) != 0 || now.sa_handler != SIG_DFL)
                    return 101;
                if (std::strstr(message, "failed while trying to generate PNG.\n") == nullptr)
                    return 102;
                return int(status);
            },
            60);
        // If the signal were raised, its default action would end the child, and this check
        // reports which signal it was.
        EXPECT_TRUE(o.exited) << jobs << " jobs: ended by signal " << o.signal;
        EXPECT_EQ(o.exit_code, MIRABON_ERROR_IMAGE) << jobs << " jobs";
    }
}

// ---- Threads.

// Two handles, and two conversions, on two threads at once give what each
// gives alone.
TEST(library_threads, two_handles_and_two_conversions_side_by_side)
{
    const gfof::bytes mixed = gfof::build(api_inputs::mixed_formats());
    const gfof::bytes two = gfof::build(api_inputs::version_2());
    // Input and results of one thread's work. Each thread has a job of its own, and only the input
    // bytes, which are read and not changed, are shared between rounds.
    struct job {
        const gfof::bytes* data;
        int version;
        const char* name;
        std::vector<std::vector<uint8_t>> pngs;
        captured converted;
    };
    const auto work = [](job& j) {
        handle h;
        j.pngs.clear();
        EXPECT_EQ(mirabon_open_memory(h.c, j.data->data(), j.data->size(), j.version), MIRABON_OK);
        // Stops at the first set number that is refused, so containers with fewer sets need no
        // count of their own.
        for (int set = 0; set < 3; ++set) {
            size_t count = 0;
            if (mirabon_get_changes(h.c, set, nullptr, 0, &count) != MIRABON_OK)
                break;
            for (size_t i = 0; i < count; ++i) {
                mirabon_status s{};
                // A change without a texture is refused and adds an empty entry, so positions
                // still match between runs. The status is not needed: a wrong refusal shows as a
                // difference in the bytes.
                j.pngs.push_back(encoded(h.c, set, i, s));
            }
        }
        j.converted = captured{};
        std::string message;
        // Two jobs, so that each conversion may use threads of its own while the other one runs.
        EXPECT_EQ(convert_captured(j.name, j.data, 2, j.converted, message), MIRABON_OK);
    };
    job alone[2] = {{&mixed, 3, "m.gfo3", {}, {}}, {&two, 2, "t.gfo2", {}, {}}};
    // The reference results come first, one after the other, before any second thread exists.
    work(alone[0]);
    work(alone[1]);
    // Several rounds give the threads more than one chance to interleave differently, each with
    // fresh jobs.
    for (int round = 0; round < 4; ++round) {
        job together[2] = {{&mixed, 3, "m.gfo3", {}, {}}, {&two, 2, "t.gfo2", {}, {}}};
        // std::thread copies its arguments. The reference makes the work fill this job, which must
        // therefore live until the join below.
        std::thread first(work, std::ref(together[0]));
        std::thread second(work, std::ref(together[1]));
        first.join();
        second.join();
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(together[k].pngs, alone[k].pngs);
            EXPECT_EQ(together[k].converted.merged, alone[k].converted.merged);
            EXPECT_EQ(together[k].converted.images, alone[k].converted.images);
        }
    }
}

// Images are created in frame order, one at a time, whatever the threads.
TEST(library_threads, caller_images_are_opened_in_frame_order)
{
    const gfof::bytes data = gfof::build(api_inputs::mixed_formats());
    captured one, four;
    std::string message;
    ASSERT_EQ(convert_captured("m.gfo3", &data, 1, one, message), MIRABON_OK);
    ASSERT_EQ(convert_captured("m.gfo3", &data, 4, four, message), MIRABON_OK);
    // Compares the list in order of creation; the map of images is sorted by name and would hide a
    // swap.
    EXPECT_EQ(four.opened, one.opened);
    EXPECT_EQ(four.merged, one.merged);
    // Guards against two empty lists being equal: the container must give five images.
    EXPECT_EQ(one.opened.size(), 5u);
}

TEST(library_version, is_the_projects)
{
    EXPECT_STREQ(mirabon_version(), MIRABON_EXPECTED_VERSION);
    // The default lies within the range a conversion accepts, so it can be passed on as the job
    // count without being refused.
    EXPECT_GE(mirabon_default_jobs(), 1u);
    EXPECT_LE(mirabon_default_jobs(), unsigned(MIRABON_MAX_JOBS));
}

}  // namespace
