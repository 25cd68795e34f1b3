// A user's DLL linked -static-libgcc -static-libstdc++ (it brings in none of
// the compiler's runtime DLLs), loaded by handover.c before them, whose
// hand-written type-init holds the runtime's lock of type loads for a while
// and makes nested force_load calls meanwhile: one each millisecond until
// the DLL loading in another thread has begun its start-up (the loader lock
// is then held there, its load waiting for the type lock), then for 300 ms
// more, having made its thread's first state, by a read by name, and a
// descriptor with new. The thread has no state before: force_load makes
// none. Exported as everything is, there being no dllexport.
#include "velk/hooks.h"
#include "velk/object.h"
#include "velk/type.h"

#include <windows.h>

namespace {

HANDLE running = 0;  // set as the type-init begins
HANDLE arrived = 0;  // set by the other DLL's start-up
unsigned nested = 0;
bool madeState = false;

void inner_init(VelkTypePtr&) {}
VelkTypePtr velktype_slow_inner("slow_inner", 16, nullptr, nullptr, inner_init, nullptr);

// An object outside designs of slow_inner.
struct Inner : VelkStructure {
    VelkTypePtr& classType() override { return velktype_slow_inner; }
};

void slow_init(VelkTypePtr&) {
    SetEvent(running);
    while (WaitForSingleObject(arrived, 0) == WAIT_TIMEOUT) {
        velktype_slow_inner->force_load();
        Sleep(1);
    }
    // The thread's first state, made here, with the type lock held: the
    // runtime is pinned already, and the state is made without waiting for
    // the loader lock. (The other threads make none meanwhile.)
    size_t states = velk_thread_states();
    Inner inner;
    inner.getAttribute("slow_name");
    madeState = velk_thread_states() == states + 1;
    // A descriptor made here: its module is found without waiting for the
    // loader lock either.
    static VelkTypePtr* made = new VelkTypePtr("slow_made", 16, nullptr, nullptr, nullptr, nullptr);
    (void)made;
    DWORD start = GetTickCount();
    do {
        velktype_slow_inner->force_load();
        ++nested;
        Sleep(5);
    } while (GetTickCount() - start < 300);
}
VelkTypePtr velktype_slow("slow", 16, nullptr, nullptr, slow_init, nullptr);

}  // namespace

// Runs the slow type-init, telling `type_lock_held` as it begins; returns
// the number of nested calls it made after `loading` was set, and tells in
// `made_state` whether its read by name made the thread's first state.
extern "C" unsigned velk_slow_init(HANDLE type_lock_held, HANDLE loading, int* made_state) {
    running = type_lock_held;
    arrived = loading;
    velktype_slow->force_load();
    *made_state = madeState;
    return velktype_slow->isLoaded() ? nested : 0;
}
