// The program's operator new and delete, which fail where a test arms them
// (failing_allocations.h).
#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace failing_allocations {
// Replaces the program's operator new and delete outside Windows, so that a test can make one
// chosen allocation of its thread fail and count blocks. The forms of new meet in allocate() and
// those of delete in release(), which keep these counters. A thread arms itself by setting
// allocationsBeforeFailure to 0 or more.
thread_local long allocationsBeforeFailure = -1;
thread_local long allocationsCounted = 0;
std::atomic<long> liveBlocks(0);
thread_local long blocksFreed = 0;
}  // namespace failing_allocations

#if !defined(_WIN32)
namespace {
void* allocate(size_t size) {
    using namespace failing_allocations;
    if (allocationsBeforeFailure >= 0) {
        ++allocationsCounted;
        // Set to 2, two allocations succeed and the third throws. The decrement leaves -1, so the
        // failure disarms itself.
        if (allocationsBeforeFailure-- == 0) throw std::bad_alloc();
    }
    // malloc(0) may return null, so one byte is asked for and null means failure.
    if (void* p = std::malloc(size ? size : 1)) {
        liveBlocks.fetch_add(1, std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
void release(void* p) {
    if (!p) return;
    failing_allocations::liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    // Counted for the freeing thread, whichever thread allocated the block.
    ++failing_allocations::blocksFreed;
    std::free(p);
}
}  // namespace
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        // Here an armed failure shows as null.
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif
