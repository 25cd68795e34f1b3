// Linked into each of the package's Windows DLLs (the runtime and every
// schema library), which hold a static copy of the compiler's runtime
// (libgcc, libstdc++): what that copy would keep or do on its own, this
// hands to the process's one copy when there is one.
//
// Unwinding. The DLL's start-up code (mingw's crtbegin) registers the DLL's
// frame tables with libgcc_s_dw2-1.dll when that DLL is in the process as
// this one loads, and with the static unwinder otherwise. An exception of
// the program passes this DLL's frames through the unwinder that knows
// them: the personality routine here reads the context that unwinder made,
// and a cleanup here resumes in it. The DLL links with
// -Wl,--wrap=_Unwind_<name> for each entry point below (cmake/windows.cmake):
// each call goes to libgcc_s_dw2-1.dll's function when the frames went
// there, to the static one otherwise, decided as the DLL loads, the way
// crtbegin decides.
//
// A DLL that loads without libgcc_s_dw2-1.dll in the process lists itself
// with the runtime (unwinder.cpp), which hands it over when that DLL
// arrives later: its frame tables (which crtbegin registered with the static
// unwinder, through __register_frame_info, wrapped here to learn where they
// begin) are registered with libgcc_s_dw2-1.dll too, and from then on its
// calls go there. An unwind of the static unwinder under way in another
// thread at that moment goes on through libgcc_s_dw2-1.dll's functions:
// the two are copies of one libgcc (the package installs its compiler's
// DLL), with one layout of their contexts, and each one's table of register
// sizes is filled before the switch.
//
// Threads. Without libgcc_s_dw2-1.dll in the process, crtbegin registers
// the frame tables with the static unwinder, which guards its registry with
// a once (pthread_once); winpthreads' once would set up the thread library
// for the loading thread (a TLS index, a thread record, an event and a
// handle of the thread), which nothing gives back when the DLL unloads:
// each load would keep them, and a process has about a thousand TLS
// indexes. The DLL links with -Wl,--wrap=pthread_once to the once below,
// which needs no thread state.
//
// Memory. The static libstdc++ sets aside its emergency pool for exceptions
// as the DLL loads; it goes back as the DLL unloads, so that a DLL loaded
// and unloaded any number of times keeps none of it.
#include <windows.h>

#include <pthread.h>
#include <unwind.h>

#include "unwinder.h"

namespace __gnu_cxx {
void __freeres();
}

// The entry points that begin an unwind, and the others.
#define VELK_UNWIND_ENTRY_POINTS(X) VELK_UNWIND_STARTS(X) VELK_UNWIND_OTHERS(X)
#define VELK_UNWIND_STARTS(X)                                                                \
    X(_Unwind_Reason_Code, _Unwind_RaiseException, (_Unwind_Exception * e), (e))             \
    X(_Unwind_Reason_Code, _Unwind_Resume_or_Rethrow, (_Unwind_Exception * e), (e))          \
    X(_Unwind_Reason_Code, _Unwind_ForcedUnwind,                                             \
      (_Unwind_Exception * e, _Unwind_Stop_Fn stop, void* argument), (e, stop, argument))    \
    X(_Unwind_Reason_Code, _Unwind_Backtrace, (_Unwind_Trace_Fn trace, void* argument),      \
      (trace, argument))
#define VELK_UNWIND_OTHERS(X)                                                                \
    X(void, _Unwind_Resume, (_Unwind_Exception * e), (e))                                    \
    X(void, _Unwind_DeleteException, (_Unwind_Exception * e), (e))                           \
    X(_Unwind_Word, _Unwind_GetGR, (_Unwind_Context * c, int index), (c, index))             \
    X(void, _Unwind_SetGR, (_Unwind_Context * c, int index, _Unwind_Word value),             \
      (c, index, value))                                                                     \
    X(_Unwind_Ptr, _Unwind_GetIP, (_Unwind_Context * c), (c))                                \
    X(_Unwind_Ptr, _Unwind_GetIPInfo, (_Unwind_Context * c, int* before), (c, before))       \
    X(void, _Unwind_SetIP, (_Unwind_Context * c, _Unwind_Ptr ip), (c, ip))                   \
    X(_Unwind_Word, _Unwind_GetCFA, (_Unwind_Context * c), (c))                              \
    X(void*, _Unwind_GetLanguageSpecificData, (_Unwind_Context * c), (c))                    \
    X(_Unwind_Ptr, _Unwind_GetRegionStart, (_Unwind_Context * c), (c))                       \
    X(_Unwind_Ptr, _Unwind_GetDataRelBase, (_Unwind_Context * c), (c))                       \
    X(_Unwind_Ptr, _Unwind_GetTextRelBase, (_Unwind_Context * c), (c))                       \
    X(void*, _Unwind_FindEnclosingFunction, (void* pc), (pc))

// The static unwinder's functions, as the linker names them under --wrap.
#define VELK_DECLARE_REAL(type, name, parameters, arguments) type __real_##name parameters;
extern "C" {
VELK_UNWIND_ENTRY_POINTS(VELK_DECLARE_REAL)
void __real___register_frame_info(const void* begin, void* object);
}

