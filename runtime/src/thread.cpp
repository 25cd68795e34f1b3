// What a thread keeps for itself: one state, made on its first need and
// given back by one end per platform.
//
// The program's own end-of-thread code (thread-local destructors of the
// executable and of its libraries, thread-specific key destructors, the
// detach notifications of other DLLs) may run before that end or after it.
// Before it, the runtime serves it from the thread's state as usual. After
// it, the thread has no state and never makes another: every path that
// would use one takes a shared path that keeps nothing for the thread (a
// read by name looks its name up each time, a string of an object outside
// designs is cut from the pool under its lock, a trace records nothing),
// and nothing the end gave back is reached again.
//
// Linux: the end is the destructor of a thread-specific key, which runs
// after every thread-local destructor of the thread (keys made before it
// run before it, keys made after it after it). The runtime is never
// unloaded (it is linked not to be), so the destructor stays mapped.
//
// Windows: the end is the runtime's own thread-detach notification. The
// loader sends it after those of every DLL that depends on the runtime and
// of the executable, whose thread-local destructors run there (or earlier,
// as a thread of the C runtime exits), and after every fiber-local
// callback. The state is reached through a slot of the system's
// thread-local storage, which lasts as long as the thread: the compiler's
// own thread-local storage may be given back, and read as new, before the
// notification comes. Once a thread has used it, the runtime stays loaded
// for the process, so no thread's end calls into an unloaded DLL.
#include "internal.h"

#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

using namespace velk_internal;

namespace {

// The states that live now, in all threads (atomic).
size_t liveStates = 0;

ThreadState* makeState() {
    ThreadState* t = new (std::nothrow) ThreadState();
    if (t) __atomic_fetch_add(&liveStates, 1, __ATOMIC_RELAXED);
    return t;
}

// The end of a thread's state: its room goes back to the pool for the
// threads that follow, the rest to the heap.
void endState(ThreadState* t) {
    giveBackRoom(t->roomNext, t->roomLeft);
    delete t;
    __atomic_fetch_sub(&liveStates, 1, __ATOMIC_RELAXED);
}

}  // namespace

#if defined(_WIN32)

namespace {

// The slot of the system's thread-local storage that holds each thread's
// state: null until its first need, `ended` once its end has run. Taken on
// the first need in any thread (atomic).
DWORD stateSlot = TLS_OUT_OF_INDEXES;
void* const ended = reinterpret_cast<void*>(1);

DWORD slot() {
    DWORD s = __atomic_load_n(&stateSlot, __ATOMIC_ACQUIRE);
    if (s != TLS_OUT_OF_INDEXES) return s;
    DWORD taken = TlsAlloc();
    if (taken == TLS_OUT_OF_INDEXES) return taken;
    if (!__atomic_compare_exchange_n(&stateSlot, &s, taken, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        TlsFree(taken);  // another thread took one first
        return s;
    }
    return taken;
}

// The runtime stays loaded once a thread has a state: the thread's end
// calls into it.
void stayLoaded() {
    static bool pinned = false;  // set once, by any thread (atomic)
    if (__atomic_load_n(&pinned, __ATOMIC_ACQUIRE)) return;
    HMODULE self;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&stateSlot), &self);
    __atomic_store_n(&pinned, true, __ATOMIC_RELEASE);
}

// The thread's end. (The compiler's thread-local storage may be gone here.)
void threadEnds() {
    DWORD s = __atomic_load_n(&stateSlot, __ATOMIC_ACQUIRE);
    if (s == TLS_OUT_OF_INDEXES) return;
    void* state = TlsGetValue(s);
    TlsSetValue(s, ended);
    if (state && state != ended) endState(static_cast<ThreadState*>(state));
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_THREAD_DETACH) threadEnds();
    return TRUE;
}

namespace velk_internal {

ThreadState* ownState() {
    DWORD s = __atomic_load_n(&stateSlot, __ATOMIC_ACQUIRE);
    if (s == TLS_OUT_OF_INDEXES) return 0;
    DWORD error = GetLastError();  // the caller's, which a read leaves alone
    void* state = TlsGetValue(s);
    SetLastError(error);
    return state == ended ? 0 : static_cast<ThreadState*>(state);
}

ThreadState* newThreadState() {
    DWORD s = slot();
    if (s == TLS_OUT_OF_INDEXES || TlsGetValue(s) == ended) return 0;
    stayLoaded();
    ThreadState* t = makeState();
    if (t && !TlsSetValue(s, t)) {
        endState(t);
        return 0;
    }
    return t;
}

}  // namespace velk_internal

#else

namespace velk_internal {
VELK_THREAD_LOCAL ThreadState* threadState = 0;
}

namespace {

// Whether this thread's end has run (static thread-local storage, which
// lasts as long as the thread).
VELK_THREAD_LOCAL bool threadEnded = false;

pthread_key_t stateKey;

void stateEnds(void* state) {
    threadState = 0;
    threadEnded = true;
    endState(static_cast<ThreadState*>(state));
}

}  // namespace

namespace velk_internal {

ThreadState* newThreadState() {
    if (threadEnded) return 0;
    static const bool keyed = pthread_key_create(&stateKey, stateEnds) == 0;
    if (!keyed) return 0;
    ThreadState* t = makeState();
    if (t && pthread_setspecific(stateKey, t) != 0) {
        endState(t);
        return 0;
    }
    threadState = t;
    return t;
}

}  // namespace velk_internal

#endif

size_t velk_thread_states() { return __atomic_load_n(&liveStates, __ATOMIC_RELAXED); }
