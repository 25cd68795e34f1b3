// The state each thread keeps for itself, made on its first use and freed
// when the thread ends.
#include "internal.h"

#include <mutex>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

using namespace velk_internal;

namespace velk_internal {
VELK_THREAD_LOCAL ThreadState* threadState = 0;
}

namespace {

// States that the thread's end cannot reach (the system had no slot for
// them): kept, under the lock, for the process.
std::mutex lateLock;
std::vector<ThreadState*>* late = 0;

// The states that live now, in all threads (atomic).
size_t liveStates = 0;

ThreadState* makeState() {
    __atomic_fetch_add(&liveStates, 1, __ATOMIC_RELAXED);
    return new ThreadState();
}

void freeState(ThreadState* t) {
    delete t;
    __atomic_fetch_sub(&liveStates, 1, __ATOMIC_RELAXED);
}

void keepLate(ThreadState* t) {
    std::lock_guard<std::mutex> lock(lateLock);
    if (!late) late = new std::vector<ThreadState*>;
    late->push_back(t);
}

#if defined(_WIN32)
// The state is held in fiber-local storage, whose callback frees it as the
// thread ends. Thread-local destructors run before it there, with the
// thread's thread-local storage already gone (it reads as new): one that
// uses the runtime finds the thread's state again through the fiber-local
// slot, rather than making another.
void WINAPI stateEnds(void* state) { freeState(static_cast<ThreadState*>(state)); }

}  // namespace

namespace velk_internal {

ThreadState* newThreadState() {
    static DWORD index = FlsAlloc(stateEnds);
    ThreadState* t = 0;
    if (index != FLS_OUT_OF_INDEXES) t = static_cast<ThreadState*>(FlsGetValue(index));
    if (!t) {
        t = makeState();
        if (index == FLS_OUT_OF_INDEXES || !FlsSetValue(index, t)) keepLate(t);
    }
    threadState = t;
    return t;
}

}  // namespace velk_internal
#else
// The state is freed by the destructor of a thread-specific key, which runs
// after every thread-local destructor of the thread: one of those that uses
// the runtime finds the thread's state as it was. A state made later still
// (the runtime used from the destructor of another key) is freed in the
// next round of key destructors.
pthread_key_t stateKey;

void stateEnds(void* state) {
    freeState(static_cast<ThreadState*>(state));
    threadState = 0;
}

}  // namespace

namespace velk_internal {

ThreadState* newThreadState() {
    static const bool keyed = pthread_key_create(&stateKey, stateEnds) == 0;
    ThreadState* t = makeState();
    if (!keyed || pthread_setspecific(stateKey, t) != 0) keepLate(t);
    threadState = t;
    return t;
}

}  // namespace velk_internal
#endif

size_t velk_thread_states() { return __atomic_load_n(&liveStates, __ATOMIC_RELAXED); }
