// Rendering a set's changes in any order gives what rendering them in frame
// order gives, and what the writer says each change shows: the handle's
// index of a set's changes holds every one of them, in its place, from the
// first to the 65,535th.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "api_support.h"
#include "container/converter_fixture.h"
#include "mirabon.h"
#include "support/gfof_writer.h"

namespace {

constexpr int palettes = 3;
constexpr int textures = 7;

using api_support::handle;

// `changes` frames from 0, each a change: the texture every frame, the
// palette every fifth. Set 1 is a short set of its own, so that going from
// one set to the other is tried too.
gfof::container with_changes(uint32_t changes)
{
    std::vector<gfof::key> texture_keys;
    std::vector<gfof::key> palette_keys;
    for (uint32_t f = 0; f < changes; ++f) {
        texture_keys.push_back({uint16_t(f), uint16_t(f % textures)});
        if (f % 5 == 0)
            palette_keys.push_back({uint16_t(f), uint16_t(f / 5 % palettes)});
    }
    return fixture::make_container(palettes, textures,
                                   {gfof::make_set(palette_keys, texture_keys),
                                    gfof::make_set({{0, 1}}, {{0, 2}, {3, 4}})});
}

std::vector<uint8_t> render(mirabon_container* c, int set, size_t change)
{
    std::vector<uint8_t> rgba(8 * 4 * 4);
    EXPECT_EQ(mirabon_render_rgba(c, set, change, rgba.data(), rgba.size()), MIRABON_OK)
        << "change " << change << ": " << mirabon_last_message(c);
    return rgba;
}

class random_access : public testing::TestWithParam<uint32_t> {};

TEST_P(random_access, any_order_renders_what_frame_order_renders)
{
    const gfof::container con = with_changes(GetParam());
    const gfof::bytes data = gfof::build(con);
    handle in_order;
    handle shuffled;
    ASSERT_EQ(mirabon_open_memory(in_order.c, data.data(), data.size(), 3), MIRABON_OK);
    ASSERT_EQ(mirabon_open_memory(shuffled.c, data.data(), data.size(), 3), MIRABON_OK);
    size_t count = 0;
    ASSERT_EQ(mirabon_get_changes(in_order.c, 0, nullptr, 0, &count), MIRABON_OK);
    ASSERT_EQ(count, GetParam());
    std::vector<std::vector<uint8_t>> expected(count);
    for (size_t i = 0; i < count; ++i) {
        const int palette = int(i / 5 % palettes);
        const int texture = int(i % textures);
        expected[i] = gfof::expected_rgba(fixture::texture_grid(texture), gfof::format_indexed8,
                                          con.palettes[size_t(palette)].entries);
        ASSERT_EQ(render(in_order.c, 0, i), expected[i]) << "change " << i << " in frame order";
    }
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i)
        order[i] = i;
    std::mt19937 random(GetParam());
    std::shuffle(order.begin(), order.end(), random);
    for (size_t n = 0; n < count; ++n) {
        const size_t i = order[n];
        ASSERT_EQ(render(shuffled.c, 0, i), expected[i]) << "change " << i << ", " << n << "th in random order";
        // Now and then the other set, and back.
        if (n % 1000 == 999) {
            ASSERT_EQ(render(shuffled.c, 1, 1), render(in_order.c, 1, 1));
        }
    }
    std::vector<uint8_t> rgba(8 * 4 * 4);
    EXPECT_EQ(mirabon_render_rgba(shuffled.c, 0, count, rgba.data(), rgba.size()), MIRABON_ERROR_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(set_of, random_access, testing::Values(1u, 2u, 1001u, 65535u),
                         [](const auto& info) { return std::to_string(info.param) + "_changes"; });

// A handle opened again on other bytes indexes those, not the ones before.
TEST(random_access_reopened, indexes_the_new_container)
{
    const gfof::bytes first = gfof::build(with_changes(20));
    gfof::container other = with_changes(20);
    for (gfof::key& k : other.sets[0].texture_keys)
        k.value = uint16_t((k.value + 1) % textures);
    const gfof::bytes second = gfof::build(other);
    handle h;
    ASSERT_EQ(mirabon_open_memory(h.c, first.data(), first.size(), 3), MIRABON_OK);
    const std::vector<uint8_t> before = render(h.c, 0, 3);
    ASSERT_EQ(mirabon_open_memory(h.c, second.data(), second.size(), 3), MIRABON_OK);
    EXPECT_NE(render(h.c, 0, 3), before);
    EXPECT_EQ(render(h.c, 0, 3), gfof::expected_rgba(fixture::texture_grid(4), gfof::format_indexed8,
                                                     other.palettes[0].entries));
}

}  // namespace
