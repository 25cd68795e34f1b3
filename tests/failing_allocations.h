// Allocations that throw, for tests of what a failed allocation leaves:
// while armed, the k-th allocation of this thread throws std::bad_alloc. On
// Linux failing_allocations.cpp replaces the program's operator new and
// delete, which the runtime and the libraries use too (on Windows each DLL
// keeps its own, and nothing is replaced). Armed by one thread for its own
// allocations only.
#ifndef TESTS_FAILING_ALLOCATIONS_H
#define TESTS_FAILING_ALLOCATIONS_H

namespace failing_allocations {
extern thread_local long allocationsBeforeFailure;  // -1: not armed
extern thread_local long allocationsCounted;         // while armed
}  // namespace failing_allocations

#endif
