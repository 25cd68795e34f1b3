// What code linked with one schema library sees of it, in a process that
// holds other schema libraries too: its descriptor is the library's own (the
// one dlsym finds in the library), its objects, and the copies it makes of
// them (of an entity and of a select), are of the library's schema and have
// the library's virtual tables, and the copy assignments it calls are its
// own.
// Built with LIBRARY (the file of the library the code is linked with) and
// SCHEMA (its schema name).
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "descriptor_check.h"
#include "stp_address.h"
#include "stp_source_item.h"

namespace {

// The file name of the module that holds `address`, without its directory.
const char* module_of(const void* address) {
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fname) return "(none)";
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Whether `address` is in the library's object `symbol`, or in a copy of it
// byte for byte: a position-independent executable may hold copies of the
// virtual tables and type information it names (g++ has the loader copy
// them there), which are then the ones of the whole process.
bool in_object_of(void* library, const char* symbol, const void* address) {
    const char* own = static_cast<const char*>(library ? dlsym(library, symbol) : 0);
    Dl_info info;
    void* found = 0;
    if (!own || !dladdr1(own, &info, &found, RTLD_DL_SYMENT) || !found) return false;
    const ElfW(Sym)* entry = static_cast<const ElfW(Sym)*>(found);
    const char* at = static_cast<const char*>(address);
    if (at >= own && at < own + entry->st_size) return true;
    found = 0;
    if (!dladdr1(address, &info, &found, RTLD_DL_SYMENT) || !found || !info.dli_saddr) return false;
    const ElfW(Sym)* copy = static_cast<const ElfW(Sym)*>(found);
    const char* start = static_cast<const char*>(info.dli_saddr);
    return copy->st_size == entry->st_size && at < start + copy->st_size &&
           std::memcmp(start, own, entry->st_size) == 0;
}

// Whether `code` is in the module of this code.
bool in_this_module(const void* code) {
    static const int here = 0;
    Dl_info own, info;
    return dladdr(&here, &own) && dladdr(code, &info) && own.dli_fbase == info.dli_fbase;
}

// The code of a non-virtual member function: the first word of a pointer to
// it (Itanium C++ ABI).
template <class Member>
const void* code_of(Member member) {
    const void* code;
    std::memcpy(&code, &member, sizeof code);
    return code;
}

// Prints what differs in an object the code makes (`what`) from the
// library's own: its schema and its virtual table (`vtable`, the symbol of
// the library's); returns the number of differences.
template <class T>
int check_made(const char* who, const char* what, T* object, void* handle, const char* vtable) {
    int failures = 0;
    const char* of = object->classType()->schemaName();
    if (!of || std::strcmp(of, SCHEMA) != 0) {
        std::printf("FAILED: %s: %s is of schema %s, not %s\n", who, what, of ? of : "(null)", SCHEMA);
        ++failures;
    }
    void* table = *reinterpret_cast<void**>(object);
    if (!in_object_of(handle, vtable, table)) {
        std::printf("FAILED: %s: %s has a virtual table in %s, not the one of %s\n", who, what, module_of(table),
                    base_name(LIBRARY));
        ++failures;
    }
    return failures;
}

// Prints what differs from the library's own, prefixed with `who`; returns
// the number of differences.
int check_own_library(const char* who) {
    int failures = 0;
    const char* library = base_name(LIBRARY);
    void* handle = dlopen(LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    void* own = handle ? dlsym(handle, "velktype_stp_address") : 0;
    failures += check_descriptor(who, own, module_of(&velktype_stp_address), library);
    stp_address* made = new stp_address(0, "1", "Main Street", 0, 0, 0, 0, 0, 0, 0, 0, 0);
    stp_address copy(*made);
    stp_address* objects[] = {made, &copy};
    for (stp_address* object : objects)
        failures += check_made(who, object == made ? "an stp_address it makes" : "a copy it makes", object, handle,
                               "_ZTV11stp_address");
    if (std::strcmp(copy.street(), "Main Street") != 0) {
        std::printf("FAILED: %s: the copy reads street %s\n", who, copy.street());
        ++failures;
    }
    const std::type_info* type = &typeid(stp_address);
    if (!in_object_of(handle, "_ZTI11stp_address", type)) {
        std::printf("FAILED: %s: typeid(stp_address) is in %s, not the one of %s\n", who,
                    module_of(type), library);
        ++failures;
    }
    stp_source_item item;
    item._Identifier("sheet 1");
    stp_source_item item_copy(item);
    stp_source_item* items[] = {&item, &item_copy};
    for (stp_source_item* object : items) {
        const char* what = object == &item ? "an stp_source_item it makes" : "a copy it makes of an stp_source_item";
        failures += check_made(who, what, object, handle, "_ZTV15stp_source_item");
    }
    if (!item_copy.is_Identifier() || std::strcmp(item_copy._Identifier(), "sheet 1") != 0) {
        std::printf("FAILED: %s: the copy of an stp_source_item does not hold its _identifier\n", who);
        ++failures;
    }
    // The copy assignments it calls are its own, not another module's.
    stp_address assigned;
    assigned = copy;
    stp_source_item assigned_item;
    assigned_item = item;
    const void* assignments[] = {code_of(&stp_address::operator=), code_of(&stp_source_item::operator=)};
    for (const void* assignment : assignments)
        if (!in_this_module(assignment)) {
            std::printf("FAILED: %s: the copy assignment of %s that it calls is in %s\n", who,
                        assignment == assignments[0] ? "stp_address" : "stp_source_item", module_of(assignment));
            ++failures;
        }
    delete made;
    return failures;
}

}  // namespace
