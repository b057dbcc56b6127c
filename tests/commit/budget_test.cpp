// The budget's rules, figure by figure: who may go on at each edge of the
// limit, of its half and of the head's backlog, and whom a change wakes.
// A waiter that the wake-up rule passes over while its own predicate would
// let it go sleeps for ever: every change is checked against the predicate.
#include "commit/budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace {

constexpr uint64_t limit = 4096;
constexpr uint64_t half = limit / 2;
constexpr uint64_t huge = UINT64_MAX;

budget with(uint64_t in_flight, uint64_t queued)
{
    budget b = make_budget(limit);
    b.in_flight = in_flight;
    b.queued = queued;
    return b;
}

TEST(make_budget, starts_empty_with_an_eighth_for_the_head)
{
    for (const uint64_t l : {uint64_t(0), uint64_t(7), uint64_t(8), limit, uint64_t(32) << 20, huge}) {
        SCOPED_TRACE(l);
        const budget b = make_budget(l);
        EXPECT_EQ(b.limit, l);
        EXPECT_EQ(b.head_backlog, l / 8);
        EXPECT_EQ(b.in_flight, 0u);
        EXPECT_EQ(b.queued, 0u);
        EXPECT_FALSE(b.reader_waiting);
        EXPECT_EQ(b.workers_waiting, 0u);
    }
}

// ---- The reader ------------------------------------------------------------------

struct reader_case {
    const char* name;
    uint64_t in_flight;
    uint64_t queued;
    uint64_t need;
    bool may_enter;
    bool may_resume;
};

void PrintTo(const reader_case& c, std::ostream* os)
{
    *os << c.name;
}

class reader_rules : public testing::TestWithParam<reader_case> {};

TEST_P(reader_rules, enter_when_it_fits_resume_when_it_fits_within_half)
{
    const reader_case& c = GetParam();
    const budget b = with(c.in_flight, c.queued);
    EXPECT_EQ(reader_may_enter(b, c.need), c.may_enter);
    EXPECT_EQ(reader_may_resume(b, c.need), c.may_resume);
}

