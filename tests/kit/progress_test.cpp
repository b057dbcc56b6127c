// The progress bar's figures: the time left and the bar follow the work
// done (pixels), so that one large image among small ones does not throw
// the estimate off.
#include <gtest/gtest.h>

#include <string>

#include "kit/progress.h"

namespace {

std::string line_of(const progress_view& view)
{
    char line[256];
    format_progress(view, line, sizeof line);
    return line;
}

struct progress_case {
    const char* name;
    progress_view view;
    const char* expected;
};

class progress_line : public testing::TestWithParam<progress_case> {};

TEST_P(progress_line, shows_the_images_and_the_time_the_work_left_takes)
{
    EXPECT_EQ(line_of(GetParam().view), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    progress, progress_line,
    testing::Values(
        // The one large image is done after 9 s: nine small ones are left,
        // a tenth of the work, which takes one second more (by images: 81 s).
        progress_case{"large_image_first", {1, 10, 900, 1000, 9, 80},
                      "[####################################----] 1/10 images  0.1/s  0:01 left"},
        // Nine small ones in 1 s, the large one still to come: 9 s more.
        progress_case{"large_image_last", {9, 10, 100, 1000, 1, 80},
                      "[####------------------------------------] 9/10 images  9.0/s  0:09 left"},
        // No work known (images of no pixels): the images stand in.
        progress_case{"no_pixels", {5, 10, 0, 0, 5, 80},
                      "[####################--------------------] 5/10 images  1.0/s  0:05 left"},
        progress_case{"nothing_done_yet", {0, 10, 0, 1000, 0, 80}, "[----------------------------------------] 0/10 images"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
