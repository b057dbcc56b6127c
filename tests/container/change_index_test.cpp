// A set's index holds exactly the changes the frame walk finds, in its
// order, and the image walk those that show a texture: palette changes before any texture, keys that come too late or
// twice at one frame, the last frame 65535, and no keys at all.
#include "container/change_index.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "container/timeline.h"

namespace {

// The keys stay in the order written here, which need not be by frame; several cases depend on
// that.
struct index_case {
    const char* name;
    std::vector<keyframe> palette_keys;
    std::vector<keyframe> texture_keys;
};

void PrintTo(const index_case& c, std::ostream* os)
{
    *os << c.name;
}

// The set points into the case's own vectors, so the case must outlive it and its vectors must not
// change meanwhile. That is why the tests copy the parameter into a local first.
texture_set set_of(index_case& c)
{
    uint16_t last = 0;
    // Every key is looked at because the last one stored need not have the largest frame: 5, 3, 8
    // gives 8, but 5, 3 gives 5. Without keys the last frame is 0.
    for (const keyframe& k : c.palette_keys)
        last = k.frame > last ? k.frame : last;
    for (const keyframe& k : c.texture_keys)
        last = k.frame > last ? k.frame : last;
    return texture_set{c.palette_keys.data(), uint32_t(c.palette_keys.size()), c.texture_keys.data(),
                       uint32_t(c.texture_keys.size()), last};
}

// Collects the frame walk's changes as the expected list for both tests. The cursor carries the
// position from one call to the next, so it is started once, before the loop.
std::vector<frame_change> walked(const texture_set& set, int set_index)
{
    std::vector<frame_change> changes;
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (next_change(set, set_index, at, change))
        changes.push_back(change);
    return changes;
}

bool same(const frame_change& a, const frame_change& b)
{
    return a.set_index == b.set_index && a.frame == b.frame && a.palette == b.palette && a.texture == b.texture;
}

class change_index_of : public testing::TestWithParam<index_case> {};

TEST_P(change_index_of, holds_what_the_walk_finds)
{
    index_case c = GetParam();
    const texture_set set = set_of(c);
    const std::vector<frame_change> expected = walked(set, 3);
    change_index index = empty_change_index();
    ASSERT_TRUE(build_change_index(set, 3, index));
    EXPECT_EQ(index.set_index, 3);
    ASSERT_EQ(index.count, expected.size());
    // An index without changes holds no array, so null and a count of 0 must go together.
    EXPECT_EQ(index.changes == nullptr, expected.empty());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(same(index.changes[i], expected[i])) << "change " << i;
    // Built again over what it holds, for another set.
    ASSERT_TRUE(build_change_index(texture_set{}, 4, index));
    // The empty set must replace the earlier changes and the set number 3, not add to them.
    EXPECT_EQ(index.count, 0u);
    EXPECT_EQ(index.set_index, 4);
    release_change_index(index);
    EXPECT_EQ(index.changes, nullptr);
    EXPECT_EQ(index.set_index, -1);
}

// The image walk is the frame walk without the changes before any texture.
TEST_P(change_index_of, image_walk_passes_over_the_changes_without_a_texture)
{
    index_case c = GetParam();
    const texture_set set = set_of(c);
    std::vector<frame_change> expected;
    // A texture of -1 means none has been shown yet. In palette_before_any_texture the walk
    // changes at frames 0, 2, 4 and 6, and only frame 0, with palette 1 and no texture, is left
    // out.
    for (const frame_change& change : walked(set, 3))
        if (change.texture != -1)
            expected.push_back(change);
    std::vector<frame_change> images;
    timeline_cursor at = start_timeline();
    frame_change change{};
    while (next_image_change(set, 3, at, change))
        images.push_back(change);
    ASSERT_EQ(images.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(same(images[i], expected[i])) << "image " << i;
}

std::vector<keyframe> every_frame_to(uint32_t last)
{
    std::vector<keyframe> keys;
    // The counter is wider than a frame number: 16 bits would wrap from 65535 to 0 and the loop
    // would not end. Values run 0, 1, 2, 0, so each key differs from the one before and is a
    // change of its own.
    for (uint32_t f = 0; f <= last; ++f)
        keys.push_back({uint16_t(f), uint16_t(f % 3)});
    return keys;
}

INSTANTIATE_TEST_SUITE_P(
    container, change_index_of,
    testing::Values(index_case{"no_keys", {}, {}},
                    index_case{"palette_before_any_texture", {{0, 1}, {4, 2}}, {{2, 0}, {6, 1}}},
                    index_case{"key_behind_the_counter_blocks_the_rest", {}, {{5, 1}, {3, 2}, {8, 0}}},
                    index_case{"two_keys_at_one_frame", {{2, 0}, {2, 1}}, {{2, 3}}},
                    index_case{"same_value_again_is_no_change", {}, {{0, 1}, {3, 1}, {9, 2}}},
                    index_case{"last_frame_65535", {{65535, 1}}, {{0, 0}, {65535, 2}}},
                    index_case{"every_frame_to_65535", {}, every_frame_to(65535)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
