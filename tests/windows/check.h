// What code linked with one schema library sees of it on Windows: its
// descriptor is the library's own (the one the library's DLL exports), and
// its objects, and the copies it makes of them, are of the library's
// schema. Built with LIBRARY (the file name of the library's DLL) and SCHEMA
// (its schema name).
#ifndef VELK_WINDOWS_CHECK_H
#define VELK_WINDOWS_CHECK_H

#include "../install/descriptor_check.h"
#include "stp_address.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// The file name of the module that holds `address`, without its directory.
const char* module_of(const void* address) {
    static char name[MAX_PATH];
    HMODULE module = 0;
    if (!address ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module) ||
        !GetModuleFileNameA(module, name, sizeof name))
        return "(none)";
    const char* slash = std::strrchr(name, '\\');
    return slash ? slash + 1 : name;
}

// Prints what differs from the library's own, prefixed with `who`; returns
// the number of differences.
int check_own_library(const char* who) {
    int failures = 0;
    HMODULE library = GetModuleHandleA(LIBRARY);
    void* own = library ? reinterpret_cast<void*>(GetProcAddress(library, "velktype_stp_address")) : 0;
    failures += check_descriptor(who, own, module_of(&velktype_stp_address), LIBRARY);
    VelkDesign design("own library");
    stp_address* made = new (&design) stp_address(0, "1", "Main Street", 0, 0, 0, 0, 0, 0, 0, 0, 0);
    stp_address copy(*made);
    stp_address* objects[] = {made, &copy};
    for (stp_address* object : objects) {
        const char* what = object == made ? "an stp_address it makes" : "a copy it makes";
        const char* of = object->classType()->schemaName();
        if (&object->classType() != &velktype_stp_address || !of || std::strcmp(of, SCHEMA) != 0) {
            std::printf("FAILED: %s: %s is of schema %s, not %s\n", who, what, of ? of : "(null)",
                        SCHEMA);
            ++failures;
        }
    }
    if (std::strcmp(copy.street(), "Main Street") != 0) {
        std::printf("FAILED: %s: the copy reads street %s\n", who, copy.street());
        ++failures;
    }
    if (!failures) std::printf("%s: %s of %s\n", who, SCHEMA, LIBRARY);
    return failures;
}

}  // namespace

#endif
