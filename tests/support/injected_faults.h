// Faults made to order in the product's own calls: the executable that
// links injected_faults.cpp is linked with --wrap for malloc, calloc,
// realloc and umask (mirabon_add_injected_test), so the calls the core
// library and the kit make reach these counters first. Calls inside the C
// and C++ runtimes (fopen's buffer, operator new) are not wrapped and never
// fail here.
#pragma once

#include <cstdint>

namespace injected {

// From now, the allocation numbered `n` (0 is the next one) fails, and
// every later one succeeds; -1 fails none.
void fail_allocation(int64_t n);
// Allocations counted since the last fail_allocation.
int64_t allocations();
// True when the allocation asked to fail was reached.
bool failed();

// Calls of umask since the last reset.
int64_t umask_calls();
void reset_umask_calls();

}  // namespace injected
