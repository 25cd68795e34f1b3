// Windows: hands the package's DLLs that loaded before libgcc_s_dw2-1.dll
// was in the process, and so began on their own copy of the unwinder, over
// to it when it arrives later.
//
// A C program, or one linked -static, that loads the package's DLLs and
// then a C++ DLL on the compiler's runtime DLLs: that DLL's exceptions go
// through libgcc_s_dw2-1.dll's unwinder, which must know the package's
// frames that they pass (a resolver's, a type-init's, around the runtime's
// call). The loader tells of the DLL's arrival before the DLL has run its
// start-up (its imports may not be bound yet), so nothing of it can be
// called then: the notification only marks the arrival, and the hand-over
// happens at the next of the runtime's calls out to the program (the
// resolvers, a forced load's type-inits) or of the package's throws, under
// the loader lock, which no load in another thread holds then.
#include "internal.h"
#include "dll_notes.h"
#include "unwinder.h"

namespace velk_internal {

// Whether libgcc_s_dw2-1.dll has loaded since the hand-over was last looked
// at: set by the notification, cleared under the loader lock, read without
// it (atomic).
bool unwinderArrived = false;

LoaderFunctions loader = {};

}  // namespace velk_internal

using namespace velk_internal;

namespace {

const ULONG lockTryOnly = 2;        // LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY
const ULONG lockAcquired = 1;       // LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED
const wchar_t sharedUnwinder[] = L"libgcc_s_dw2-1.dll";

// Whether `loader` is filled: set once in the runtime's start-up, under the
// loader lock, by this file's constructor or by the runtime's own listing
// (velk_unwinder_list, from crt_bridge.cpp's constructor), whichever runs
// first.
bool loaderFound = false;

void findLoader() {
    if (loaderFound) return;
    loaderFound = true;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (!ntdll) return;
#define VELK_FIND_IN_NTDLL(field, type, name) \
    loader.field = reinterpret_cast<type>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)))
    VELK_FIND_IN_NTDLL(lockLoaderLock, LockLoaderLock, "LdrLockLoaderLock");
    VELK_FIND_IN_NTDLL(unlockLoaderLock, UnlockLoaderLock, "LdrUnlockLoaderLock");
    VELK_FIND_IN_NTDLL(registerDllNotification, RegisterDllNotification, "LdrRegisterDllNotification");
    VELK_FIND_IN_NTDLL(unregisterDllNotification, UnregisterDllNotification,
                       "LdrUnregisterDllNotification");
    VELK_FIND_IN_NTDLL(dllShutdownInProgress, ShutdownInProgress, "RtlDllShutdownInProgress");
#undef VELK_FIND_IN_NTDLL
}

// Before the runtime's other constructors, which make its descriptors.
__attribute__((constructor(101))) void findLoaderAtStart() { findLoader(); }

// Guarded by the loader lock: the DLLs on their own unwinder, the
// notification's registration while there are any.
VelkUnwinderBridge* listed = 0;
void* watching = 0;

VOID CALLBACK dllNotified(ULONG reason, const DllNotification* data, void*) {
    if (reason != dllLoaded || !data || !data->baseName || !data->baseName->buffer) return;
    const DllName& name = *data->baseName;
    size_t length = name.length / sizeof(wchar_t);
    if (length == sizeof sharedUnwinder / sizeof(wchar_t) - 1 &&
        CompareStringOrdinal(name.buffer, static_cast<int>(length), sharedUnwinder,
                             static_cast<int>(length), TRUE) == CSTR_EQUAL)
        __atomic_store_n(&unwinderArrived, true, __ATOMIC_RELEASE);
}

// Under the loader lock.
void unwatch() {
    if (!watching) return;
    if (loader.unregisterDllNotification) loader.unregisterDllNotification(watching);
    watching = 0;
}

// The loader lock, taken, or tried, for the scope: a try waits for nothing,
// not even to find the functions it calls.
struct LoaderLock {
    ULONG_PTR cookie;
    bool held;
    explicit LoaderLock(bool mayWait) : cookie(0), held(false) {
        ULONG disposition = 0;
        held = loader.lockLoaderLock && loader.unlockLoaderLock &&
               loader.lockLoaderLock(mayWait ? 0 : lockTryOnly, &disposition, &cookie) == 0 &&
               disposition == lockAcquired;
    }
    ~LoaderLock() {
        if (held) loader.unlockLoaderLock(0, cookie);
    }
    LoaderLock(const LoaderLock&) = delete;
    LoaderLock& operator=(const LoaderLock&) = delete;
};

}  // namespace

void velk_unwinder_list(VelkUnwinderBridge* bridge) {
    findLoader();
    bridge->next = listed;
    listed = bridge;
    if (watching) return;
    if (loader.registerDllNotification) loader.registerDllNotification(0, dllNotified, 0, &watching);
}

void velk_unwinder_unlist(VelkUnwinderBridge* bridge) {
    for (VelkUnwinderBridge** p = &listed; *p; p = &(*p)->next)
        if (*p == bridge) {
            *p = bridge->next;
            break;
        }
    if (!listed) unwatch();
}

void velk_unwinder_take_arrived(int mayWait) {
    if (!__atomic_load_n(&unwinderArrived, __ATOMIC_ACQUIRE)) return;
    // With the loader lock no load is under way: a libgcc_s_dw2-1.dll in the
    // process has run its start-up. Held for good from here on, as the
    // package's DLLs that load after this find it.
    LoaderLock lock(mayWait != 0);
    if (!lock.held || !unwinderArrived) return;
    HMODULE shared = 0;
    // Under Wine this takes the loader lock too, held here already.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, sharedUnwinder, &shared)) {
        while (VelkUnwinderBridge* b = listed) {
            listed = b->next;
            b->handOver(shared);
        }
        unwatch();
    }
    // Gone again before this (its load failed, or it was unloaded): a later
    // load tells again.
    __atomic_store_n(&unwinderArrived, false, __ATOMIC_RELAXED);
}

namespace velk_internal {

void takeArrivedUnwinder(bool mayWait) {
    // A type-init runs under the type lock, which a load in another thread
    // may wait for while it holds the loader lock.
    velk_unwinder_take_arrived(mayWait && !marks().loadStep);
}

}  // namespace velk_internal
