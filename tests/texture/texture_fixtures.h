// Small containers around one texture, and a way to run the converter on them
// with its address space capped, so that a size taken from the file and
// allocated unchecked shows up as a failure instead of passing quietly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "container/converter_fixture.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace texture_fixtures {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// 1 GiB of address space is far above what these small files need, with a
// stack and a malloc arena reserved for every thread, and far below the 4 GiB
// a hostile header can announce. The sanitizers reserve terabytes of address
// space for their shadow memory, so there the cap is their own allocation
// limit (ASan's; the thread sanitizer has none), with a refused request
// returning null as malloc would.
inline cli::run_result run_capped(const std::string& input, const std::filesystem::path& cwd)
{
    const char* cap = sanitized ? "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:"
                                  "max_allocation_size_mb=64\" && exec \"$0\" \"$@\""
                                : "ulimit -v 1048576 && exec \"$0\" \"$@\"";
    return cli::run_program("/bin/sh", {"sh", "-c", cap, MIRABON_BINARY, input}, cwd);
}

inline std::string count_lines(int palettes, int textures, int sets = 1)
{
    return fixture::count_lines(palettes, textures, sets);
}

// Texel values that differ from pixel to pixel and from row to row, so a
// wrong tile order or nibble order changes the picture.
inline gfof::texel_grid grid_8bit(uint32_t width = 8, uint32_t height = 4)
{
    return gfof::fill_grid(width, height, [](uint32_t x, uint32_t y) { return (x * 7 + y * 31 + 3) & 0xFF; });
}

inline gfof::texel_grid grid_4bit(uint32_t width = 8, uint32_t height = 8)
{
    return gfof::fill_grid(width, height, [](uint32_t x, uint32_t y) { return (x + 3 * y) & 0x0F; });
}

// Both colour forms, alternating, every entry distinct.
inline std::vector<uint16_t> palette_colours(size_t count)
{
    std::vector<uint16_t> colours;
    for (size_t i = 0; i < count; ++i) {
        const auto v = uint8_t(i);
        colours.push_back(i % 2 == 0 ? gfof::colour_555(v, uint8_t(255 - v), uint8_t(v * 5))
                                     : gfof::colour_4443(uint8_t(v * 3), v, uint8_t(255 - v), uint8_t(v * 7)));
    }
    return colours;
}

// One set whose palette 0 and texture 0 both start at frame 0.
inline gfof::container one_texture(int version, const gfof::texture_record& texture,
                                   std::vector<gfof::palette_record> palettes)
{
    gfof::container c;
    c.version = version;
    c.palettes = std::move(palettes);
    c.textures = {texture};
    c.sets = {c.palettes.empty() ? gfof::make_set({}, {{0, 0}}) : gfof::make_set({{0, 0}}, {{0, 0}})};
    return c;
}

// Moves palette 0 to the very end of the file: `record` becomes the body of
// a last chunk and the directory points at its first byte, so not one byte
// more than `record` can be read there. The palette laid out in the GTEX
// chunk stays behind as a decoy.
inline gfof::bytes with_palette_at_end(gfof::container c, const gfof::bytes& record)
{
    c.after.push_back(gfof::encode_chunk({"PALE", record, {}}));
    gfof::layout l = gfof::lay_out(c);
    gfof::patch_u32be(l.data, gfof::palette_slot_field(l, 0), uint32_t(l.data.size() - record.size()));
    return l.data;
}

}  // namespace texture_fixtures