INSTANTIATE_TEST_SUITE_P(
    budget, reader_rules,
    testing::Values(
        // Nothing queued ahead: any claim goes, the largest too.
        reader_case{"nothing_queued_any_claim", 0, 0, huge, true, true},
        reader_case{"nothing_queued_while_above_the_limit", limit + 1, 0, limit, true, true},
        // The limit's edge.
        reader_case{"fills_the_limit_exactly", 0, 1, limit, true, true},
        reader_case{"one_byte_past_the_limit", 0, 1, limit + 1, false, false},
        reader_case{"fills_what_is_left_exactly", 1, 1, limit - 1, true, true},
        reader_case{"one_byte_past_what_is_left", 1, 1, limit, false, false},
        // The half's edge: entering ignores it, resuming needs it.
        reader_case{"half_in_flight_half_more", half, 1, half, true, true},
        reader_case{"one_byte_above_half_fits", half + 1, 1, half - 1, true, false},
        reader_case{"one_byte_above_half_asks_nothing", half + 1, 1, 0, true, false},
        reader_case{"one_byte_below_half", half - 1, 1, half + 1, true, true},
        // Claims that a sum would wrap past the limit, and figures already
        // above it after a claim let through.
        reader_case{"largest_claim_beside_one_byte", 1, 1, huge, false, false},
        reader_case{"claim_that_wraps_to_zero", 2, 1, huge - 1, false, false},
        reader_case{"in_flight_above_the_limit", limit + 100, 1, 1, false, false},
        reader_case{"in_flight_at_the_largest", huge, 1, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The workers -----------------------------------------------------------------

struct worker_case {
    const char* name;
    uint64_t in_flight;
    uint64_t need;  // the encoding's bytes, or the hand-over's
    uint64_t backlog;
    bool next_to_commit;
    bool may_encode;
    bool may_hand_over;
};

void PrintTo(const worker_case& c, std::ostream* os)
{
    *os << c.name;
}

class worker_rules : public testing::TestWithParam<worker_case> {};

TEST_P(worker_rules, the_head_always_goes_others_when_they_fit)
{
    const worker_case& c = GetParam();
    const budget b = with(c.in_flight, 1);
    EXPECT_EQ(encoding_may_start(b, c.need, c.next_to_commit), c.may_encode);
    EXPECT_EQ(hand_over_may_go(b, c.need, c.backlog, c.next_to_commit), c.may_hand_over);
}

constexpr uint64_t backlog_edge = limit / 8;

INSTANTIATE_TEST_SUITE_P(
    budget, worker_rules,
    testing::Values(
        // The head: whatever the figures, bounded only by its own backlog.
        worker_case{"head_beside_a_full_budget", limit, limit, 0, true, true, true},
        worker_case{"head_largest_claim_above_the_limit", huge, huge, 0, true, true, true},
        worker_case{"head_backlog_at_its_edge", 0, 1, backlog_edge, true, true, true},
        worker_case{"head_backlog_one_past_its_edge", 0, 1, backlog_edge + 1, true, true, false},
        // Behind the head: the limit's edge, its backlog ignored.
        worker_case{"behind_fills_the_limit_exactly", limit - 10, 10, huge, false, true, true},
        worker_case{"behind_one_byte_past_the_limit", limit - 10, 11, 0, false, false, false},
        worker_case{"behind_largest_claim", 1, huge, 0, false, false, false},
        worker_case{"behind_claim_that_wraps_to_zero", 2, huge - 1, 0, false, false, false},
        worker_case{"behind_while_above_the_limit", limit + 1, 0, 0, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Whom a change wakes ---------------------------------------------------------

struct wake_case {
    const char* name;
    uint64_t in_flight;
    uint64_t queued;
    bool reader_waiting;
    uint64_t reader_need;
    unsigned workers_waiting;
    bool committed;  // entry_committed, else give_back
    uint64_t bytes;
    bool wakes_reader;
    bool wakes_workers;
};

void PrintTo(const wake_case& c, std::ostream* os)
{
    *os << c.name;
}

class wake_rules : public testing::TestWithParam<wake_case> {};

TEST_P(wake_rules, wake_exactly_whom_the_change_lets_go)
{
    const wake_case& c = GetParam();
    budget b = with(c.in_flight, c.queued);
    b.reader_waiting = c.reader_waiting;
    b.reader_need = c.reader_need;
    b.workers_waiting = c.workers_waiting;
    const budget_wake w = c.committed ? entry_committed(b, c.bytes) : give_back(b, c.bytes);
    EXPECT_EQ(b.in_flight, c.in_flight - c.bytes);
    EXPECT_EQ(b.queued, c.queued - (c.committed ? 1 : 0));
    EXPECT_EQ(w.reader, c.wakes_reader);
    EXPECT_EQ(w.workers, c.wakes_workers);
}

constexpr uint64_t line = 700;  // what a queued line costs, about

INSTANTIATE_TEST_SUITE_P(
    budget, wake_rules,
    testing::Values(
        // The shape that once hung: the reader waits for a claim near the
        // limit behind a slow head; another entry's reservation keeps more
        // than half in flight after the head commits. With nothing queued
        // ahead any more it must go on, though its claim does not fit.
        wake_case{"head_commits_leaving_nothing_queued_above_half", limit, 1, true, limit - 10, 0, true, 100, true,
                  false},
        wake_case{"head_commits_leaving_nothing_queued_claim_above_the_limit", limit + 500, 1, true, huge, 1, true,
                  500, true, true},
        // Something still queued ahead: the half decides.
        wake_case{"head_commits_leaving_more_than_half", limit, 2, true, line, 0, true, half - 1, false, false},
        wake_case{"head_commits_leaving_half", limit, 2, true, line, 0, true, half, true, false},
        wake_case{"bytes_leave_down_to_half_plus_one", half + 101, 2, true, line, 2, false, 100, false, true},
        wake_case{"bytes_leave_down_to_half", half + 100, 2, true, line, 2, false, 100, true, true},
        wake_case{"bytes_leave_to_half_but_the_claim_does_not_fit", half + 100, 2, true, half + 1, 0, false, 100,
                  false, false},
        wake_case{"bytes_leave_to_half_and_the_claim_fills_the_rest", half + 100, 2, true, half, 0, false, 100, true,
                  false},
        // No one waiting: no one is woken.
        wake_case{"no_one_waits", limit, 1, false, 0, 0, true, limit, false, false},
        wake_case{"workers_wait_for_any_change", 10, 1, false, 0, 3, false, 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every change over a grid of figures around the limit and its half wakes
// the reader exactly when the predicate it waits on lets it go, and the
// workers whenever one waits (their predicates read entries the budget
// does not see).
TEST(wake_rules, agree_with_the_predicate_the_reader_waits_on)
{
    constexpr uint64_t l = 64;
    const std::vector<uint64_t> needs = {0, 1, l / 2 - 1, l / 2, l / 2 + 1, l - 1, l, l + 1, huge};
    for (uint64_t in_flight = 0; in_flight <= l + 2; ++in_flight)
        for (uint64_t queued = 1; queued <= 2; ++queued)
            for (uint64_t bytes = 0; bytes <= in_flight; ++bytes)
                for (const uint64_t need : needs)
                    for (const bool committed : {false, true})
                        for (const unsigned workers : {0u, 1u}) {
                            budget b = make_budget(l);
                            b.in_flight = in_flight;
                            b.queued = queued;
                            b.reader_waiting = true;
                            b.reader_need = need;
                            b.workers_waiting = workers;
                            const budget_wake w = committed ? entry_committed(b, bytes) : give_back(b, bytes);
                            ASSERT_EQ(w.reader, reader_may_resume(b, need))
                                << "in flight " << in_flight << ", queued " << queued << ", " << bytes
                                << " bytes leave, need " << need << (committed ? ", committed" : "");
                            ASSERT_EQ(w.workers, workers != 0);
                        }
}

}  // namespace
