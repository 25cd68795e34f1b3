// A user's C++ DLL on the runtime and the compiler's runtime DLLs whose
// resolver throws through the runtime's frames to the DLL's own catch.
// Exported as everything is, there being no dllexport.
#include "velk/design.h"
#include "velk/hooks.h"

#include <cstdio>
#include <stdexcept>

namespace {

struct UserError : std::runtime_error {
    UserError() : std::runtime_error("from the resolver") {}
};

void* throwing_resolver(VelkObject*, void*, void*) { throw UserError(); }

}  // namespace

// 0 when the resolver's exception is caught here, around access_object.
extern "C" int velk_resolver_throws() {
    velk_set_default_resolver(throwing_resolver, 0);
    void* slot = VELK_UNRESOLVED;
    int status = 1;
    try {
        access_object(0, &slot);
    } catch (const UserError&) {
        status = 0;
    }
    velk_set_default_resolver(0, 0);
    std::printf("the resolver's exception: %s\n", status ? "not caught" : "caught");
    return status;
}
