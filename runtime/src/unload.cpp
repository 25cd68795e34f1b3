// The watch on modules' unloads, which withdraws the records a module built.
#include "records.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <cxxabi.h>
#endif

using namespace velk_internal;

namespace {

// A module unloads (on ELF, from its own list of functions run at its
// unload; on Windows, told by the loader): what it built goes.
void moduleUnloads(void* key) { withdrawUnloadedModule(key); }

#if defined(_WIN32)
// Windows tells of a DLL's unload through the loader's notifications (the
// runtime cannot add to another DLL's list of functions run at its unload),
// after the DLL's detach has destroyed its prototypes and before it is
// unmapped. Watched from the first library's load on; the runtime then
// stays loaded, so that no notification comes to unmapped code.
struct DllNotification {  // LDR_DLL_NOTIFICATION_DATA, loaded or unloaded
    ULONG flags;
    const void* fullName;
    const void* baseName;
    void* base;
    ULONG size;
};
typedef VOID(CALLBACK* DllNotified)(ULONG reason, const DllNotification* data, void* context);
typedef LONG(NTAPI* RegisterDllNotification)(ULONG flags, DllNotified notified, void* context,
                                             void** cookie);
const ULONG dllUnloaded = 2;  // LDR_DLL_NOTIFICATION_REASON_UNLOADED

VOID CALLBACK dllNotified(ULONG reason, const DllNotification* data, void*) {
    if (reason == dllUnloaded && data) moduleUnloads(data->base);
}

// Under the type lock.
void watchUnloads() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    HMODULE self = 0;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&dllNotified), &self);
    RegisterDllNotification registerNotification = reinterpret_cast<RegisterDllNotification>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrRegisterDllNotification")));
    void* cookie = 0;
    if (registerNotification) registerNotification(0, dllNotified, 0, &cookie);
}
#endif

}  // namespace

namespace velk_internal {

// The module's first record: its unload is to withdraw what it built.
void watchUnload(const void* key, const void* handle) {
#if defined(__ELF__)
    if (key && handle) abi::__cxa_atexit(moduleUnloads, const_cast<void*>(key), const_cast<void*>(handle));
#else
    (void)handle;
    if (key) watchUnloads();
#endif
}

}  // namespace velk_internal
