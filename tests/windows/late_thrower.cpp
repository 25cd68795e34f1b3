// A user's C++ DLL on ap201 and the compiler's runtime DLLs, loaded by a C
// program after the package's DLLs or before them (order.c): its
// exceptions pass the runtime's frames and ap201's to its own catch, thrown
// by its resolver (read directly, and through an accessor of ap201) and by
// a type-init. Exported as everything is, there being no dllexport.
#include "stp_camera_model_d2.h"
#include "velk/hooks.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

struct UserError : std::runtime_error {
    explicit UserError(const char* what) : std::runtime_error(what) {}
};

void* throwing_resolver(VelkObject*, void*, void*) { throw UserError("from the resolver"); }

void throwing_init(VelkTypePtr&) { throw UserError("from the type-init"); }
VelkTypePtr velktype_late_throwing("late_throwing", 16, nullptr, nullptr, throwing_init, nullptr);

// Runs `code`, which must throw UserError(what) through the package's frames.
template <class Code>
int caught(const char* who, const char* what, Code code) {
    try {
        code();
    } catch (const UserError& e) {
        if (std::strcmp(e.what(), what) == 0) {
            std::printf("%s: caught\n", who);
            return 0;
        }
    }
    std::printf("FAILED: %s: not caught as thrown\n", who);
    return 1;
}

}  // namespace

// The number of exceptions not caught as thrown.
extern "C" int velk_late_throws() {
    int failures = 0;
    velk_set_default_resolver(throwing_resolver, 0);
    for (int round = 0; round < 2; ++round) {
        failures += caught("thrown by the resolver in access_object", "from the resolver", [] {
            void* slot = VELK_UNRESOLVED;
            access_object(0, &slot);
        });
        failures += caught("thrown by the resolver in an accessor of ap201", "from the resolver", [] {
            stp_camera_model_d2 camera;
            camera.view_window(static_cast<stp_planar_box*>(VELK_UNRESOLVED));
            camera.view_window();
        });
        failures += caught("thrown by a type-init in force_load", "from the type-init",
                           [] { velktype_late_throwing->force_load(); });
    }
    velk_set_default_resolver(0, 0);
    return failures;
}
