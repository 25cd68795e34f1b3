// Windows: the loader's notifications of DLLs that load and unload, as
// ntdll.dll declares them (LdrRegisterDllNotification).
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

}  // namespace velk_internal

#endif
