// Exceptions across the modules of one process: from a user's DLL on ap201
// (import-linked, and loaded with LoadLibrary) to the executable and back,
// and from the program's resolver and hand-written type-init through the
// runtime's frames to the program around the runtime's call. Built with
// LOADED (the file name of the DLL it loads) and RUNTIME.
#include "velk/design.h"
#include "velk/hooks.h"
#include "velk/type.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

extern "C" void velk_throw_from_dll(const char* what);
extern "C" int velk_catch_in_dll(void (*code)(), const char* what);

namespace {

int failures = 0;

void fail(const char* what) {
    std::printf("FAILED: %s\n", what);
    ++failures;
}

// Runs `code`, which must throw std::exception with what() `what`, caught
// here.
template <class Code>
void expect_caught(const char* who, const char* what, Code code) {
    try {
        code();
        std::printf("FAILED: %s: nothing thrown\n", who);
        ++failures;
        return;
    } catch (const std::exception& e) {
        if (std::strcmp(e.what(), what) != 0) {
            std::printf("FAILED: %s: caught '%s'\n", who, e.what());
            ++failures;
            return;
        }
    }
    if (std::uncaught_exceptions() != 0) {
        std::printf("FAILED: %s: %d uncaught exceptions counted after the catch\n", who,
                    std::uncaught_exceptions());
        ++failures;
        return;
    }
    std::printf("%s: caught\n", who);
}

void throw_from_executable() { throw std::runtime_error("from the executable"); }

int resolutions = 0;
void* throwing_resolver(VelkObject*, void*, void*) {
    ++resolutions;
    throw std::runtime_error("from the resolver");
}

int inits = 0;
void throwing_init(VelkTypePtr&) {
    ++inits;
    throw std::runtime_error("from the type-init");
}
VelkTypePtr velktype_user_throwing("user_throwing", 16, nullptr, nullptr, throwing_init, nullptr);

DWORD WINAPI load_in_thread(void*) {
    try {
        velktype_user_throwing->force_load();
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}

}  // namespace

int main() {
    expect_caught("thrown in an import-linked DLL", "from the DLL",
                  [] { velk_throw_from_dll("from the DLL"); });

    HMODULE loaded = LoadLibraryA(LOADED);
    typedef void (*Thrower)(const char*);
    Thrower thrower = loaded ? reinterpret_cast<Thrower>(GetProcAddress(loaded, "velk_throw_from_dll")) : 0;
    if (!thrower)
        fail("cannot load " LOADED);
    else
        expect_caught("thrown in a DLL loaded with LoadLibrary", "from the loaded DLL",
                      [thrower] { thrower("from the loaded DLL"); });

    if (velk_catch_in_dll(throw_from_executable, "from the executable") != 0)
        fail("thrown in the executable, not caught in the DLL");
    else
        std::printf("thrown in the executable: caught in the DLL\n");

    // A read outside designs resolves through the default resolver.
    velk_set_default_resolver(throwing_resolver, 0);
    void* slot = VELK_UNRESOLVED;
    expect_caught("thrown by the resolver in access_object", "from the resolver",
                  [&slot] { access_object(0, &slot); });
    velk_set_default_resolver(0, 0);
    if (resolutions != 1 || slot != VELK_UNRESOLVED) fail("the resolver's slot is not as it was");

    // The type-init throws inside the runtime's lock of type loads: that
    // lock is given back as the exception passes, so that another thread
    // loads the type again (and this one does too).
    expect_caught("thrown by a type-init in force_load", "from the type-init",
                  [] { velktype_user_throwing->force_load(); });
    HANDLE thread = CreateThread(0, 0, load_in_thread, 0, 0, 0);
    DWORD waited = thread ? WaitForSingleObject(thread, 20000) : WAIT_FAILED;
    DWORD status = 1;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &status) || status != 0)
        fail("another thread does not load the type again after its type-init threw");
    expect_caught("thrown by a type-init in force_load again", "from the type-init",
                  [] { velktype_user_throwing->force_load(); });
    if (inits != 3 || velktype_user_throwing->isLoaded())
        fail("the type-init does not run again after it threw");
    return failures ? 1 : 0;
}
