// Windows: the loader's notifications of DLLs that load and unload, as
// ntdll.dll declares them (LdrRegisterDllNotification), and the other
// functions of its loader that the runtime calls.
#ifndef VELK_DLL_NOTES_H
#define VELK_DLL_NOTES_H

#include <windows.h>

namespace velk_internal {

struct DllName {  // UNICODE_STRING
    USHORT length;   // in bytes
    USHORT maximumLength;
    const wchar_t* buffer;
};
struct DllNotification {  // LDR_DLL_NOTIFICATION_DATA, loaded or unloaded
    ULONG flags;
    const DllName* fullName;
    const DllName* baseName;
    void* base;
    ULONG size;
};
typedef VOID(CALLBACK* DllNotified)(ULONG reason, const DllNotification* data, void* context);
typedef LONG(NTAPI* RegisterDllNotification)(ULONG flags, DllNotified notified, void* context,
                                             void** cookie);
typedef LONG(NTAPI* UnregisterDllNotification)(void* cookie);
const ULONG dllLoaded = 1;    // LDR_DLL_NOTIFICATION_REASON_LOADED
const ULONG dllUnloaded = 2;  // LDR_DLL_NOTIFICATION_REASON_UNLOADED

typedef LONG(NTAPI* LockLoaderLock)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
typedef LONG(NTAPI* UnlockLoaderLock)(ULONG flags, ULONG_PTR cookie);
typedef BOOLEAN(NTAPI* ShutdownInProgress)();

// ntdll.dll's functions, found once as the runtime loads (unwinder.cpp):
// under Wine, GetModuleHandleA and GetProcAddress wait for the loader lock,
// which the runtime's start-up holds already, while a call later, with the
// runtime's type lock held, would wait for a load in another thread that
// waits for the type lock. Set in the start-up and only read after it; a
// null is a function the system lacks.
struct LoaderFunctions {
    LockLoaderLock lockLoaderLock;
    UnlockLoaderLock unlockLoaderLock;
    RegisterDllNotification registerDllNotification;
    UnregisterDllNotification unregisterDllNotification;
    ShutdownInProgress dllShutdownInProgress;
};
extern LoaderFunctions loader;

}  // namespace velk_internal

#endif
