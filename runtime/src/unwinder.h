// Windows: what the package's DLLs that began on their own copy of the
// unwinder (crt_bridge.cpp, in each) and the runtime that hands them over to
// libgcc_s_dw2-1.dll when it arrives later (unwinder.cpp) tell each other.
#ifndef VELK_UNWINDER_H
#define VELK_UNWINDER_H

#include <windows.h>

#if defined(VELK_BUILDING_RUNTIME)
#define VELK_UNWINDER_API __declspec(dllexport)
#else
#define VELK_UNWINDER_API
#endif

// One DLL of the package on its own unwinder, listed with the runtime from
// its load until it is handed over or unloads.
struct VelkUnwinderBridge {
    // Moves the DLL to libgcc_s_dw2-1.dll's unwinder (`shared`, held for
    // good): called once, under the loader lock.
    void (*handOver)(HMODULE shared);
    VelkUnwinderBridge* next;
};

extern "C" {
// As the DLL loads, and as it unloads unless it was handed over (both under
// the loader lock, in the DLL's start-up and end).
VELK_UNWINDER_API void velk_unwinder_list(VelkUnwinderBridge* bridge);
VELK_UNWINDER_API void velk_unwinder_unlist(VelkUnwinderBridge* bridge);
// Hands every listed DLL over when libgcc_s_dw2-1.dll has come meanwhile;
// where the loader is busy in another thread, waits for it if `mayWait`,
// else leaves it to a later call.
VELK_UNWINDER_API void velk_unwinder_take_arrived(int mayWait);
}

#endif
