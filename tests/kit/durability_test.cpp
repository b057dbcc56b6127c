// A packed container is made to last before its name appears, as git and
// SQLite make their files: its bytes synced before the rename (or the link
// of a pack without --force), its folder after. The images of extract are
// not: their speed does not pay for it. Seen through a preloaded library
// that notes each sync, rename and link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kit/kit_support.h"
#include "support/cli.h"
#include "support/gfof_writer.h"

namespace {

namespace fs = std::filesystem;

gfof::container one_texture()
{
    gfof::container c;
    std::vector<uint16_t> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(gfof::colour_555(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)));
    c.palettes.push_back(gfof::make_palette(entries));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed8,
                                            gfof::fill_grid(16, 8, [](uint32_t x, uint32_t y) { return x + 16 * y; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    return c;
}

// The kit's notes of one command.
std::vector<std::string> notes_of(const std::vector<std::string>& args, const fs::path& dir)
{
    const fs::path log = dir / "sync.log";
    setenv("LD_PRELOAD", MIRABON_SYNC_LOG_LIBRARY, 1);
    setenv("MIRABON_SYNC_LOG", log.c_str(), 1);
    const cli::run_result r = kit::run_kit(args, dir);
    unsetenv("LD_PRELOAD");
    unsetenv("MIRABON_SYNC_LOG");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> notes;
    const gfof::bytes text = cli::read_file(log).value_or(gfof::bytes{});
    std::istringstream lines(std::string(text.begin(), text.end()));
    for (std::string line; std::getline(lines, line);)
        notes.push_back(line);
    fs::remove(log);
    return notes;
}

TEST(durability, a_packed_container_is_synced_before_its_name_and_its_folder_after)
{
    cli::temp_dir dir;
    const fs::path folder = fs::canonical(dir.path);
    cli::write_file(folder, "d.gfo3", gfof::build(one_texture()));
    ASSERT_EQ(kit::run_kit({"extract", "-q", "d.gfo3"}, folder).exit_code, 0);
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "no --force");
        std::vector<std::string> args{"pack", "d.gfo3", "out.gfo3"};
        if (force)
            args.insert(args.begin() + 1, "--force");
        const std::vector<std::string> notes = notes_of(args, folder);
        const std::string out = (folder / "out.gfo3").string();
        ASSERT_EQ(notes.size(), 3u) << ::testing::PrintToString(notes);
        EXPECT_EQ(notes[0].rfind("fsync " + out + ".", 0), 0u) << notes[0];
        EXPECT_EQ(notes[1], force ? "rename out.gfo3" : "link out.gfo3");
        EXPECT_EQ(notes[2], "fsync " + folder.string());
    }
}

TEST(durability, extracted_images_are_not_synced)
{
    cli::temp_dir dir;
    cli::write_file(dir.path, "d.gfo3", gfof::build(one_texture()));
    for (const std::string& note : notes_of({"extract", "-q", "d.gfo3"}, dir.path))
        EXPECT_EQ(note.rfind("fsync", 0), std::string::npos) << note;
}

}  // namespace
