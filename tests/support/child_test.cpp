// The forked-child harness the liveness and memory tests stand on: a hang
// must end at the deadline, the status must come back as the body gave it,
// and the peak must be the child's.
#include "support/child.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace {

TEST(child_run, passes_the_status_back)
{
    const child::outcome r = child::run([] { return 7; }, 10);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_FALSE(r.timed_out);
}

TEST(child_run, a_hang_is_killed_at_the_deadline)
{
    const child::outcome r = child::run([] {
        for (;;)
            pause();
        return 0;
    }, 1);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGKILL);
}

// Touched page by page, so that the pages are resident and not only reserved.
TEST(child_run, reports_a_peak_above_what_the_child_touched)
{
    constexpr size_t size = size_t(50) << 20;
    const child::outcome r = child::run([] {
        auto* block = static_cast<volatile char*>(std::malloc(size));
        if (block == nullptr)
            return 2;
        for (size_t i = 0; i < size; i += 4096)
            block[i] = 1;
        return 0;
    }, 30);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_GT(r.peak_kib, long(size >> 10));
    // And the peak of a child that touches nothing is well below it.
    const child::outcome idle = child::run([] { return 0; }, 10);
    EXPECT_LT(idle.peak_kib, long(size >> 10));
}

// A thread of this process would be missing in the child, with whatever
// lock it held: the harness refuses to fork then.
TEST(child_run, refuses_to_fork_beside_a_running_thread)
{
    std::thread other([] { usleep(300000); });
    child::outcome r;
    EXPECT_NONFATAL_FAILURE(r = child::run([] { return 0; }, 10), "threads");
    other.join();
    EXPECT_FALSE(r.exited);
}

}  // namespace
