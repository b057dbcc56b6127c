// The modes of the files the library writes: a new one gets 0666 less the
// umask, which is never set to be learned (a host thread creating a file
// meanwhile would get it world-writable); a replaced one keeps its own.
#include <gtest/gtest.h>
#include <mirabon.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/output_file.h"
#include "support/cli.h"
#include "support/gfof_writer.h"
#include "support/injected_faults.h"

namespace {

namespace fs = std::filesystem;

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives
// mode_t(-1), which has bits outside 07777 and so equals no mode expected below.
mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

// The caller's umask for the scope, its own calls not counted.
struct umask_for_test {
    mode_t before;
    // The initializer sets the mask before the body runs, so the reset clears this call from the
    // count. The destructor's call comes at scope end, after the tests have read the count.
    explicit umask_for_test(mode_t mask) : before(umask(mask)) { injected::reset_umask_calls(); }
    ~umask_for_test() { umask(before); }
};

const cli::bytes data{'n', 'e', 'w'};

TEST(file_mode, a_new_file_gets_the_umask_without_a_call_that_sets_it)
{
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(077), mode_t(002)}) {
        // Printed in decimal: 022 shows as 18.
        SCOPED_TRACE("umask " + std::to_string(mask));
        cli::temp_dir dir;
        // Declared after dir, so the old umask is back before the directory is cleaned up.
        const umask_for_test held(mask);
        for (const output_mode mode : {output_mode::temporary, output_mode::no_clobber}) {
            // A name for each mode: no_clobber would find the first file in its way and skip it.
            const fs::path name = dir.path / (mode == output_mode::temporary ? "t.png" : "n.png");
            ASSERT_EQ(write_whole_file(name.c_str(), data.data(), data.size(), mode), output_outcome::written);
            // Mask 027 gives 0640, 077 gives 0600, 002 gives 0664.
            EXPECT_EQ(mode_of(name), 0666 & ~mask);
        }
        EXPECT_EQ(injected::umask_calls(), 0);
    }
}

TEST(file_mode, a_replaced_file_keeps_its_mode)
{
    const umask_for_test held(022);
    // None of these is 0644, which a new file would get under this umask, so a lost mode shows.
    // 0444 also covers replacing a file that its owner may not write.
    for (const mode_t kept : {mode_t(0600), mode_t(0640), mode_t(0444), mode_t(0755)}) {
        SCOPED_TRACE("mode " + std::to_string(kept));
        cli::temp_dir dir;
        const fs::path name = cli::write_file(dir.path, "a.png", {'o', 'l', 'd'});
        // chmod ignores the umask, so the old file has exactly this mode.
        ASSERT_EQ(chmod(name.c_str(), kept), 0);
        ASSERT_EQ(write_whole_file(name.c_str(), data.data(), data.size(), output_mode::temporary),
                  output_outcome::written);
        EXPECT_EQ(cli::read_file(name), data);
        EXPECT_EQ(mode_of(name), kept);
    }
}

// The library's own writer, as a host calls it.
TEST(file_mode, an_edit_written_over_a_0600_file_leaves_it_0600)
{
    const umask_for_test held(022);
    gfof::container c;
    c.version = 3;
    c.palettes.push_back(gfof::make_palette(std::vector<uint16_t>(16, gfof::colour_555(10, 20, 30))));
    c.textures.push_back(gfof::make_texture(gfof::format_indexed4, gfof::fill_grid(8, 8, [](uint32_t, uint32_t) { return 1; })));
    c.sets.push_back(gfof::make_set({{0, 0}}, {{0, 0}}));
    const gfof::bytes input = gfof::build(c);
    cli::temp_dir dir;
    const fs::path old = cli::write_file(dir.path, "old.gfo3", {'o', 'l', 'd'});
    ASSERT_EQ(chmod(old.c_str(), 0600), 0);
    mirabon_container* handle = mirabon_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(mirabon_open_memory(handle, input.data(), input.size(), 3), MIRABON_OK);
    mirabon_edit* edit = nullptr;
    ASSERT_EQ(mirabon_edit_begin(handle, &edit), MIRABON_OK);
    // The edit changes nothing, so the bytes written must equal the input. The same edit then
    // writes a new name, setting the kept mode beside the umask's.
    EXPECT_EQ(mirabon_edit_write_path(edit, old.c_str(), 0), MIRABON_OK) << mirabon_edit_message(edit);
    EXPECT_EQ(mirabon_edit_write_path(edit, (dir.path / "new.gfo3").c_str(), 0), MIRABON_OK);
    mirabon_edit_free(edit);
    mirabon_destroy(handle);
    EXPECT_EQ(cli::read_file(old), cli::bytes(input.begin(), input.end()));
    EXPECT_EQ(mode_of(old), 0600u);
    EXPECT_EQ(mode_of(dir.path / "new.gfo3"), 0644u);
    EXPECT_EQ(injected::umask_calls(), 0);
}

}  // namespace
