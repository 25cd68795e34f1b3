// A user's plugin: a shared library linked with one schema library, which
// a host loads with dlopen. Built with the defines of plugin_check.h.
#include "plugin_check.h"

extern "C" __attribute__((visibility("default"))) int velk_plugin_check(const char* who) {
    return check_own_library(who);
}
