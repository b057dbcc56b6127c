// A failure ends the run even when every worker is waiting for room: the
// committer is held at the first image's file until every worker is seen
// waiting, then that file cannot be created. A stop that did not wake the
// waiters would leave them asleep, and the run would hang at its end; here
// that is the child's deadline, every time, not a race that sometimes loses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "commit/commit.h"
#include "common/fault.h"
#include "image/png_encoder.h"
#include "support/child.h"
#include "texture/render.h"
#include "support/gfof_writer.h"

namespace {

constexpr int deadline_seconds = 20;

// Child exit codes.
constexpr int stopped_as_it_should = 0;
constexpr int never_all_waiting = 2;
constexpr int no_memory = 3;
constexpr int wrong_outcome = 4;

std::atomic<bool> let_the_file_fail{false};

// Held until the test has seen every worker waiting.
void* open_when_let(void*, const char*)
{
    while (!let_the_file_fail.load())
        usleep(1000);
    return nullptr;
}

bool write_nothing(void*, const unsigned char*, size_t)
{
    return false;
}

void flush_nothing(void*)
{
}

bool close_nothing(void*)
{
    return true;
}

gfof::texel_grid noise(uint32_t side)
{
    uint32_t state = side;
    return gfof::fill_grid(side, side, [&state](uint32_t, uint32_t) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0xFF;
    });
}

// A request as the reader hands it over: its name and stored texels malloc'd.
bool make_request(const gfof::texel_grid& grid, int frame, image_request& request)
{
    const gfof::bytes stored = gfof::make_texture(gfof::format_indexed8, grid).compressed;
    request = image_request{};
    request.width = grid.width;
    request.height = grid.height;
    request.format = texel_format{8, true};
    // Colours of their own, so that noise stays noise once encoded.
    for (size_t i = 0; i < sizeof request.palette_entries; ++i)
        request.palette_entries[i] = uint8_t(i * 149 + 17);
    request.stored_size = stored.size();
    request.stored = static_cast<unsigned char*>(std::malloc(stored.size()));
    request.output_name = strdup(("t_00_" + std::to_string(frame) + ".png").c_str());
    if (request.stored == nullptr || request.output_name == nullptr)
        return false;
    std::memcpy(request.stored, stored.data(), stored.size());
    return true;
}

// The head is large, so that its worker soon waits to hand over its bytes;
// the budget leaves room for its encoding and half another, so every other
// worker waits to start.
uint64_t budget_for(const image_request& head, const image_request& other, unsigned others)
{
    return queued_image_cost(head.stored_size) + others * queued_image_cost(other.stored_size) +
           encoding_bytes(head) + encoding_bytes(other) / 2;
}

unsigned workers_waiting(commit_pipeline& p)
{
    std::lock_guard<std::mutex> hold(p.lock);
    return p.memory.workers_waiting;
}

// One image per worker, committed; the file fails once all of them wait.
int fail_while_every_worker_waits(unsigned jobs)
{
    const gfof::texel_grid head_grid = noise(512);
    const gfof::texel_grid other_grid = gfof::fill_grid(256, 256, [](uint32_t, uint32_t) { return 7; });
    image_request head{};
    image_request other{};
    if (!make_request(head_grid, 0, head) || !make_request(other_grid, 1, other))
        return no_memory;
    const uint64_t budget = budget_for(head, other, jobs - 1);
    release_image_request(other);

    text_streams text = make_text_streams(std::tmpfile(), std::tmpfile());
    const image_files files{nullptr, open_when_let, write_nothing, flush_nothing, close_nothing};
    commit_pipeline p;
    start_commits(p, commit_setup{jobs, budget, &text, files});
    if (p.worker_count != jobs)
        return no_memory;
    for (unsigned i = 0; i < jobs; ++i) {
        image_request request{};
        if (i == 0)
            request = head;
        else if (!make_request(other_grid, int(i), request))
            return no_memory;
        if (!admit_image(p, request.stored_size) || !commit_image(p, request))
            return wrong_outcome;
    }
    bool all_waiting = false;
    for (int tries = 0; tries < 10000 && !all_waiting; ++tries) {
        all_waiting = workers_waiting(p) == jobs;
        if (!all_waiting)
            usleep(1000);
    }
    let_the_file_fail.store(true);
    const fault outcome = finish_commits(p);
    if (!all_waiting)
        return never_all_waiting;
    return outcome.kind == fault_kind::image ? stopped_as_it_should : wrong_outcome;
}

TEST(stop, wakes_every_worker_waiting_for_room)
{
    for (const unsigned jobs : {2u, 4u, 16u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        const child::outcome got = child::run([jobs] { return fail_while_every_worker_waits(jobs); }, deadline_seconds);
        // One hang is enough to know; each costs the whole deadline.
        if (got.timed_out) {
            ADD_FAILURE() << "the workers were left waiting";
            return;
        }
        EXPECT_TRUE(got.exited) << "signal " << got.signal;
        EXPECT_EQ(got.exit_code, stopped_as_it_should);
    }
}

}  // namespace
