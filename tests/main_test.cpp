#include <gtest/gtest.h>

#include "support/cli.h"

TEST(command_line, wrong_argument_count_prints_banner_and_usage)
{
    cli::temp_dir dir;
    const cli::run_result r = cli::run_mirabon({}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "mirabon 0.1\nusage: " MIRABON_BINARY " input.gfo3\n");
    EXPECT_EQ(r.err, "");
}