namespace {

// libgcc_s_dw2-1.dll's functions, or null for the static ones: set as the
// DLL loads (before any code of it runs in another thread), or once as it
// is handed over (under the loader lock), before `useShared`, which is read
// without a lock (atomic) before them.
struct Shared {
#define VELK_POINTER(type, name, parameters, arguments) type(*name) parameters;
    VELK_UNWIND_ENTRY_POINTS(VELK_POINTER)
};
Shared shared;
bool useShared = false;

// The name crtbegin looks for (libgcc's LIBGCC_SONAME for dw2 unwinding).
const char sharedUnwinder[] = "libgcc_s_dw2-1.dll";

// All of its entry points or none: one call to the static unwinder on a
// context of the other would read the wrong layout.
bool findShared(HMODULE module, Shared& found) {
    bool all = true;
#define VELK_FIND(type, name, parameters, arguments)                                   \
    found.name = reinterpret_cast<type(*) parameters>(                                 \
        reinterpret_cast<void (*)()>(GetProcAddress(module, #name)));                  \
    all = all && found.name;
    VELK_UNWIND_ENTRY_POINTS(VELK_FIND)
    return all;
}

// Where this DLL's frame tables begin, as crtbegin registered them with the
// static unwinder (set as the DLL loads). Guarded by the loader lock (set
// as the DLL loads, as it is handed over, read as it unloads): whether it is
// listed with the runtime; once handed over, the room of its frame tables'
// registration with libgcc_s_dw2-1.dll (its struct object, of six words)
// and its function that takes them back.
const void* frameTables = 0;
VelkUnwinderBridge bridge;
bool listed = false;
void* sharedObject[16];
void* (*sharedDeregister)(const void* begin) = 0;

// A trace that stops at once: the walk fills its unwinder's table of
// register sizes.
_Unwind_Reason_Code stopAtOnce(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// Under the loader lock, with libgcc_s_dw2-1.dll held for good.
void handOver(HMODULE module) {
    listed = false;
    Shared found;
    typedef void (*RegisterFrameInfo)(const void* begin, void* object);
    typedef void* (*DeregisterFrameInfo)(const void* begin);
    RegisterFrameInfo registerFrames = reinterpret_cast<RegisterFrameInfo>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "__register_frame_info")));
    DeregisterFrameInfo deregisterFrames = reinterpret_cast<DeregisterFrameInfo>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "__deregister_frame_info")));
    if (!frameTables || !registerFrames || !deregisterFrames || !findShared(module, found)) return;
    __real__Unwind_Backtrace(stopAtOnce, 0);
    found._Unwind_Backtrace(stopAtOnce, 0);
    registerFrames(frameTables, sharedObject);
    sharedDeregister = deregisterFrames;
    shared = found;
    __atomic_store_n(&useShared, true, __ATOMIC_RELEASE);
}

bool sharedInUse() { return __atomic_load_n(&useShared, __ATOMIC_ACQUIRE); }

// crtbegin holds libgcc_s_dw2-1.dll loaded while this DLL's frames are
// registered there, past any code here.
__attribute__((constructor(101))) void chooseUnwinder() {
    HMODULE module = GetModuleHandleA(sharedUnwinder);
    if (!module) {
        bridge.handOver = handOver;
        velk_unwinder_list(&bridge);
        listed = true;
        return;
    }
    Shared found;
    if (!findShared(module, found)) return;
    shared = found;
    useShared = true;
}

// At the process's end libgcc_s_dw2-1.dll, which came after this DLL, has
// ended before it: its registration goes with the process.
bool processEnds() {
    typedef BOOLEAN(NTAPI * ShutdownInProgress)();
    ShutdownInProgress inProgress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
    return !inProgress || inProgress();
}

__attribute__((destructor(101))) void giveBack() {
    if (listed) velk_unwinder_unlist(&bridge);
    if (sharedDeregister && !processEnds()) sharedDeregister(frameTables);
    __gnu_cxx::__freeres();
}

}  // namespace

extern "C" void __wrap___register_frame_info(const void* begin, void* object) {
    frameTables = begin;
    __real___register_frame_info(begin, object);
}

// An unwind that this DLL begins first lets the runtime hand the package's
// DLLs over to libgcc_s_dw2-1.dll if it has arrived (not waiting: a lock
// may be held here); the others go on with the unwinder of the unwind.
#define VELK_WRAP(type, name, parameters, arguments)                            \
    extern "C" type __wrap_##name parameters {                                  \
        return sharedInUse() ? shared.name arguments : __real_##name arguments; \
    }
#define VELK_WRAP_START(type, name, parameters, arguments)                      \
    extern "C" type __wrap_##name parameters {                                  \
        if (!sharedInUse()) velk_unwinder_take_arrived(0);                      \
        return sharedInUse() ? shared.name arguments : __real_##name arguments; \
    }
VELK_UNWIND_STARTS(VELK_WRAP_START)
VELK_UNWIND_OTHERS(VELK_WRAP)

// winpthreads' states of a once: PTHREAD_ONCE_INIT (0) until it has run, 1
// after; 2 while a thread runs it, the others waiting. An init that throws
// leaves it to run again.
extern "C" int __wrap_pthread_once(pthread_once_t* once, void (*init)(void)) {
    const long initial = PTHREAD_ONCE_INIT, done = 1, running = 2;
    for (;;) {
        long state = __atomic_load_n(once, __ATOMIC_ACQUIRE);
        if (state == done) return 0;
        long expected = initial;
        if (state == initial && __atomic_compare_exchange_n(once, &expected, running, false,
                                                            __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE))
            break;
        Sleep(state == running ? 1 : 0);
    }
    struct Finish {
        pthread_once_t* once;
        long state;
        ~Finish() { __atomic_store_n(once, state, __ATOMIC_RELEASE); }
    } finish = {once, initial};
    init();
    finish.state = done;
    return 0;
}
