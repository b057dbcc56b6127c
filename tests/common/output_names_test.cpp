// The names of the files written: from the input's path or a folder.
#include "common/output_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes over the malloc'd name and frees it, so a call can stand inside an expectation. A null
// name is reported and becomes an empty text, since a std::string must not be built from null.
std::string taken(char* name)
{
    EXPECT_NE(name, nullptr);
    std::string text = name != nullptr ? name : "";
    std::free(name);
    return text;
}

TEST(make_output_name, longest_name_fits_the_allocated_size_exactly)
{
    // Ten-digit set, five-digit frame: 21 characters after the path, and the
    // terminator makes strlen + 22.
    for (const char* input : {"", "x", "maps/title.gfo3"}) {
        // The largest int and the largest 16-bit frame give the longest tail: 1 + 10 + 1 + 5 + 4 =
        // 21 characters.
        char* name = make_output_name(input, 2147483647, 65535);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), std::string(input) + "_2147483647_65535.png");
        EXPECT_EQ(std::strlen(name), std::strlen(input) + 21);
        std::free(name);
    }
}

// The widths are minimums: 0 becomes 00 and 12 becomes 012, while longer numbers are written in
// full.
TEST(make_output_name, pads_set_to_two_and_frame_to_three_digits)
{
    char* name = make_output_name("maps/title.gfo3", 0, 12);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), "maps/title.gfo3_00_012.png");
    std::free(name);
}

TEST(output_stem, is_the_whole_input_path_without_a_folder_and_its_file_name_in_one)
{
    EXPECT_EQ(taken(output_stem("maps/title.gfo3", nullptr)), "maps/title.gfo3");
    EXPECT_EQ(taken(output_stem("maps/title.gfo3", "out")), "out/title.gfo3");
    EXPECT_EQ(taken(output_stem("title.gfo3", "a/b")), "a/b/title.gfo3");
}

TEST(make_animation_name, pads_the_set_to_two_digits_and_fits_the_largest)
{
    EXPECT_EQ(taken(make_animation_name("out/title.gfo3", 3)), "out/title.gfo3_03.webp");
    EXPECT_EQ(taken(make_animation_name("", 2147483647)), "_2147483647.webp");
}

}  // namespace
