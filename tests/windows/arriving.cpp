// A user's C++ DLL on the compiler's runtime DLLs with a descriptor of its
// own, loaded by handover.c after the package's DLLs: libgcc_s_dw2-1.dll
// arrives with it, and its start-up sets the named event
// velk_handover_<process id> before it makes its descriptor (which waits
// for the runtime's lock of type loads). Exported as everything is, there
// being no dllexport.
#include "velk/type.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

struct Started {
    Started() {
        char name[64];
        std::snprintf(name, sizeof name, "velk_handover_%lu", GetCurrentProcessId());
        if (HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name)) {
            SetEvent(event);
            CloseHandle(event);
        }
    }
} started;

void throwing_init(VelkTypePtr&) { throw std::runtime_error("from the arriving type-init"); }
VelkTypePtr velktype_arriving("arriving", 16, nullptr, nullptr, throwing_init, nullptr);

}  // namespace

// 0 when the type-init's exception passes the runtime's frames to the catch
// here.
extern "C" int velk_arriving_throws() {
    try {
        velktype_arriving->force_load();
    } catch (const std::runtime_error& e) {
        return std::strcmp(e.what(), "from the arriving type-init") == 0 ? 0 : 2;
    }
    return 1;
}
