// A plugin on ap201, which a host that links neither the runtime nor any
// schema library loads, uses from a thread of its own and unloads while
// that thread lives.
#include <cstring>

#include "stp_person.h"

#if defined(_WIN32)
#  define PLUGIN_API extern "C" __declspec(dllexport)
#else
#  define PLUGIN_API extern "C" __attribute__((visibility("default")))
#endif

// One read by name on an object outside designs: 1 when it finds the attribute.
PLUGIN_API int plugin_read_by_name() {
    stp_person p;
    VelkObject* o = &p;
    return o->getAttribute("id") != 0;
}

// One string written on an object outside designs: 1 when it reads back.
PLUGIN_API int plugin_write_a_string() {
    stp_person p;
    p.id("written by the plugin");
    return std::strcmp(p.id(), "written by the plugin") == 0;
}

// One object made in a design, read back by name: 1 when it reads back.
PLUGIN_API int plugin_create_in_a_design() {
    VelkDesign design;
    stp_person* p = new (&design) stp_person("made by the plugin", 0, 0, 0, 0, 0);
    VelkObject* o = p;
    VelkAttribute* a = o->getAttribute("id");
    return a && std::strcmp(*static_cast<char**>(o->slotAddress(a, 0).ptr), "made by the plugin") == 0;
}

// An object outside designs, for another thread to write.
PLUGIN_API VelkObject* plugin_new_object() { return new stp_person; }
PLUGIN_API void plugin_delete_object(VelkObject* o) { delete o; }

// A real written through the runtime into a slot of the caller's: what the
// slot holds after it. (In a thread whose first use of the runtime it is,
// the value passes the first reach of the thread's marks.)
PLUGIN_API double plugin_write_a_real(VelkObject* o, double value) {
    double slot = 0;
    update_prim(o, &slot, value);
    return slot;
}
