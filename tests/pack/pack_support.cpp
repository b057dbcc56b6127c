/*
 * Runs a pack in the test's own process and judges the result by rendering both containers.
 * check_pack drives the rest: it renders the input through the library, writes those images or the
 * caller's edits as PNGs beside it, packs, renders the output and compares image by image. It then
 * reads from the pack's printed lines where each record went and marks which input bytes may
 * differ, so a line that misreports a record shows up as a byte changed out of place.
 */
#include "pack/pack_support.h"

#include <gtest/gtest.h>
#include <mirabon.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/cli.h"
#include "support/gfof_writer.h"

namespace pack_support {

namespace fs = std::filesystem;

// The request comes by value, so the caller's copy keeps its own streams and can be run again.
// When a temporary file cannot be made, run_pack is not called and the status stays -1.
outcome run(pack_request request)
{
    outcome o;
    request.out = std::tmpfile();
    request.err = std::tmpfile();
    if (request.out == nullptr || request.err == nullptr)
        return o;
    o.status = run_pack(request);
    o.out = cli::read_and_close(request.out);
    o.err = cli::read_and_close(request.err);
    return o;
}

pack_request request_for(const std::string& input, const std::string& output)
{
    // The request only borrows the characters of both strings, so they must outlive the run;
    // check_pack names them in variables for that reason.
    pack_request r{};
    r.input_path = input.c_str();
    r.output_path = output.c_str();
    // As the suite runs it: once with one thread, once with several.
    const char* jobs = std::getenv("MIRABON_JOBS");
    // atoi gives 0 for text that is no number, so an unset, non-numeric, zero or negative
    // MIRABON_JOBS falls back to 4.
    r.jobs = jobs != nullptr && std::atoi(jobs) > 0 ? unsigned(std::atoi(jobs)) : 4;
    return r;
}

namespace {

bool render_set(mirabon_container* handle, int set, rendering& r)
{
    size_t count = 0;
    // A first call with no buffer asks for the count alone; a set without changes then skips the
    // second call.
    if (mirabon_get_changes(handle, set, nullptr, 0, &count) != MIRABON_OK)
        return false;
    std::vector<mirabon_change> changes(count);
    if (count != 0 && mirabon_get_changes(handle, set, changes.data(), count, &count) != MIRABON_OK)
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (changes[i].texture == -1)
            continue;
        mirabon_texture_info info{};
        info.size = sizeof info;
        if (mirabon_get_texture_info(handle, changes[i].texture, &info) != MIRABON_OK)
            return false;
        image im{info.width, info.height, bytes(size_t(info.width) * info.height * 4)};
        // The library takes the position in the change list, while the maps are keyed by frame
        // number: a second change at frame 5 is rendered as 1 and stored under {set, 5}.
        if (mirabon_render_rgba(handle, set, i, im.rgba.data(), im.rgba.size()) != MIRABON_OK)
            return false;
        r.images[{set, changes[i].frame}] = std::move(im);
        r.texture_of[{set, changes[i].frame}] = changes[i].texture;
    }
    return true;
}

}  // namespace

rendering render(const bytes& container, int version)
{
    rendering r;
    mirabon_container* handle = mirabon_create();
    mirabon_container_info info{};
    info.size = sizeof info;
    bool ok = handle != nullptr && mirabon_open_memory(handle, container.data(), container.size(), version) == MIRABON_OK &&
              mirabon_get_info(handle, &info) == MIRABON_OK;
    for (int set = 0; ok && set < info.set_count; ++set)
        ok = render_set(handle, set, r);
    r.ok = ok;
    if (!ok && handle != nullptr)
        r.message = mirabon_last_message(handle);
    mirabon_destroy(handle);
    return r;
}

std::string image_name(const std::string& stem, const image_key& key)
{
    char tail[32];
    std::snprintf(tail, sizeof tail, "_%02d_%03d.png", key.first, key.second);
    return stem + tail;
}

std::map<int, bool> placements(const std::string& out)
{
    std::map<int, bool> placed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        int texture = 0;
        if (std::sscanf(line.c_str(), "texture %d:", &texture) == 1)
            placed[texture] = line.ends_with(", appended");
    }
    return placed;
}

bytes flat(const image& original)
{
    bytes out = original.rgba;
    for (size_t i = 4; i < out.size(); i += 4)
        std::copy_n(original.rgba.begin(), 4, out.begin() + long(i));
    return out;
}

