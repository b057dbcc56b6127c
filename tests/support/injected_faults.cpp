/*
 * One shared atomic counter numbers the wrapped allocations across threads; the call whose number
 * is armed returns null and the others go on to the real function. Calls of umask are counted and
 * passed on unchanged.
 */
#include "support/injected_faults.h"

#include <sys/stat.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
mode_t __real_umask(mode_t mask);
void* __wrap_malloc(size_t size);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* block, size_t size);
mode_t __wrap_umask(mode_t mask);
}

namespace {

std::atomic<int64_t> counted{0};
std::atomic<int64_t> failing{-1};
std::atomic<bool> reached{false};
std::atomic<int64_t> umasks{0};

bool fails_now()
{
    // The count before the increment is this call's number: after fail_allocation(2), calls 0 and
    // 1 succeed and the third returns null.
    const int64_t n = counted.fetch_add(1);
    if (n != failing.load())
        return false;
    reached.store(true);
    return true;
}

}  // namespace

extern "C" {

void* __wrap_malloc(size_t size)
{
    return fails_now() ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size)
{
    return fails_now() ? nullptr : __real_calloc(count, size);
}

void* __wrap_realloc(void* block, size_t size)
{
    // A failure skips the real call, so the old block stays valid and still belongs to the caller.
    return fails_now() ? nullptr : __real_realloc(block, size);
}

mode_t __wrap_umask(mode_t mask)
{
    umasks.fetch_add(1);
    return __real_umask(mask);
}

}  // extern "C"

namespace injected {

void fail_allocation(int64_t n)
{
    // Disarmed before the count restarts, so a concurrent call cannot match the old number.
    failing.store(-1);
    reached.store(false);
    counted.store(0);
    failing.store(n);
}

int64_t allocations()
{
    return counted.load();
}

bool failed()
{
    return reached.load();
}

int64_t umask_calls()
{
    return umasks.load();
}

void reset_umask_calls()
{
    umasks.store(0);
}

}  // namespace injected
