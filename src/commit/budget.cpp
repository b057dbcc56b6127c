#include "commit/budget.h"

namespace {

bool fits(const budget& b, uint64_t need)
{
    // Written so that a huge claim cannot wrap past the limit.
    return need <= b.limit && b.in_flight <= b.limit - need;
}

budget_wake after_change(const budget& b)
{
    return budget_wake{b.reader_waiting && reader_may_resume(b, b.reader_need), b.workers_waiting != 0};
}

}  // namespace

budget make_budget(uint64_t limit)
{
    budget b{};
    b.limit = limit;
    // Enough for libpng to go on while the committer writes; never more
    // than the limit itself, so a small budget bounds it too.
    b.head_backlog = limit / 8;
    return b;
}

bool reader_may_enter(const budget& b, uint64_t need)
{
    return b.queued == 0 || fits(b, need);
}

bool reader_may_resume(const budget& b, uint64_t need)
{
    return b.queued == 0 || (fits(b, need) && b.in_flight <= b.limit / 2);
}

bool encoding_may_start(const budget& b, uint64_t need, bool next_to_commit)
{
    return next_to_commit || fits(b, need);
}

bool hand_over_may_go(const budget& b, uint64_t cost, uint64_t backlog, bool next_to_commit)
{
    return next_to_commit ? backlog <= b.head_backlog : fits(b, cost);
}

void charge(budget& b, uint64_t bytes)
{
    b.in_flight += bytes;
}

void entry_queued(budget& b)
{
    ++b.queued;
}

budget_wake give_back(budget& b, uint64_t bytes)
{
    b.in_flight -= bytes;
    return after_change(b);
}

budget_wake entry_committed(budget& b, uint64_t bytes)
{
    --b.queued;
    b.in_flight -= bytes;
    return after_change(b);
}