namespace {

// Which bytes of the input a pack may change: a record rewritten in place,
// or the slot of one appended.
std::vector<bool> changeable(const bytes& input, int version, const std::map<int, bool>& placed)
{
    std::vector<bool> may(input.size(), false);
    const uint32_t gtex_body = [&] {
        // The last GTEX chunk of the scan, as the reader finds it.
        uint32_t body = 0;
        // A chunk is a four-byte tag and a big-endian length that counts these eight bytes too. A
        // length below 8 ends the scan, as it could not lead past its own header.
        for (size_t at = 0; at + 8 <= input.size() && gfof::get_u32be(input, at + 4) >= 8;
             at += gfof::get_u32be(input, at + 4))
            if (std::string(input.begin() + long(at), input.begin() + long(at) + 4) == "GTEX")
                body = uint32_t(at + 8);
        return body;
    }();
    const uint16_t palettes = gfof::get_u16be(input, gtex_body);
    for (const auto& [texture, appended] : placed) {
        // The body opens with four bytes that start with the palette count, then has one four-byte
        // slot per palette and per texture: with 3 palettes, texture 1's slot is at body + 4 + 16.
        const size_t field = gtex_body + 4 + 4 * (size_t(palettes) + size_t(texture));
        const uint32_t at = gfof::get_u32be(input, field);
        const size_t header = version == 3 ? 12 : 8;
        // For an appended record only the slot may change, since the old record must stay as it
        // was. For one in place, the header and the old data may; the data's size is in the
        // header's last four bytes, at +8 in version 3 with the data from +12.
        const size_t end = appended ? field + 4 : at + header + gfof::get_u32be(input, at + header - 4);
        for (size_t i = appended ? field : at; i < end && i < may.size(); ++i)
            may[i] = true;
    }
    return may;
}

}  // namespace

bool same_pixels(const bytes& a, const bytes& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i + 3 < a.size(); i += 4)
        if (!(a[i + 3] == 0 && b[i + 3] == 0) && !std::equal(a.begin() + long(i), a.begin() + long(i) + 4, b.begin() + long(i)))
            return false;
    return true;
}

std::string check_pack(const fs::path& dir, const std::string& name, const bytes& input,
                       const std::map<image_key, bytes>& edits)
{
    const int version = name.ends_with(".gfo2") ? 2 : 3;
    const rendering before = render(input, version);
    // EXPECT is used throughout because googletest's ASSERT macros return without a value and so
    // cannot stand in a function that returns a string.
    EXPECT_TRUE(before.ok) << before.message;
    const fs::path in_path = cli::write_file(dir, name, input);
    for (const auto& [key, im] : before.images) {
        const auto edit = edits.find(key);
        EXPECT_TRUE(cli::write_png(dir / image_name(name, key), im.width, im.height,
                                   edit != edits.end() ? edit->second : im.rgba));
    }
    // The extension is kept because it sets the version; a name without a dot would make substr
    // throw.
    const std::string out_name = "packed" + name.substr(name.rfind('.'));
    const std::string in_string = in_path.string();
    const std::string out_string = (dir / out_name).string();
    const outcome o = run(request_for(in_string, out_string));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const auto packed = cli::read_file(dir / out_name);
    if (o.status != 0 || !packed.has_value())
        return o.out;
    const rendering after = render(*packed, version);
    EXPECT_TRUE(after.ok) << after.message;
    EXPECT_EQ(after.images.size(), before.images.size());
    for (const auto& [key, im] : before.images) {
        const auto edit = edits.find(key);
        const auto got = after.images.find(key);
        EXPECT_TRUE(got != after.images.end() &&
                    same_pixels(got->second.rgba, edit != edits.end() ? edit->second : im.rgba))
            << image_name(name, key) << (edit != edits.end() ? " (edited)" : " (not edited)");
    }
    const std::vector<bool> may = changeable(input, version, placements(o.out));
    EXPECT_GE(packed->size(), input.size());
    for (size_t i = 0; i < input.size() && i < packed->size(); ++i)
        if (!may[i] && (*packed)[i] != input[i]) {
            ADD_FAILURE() << "byte " << i << " changed outside the changed records";
            break;
        }
    return o.out;
}

}  // namespace pack_support
