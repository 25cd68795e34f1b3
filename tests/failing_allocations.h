// Allocations that throw, for tests of what a failed allocation leaves:
// while armed, the k-th allocation of this thread throws std::bad_alloc. On
// Linux failing_allocations.cpp replaces the program's operator new and
// delete, which the runtime and the libraries use too (on Windows each DLL
// keeps its own, and nothing is replaced). Armed by one thread for its own
// allocations only. They also count the blocks that live, for tests of what
// the runtime frees.
#ifndef TESTS_FAILING_ALLOCATIONS_H
#define TESTS_FAILING_ALLOCATIONS_H

#include <atomic>

namespace failing_allocations {
extern thread_local long allocationsBeforeFailure;  // -1: not armed
extern thread_local long allocationsCounted;         // while armed
// The blocks that the program's operator new gave, in every thread, and its
// operator delete did not take back yet (atomic); Linux only, 0 on Windows.
extern std::atomic<long> liveBlocks;
// The blocks that this thread's calls of operator delete took back.
extern thread_local long blocksFreed;
}  // namespace failing_allocations

#endif
