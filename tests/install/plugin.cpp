// A user's plugin: a shared library linked with one schema library, which
// a host loads with dlopen. Built with the defines of plugin_check.h, and
// RUNTIME (see runtime_check.h) where it is to have a runtime of its own:
// then it sets its resolver when it checks its library, and checks its
// runtime when the host has loaded every plugin.
#include "plugin_check.h"
#if defined(RUNTIME)
#include "runtime_check.h"
#endif

extern "C" __attribute__((visibility("default"))) int velk_plugin_check(const char* who) {
#if defined(RUNTIME)
    set_own_resolver();
#endif
    return check_own_library(who);
}

#if defined(RUNTIME)
extern "C" __attribute__((visibility("default"))) int velk_plugin_check_runtime(const char* who) {
    return check_own_runtime(who);
}
#endif
