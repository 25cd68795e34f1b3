// A plugin on the runtime alone (no schema library, so no descriptor of a
// module of its own), which a host that does not link the runtime loads,
// uses from threads of its own and unloads while they live.
#include <cstring>

#include "velk/velk.h"

#if defined(_WIN32)
#  define PLUGIN_API extern "C" __declspec(dllexport)
#else
#  define PLUGIN_API extern "C" __attribute__((visibility("default")))
#endif

// One string written on a bare object outside designs: 1 when it reads back.
PLUGIN_API int plugin_write_a_string() {
    VelkObject o;
    char* slot = 0;
    update_prim(&o, &slot, "written by the plugin");
    return slot && std::strcmp(slot, "written by the plugin") == 0;
}
