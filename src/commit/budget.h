// What may be in flight while images are written in frame order, and who
// may go on when bytes leave.
//
// Charged here: every line and image the reader has queued and not yet
// committed (an image with its stored texels), every encoding under way,
// and every encoded byte not yet written. One claim always goes through
// whatever its size: the reader's when nothing is queued ahead of it, and a
// worker's for the next image to commit. So the run never stalls, and it
// holds at most `limit` beside what the next image to commit holds: its
// stored texels, one encoding, and `head_backlog` (plus one hand-over) of
// its bytes not yet written.
//
// Waiters and wakers use the same predicates, and every change of the
// figures they read goes through `give_back` or `entry_committed`, which say
// whom to wake: a waiter cannot miss the change it waits for. The caller
// holds one lock around all of it.
#pragma once

#include <cstdint>

struct budget {
    uint64_t limit;
    uint64_t head_backlog;
    uint64_t in_flight;
    uint64_t queued;  // entries queued by the reader, not yet committed
    // The reader while it waits, and for how many bytes.
    bool reader_waiting;
    uint64_t reader_need;
    unsigned workers_waiting;
};

// Who is to be woken after a change.
struct budget_wake {
    bool reader;
    bool workers;
};

budget make_budget(uint64_t limit);

// Whether the reader may queue `need` more bytes now.
bool reader_may_enter(const budget& b, uint64_t need);
// Once it has had to wait, the reader goes on when there is room for it
// and half the limit is free (a stream of small entries then costs one
// wake-up per half limit, not one per entry), or when nothing is queued
// ahead of it.
bool reader_may_resume(const budget& b, uint64_t need);

// Whether a worker may start an encoding that holds `need` bytes.
bool encoding_may_start(const budget& b, uint64_t need, bool next_to_commit);
// Whether a worker may hand over `cost` more bytes of an image that has
// `backlog` bytes not yet written.
bool hand_over_may_go(const budget& b, uint64_t cost, uint64_t backlog, bool next_to_commit);

void charge(budget& b, uint64_t bytes);
void entry_queued(budget& b);
// Bytes have left: written, freed or withdrawn.
budget_wake give_back(budget& b, uint64_t bytes);
// The reader's oldest entry was committed, freeing `bytes`: the next image
// is now the one always let through.
budget_wake entry_committed(budget& b, uint64_t bytes);
