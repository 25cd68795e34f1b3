// A program whose static objects read type records as the process ends
// (read_at_exit.h): its own, built before any of its descriptors, and one of
// a library it links, destroyed after everything of the program. They read
// the program's records, made by hand (one without prototype, one with a
// prototype that the end destroys first), and one of ap201, loaded after
// both objects were built and still loaded, whose prototypes the end
// destroys first too. On Linux, between the end of those records' modules
// and the reads, a static destructor loads a library with descriptors: the
// records of modules still mapped stay, whatever loads after their end.
// Built with UNLOADS_BEFORE_EXIT, main also loads and unloads a library with
// descriptors before it returns: the records of the modules that end later
// leave on their own, never with that gone library's.
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include "read_at_exit.h"

ReadAtExit& velk_library_reader();

namespace {

ReadAtExit readAtExit("the program");  // built before every descriptor of the program

#if !defined(_WIN32)
// Destroyed after the end of the program's records and ap201's (the
// program's descriptors and prototype are built after it, ap201 is loaded
// after it), before the reads.
struct LoadAtExit {
    ~LoadAtExit() {
        void* library = dlopen(HAND_MADE, RTLD_NOW | RTLD_LOCAL);
        if (!library || !dlsym(library, "velktype_hand_made")) {
            std::printf("FAILED: cannot load %s at exit\n", HAND_MADE);
            std::fflush(stdout);
            std::_Exit(1);
        }
        std::printf("loaded at exit: %s\n", HAND_MADE);
        std::fflush(stdout);
    }
} loadAtExit;
#endif

void enumerationInit(VelkTypePtr& self) {
    self->super(velktype_VelkEnum).schema("at_exit").enumerator("first", 0).enumerator("second", 1);
}
VelkStructure entityPrototype;
void entityInit(VelkTypePtr& self) {
    self->schema("at_exit").virtual_super(velktype_VelkStructure).variable(velktype_VelkSTR, "label", &entityPrototype);
}

}  // namespace

VelkTypePtr velktype_exit_enumeration("exit_enumeration", 4, enumerationInit, nullptr);
VelkTypePtr velktype_exit_entity("exit_entity", sizeof(VelkStructure), &entityPrototype, nullptr, entityInit,
                                 nullptr);

int main() {
#if defined(_WIN32)
    void* library = reinterpret_cast<void*>(LoadLibraryA(AP201));
    void* address = library ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), "velktype_stp_address")) : 0;
#else
    void* library = dlopen(AP201, RTLD_NOW | RTLD_LOCAL);
    void* address = library ? dlsym(library, "velktype_stp_address") : 0;
#endif
    if (!address) {
        std::printf("FAILED: cannot load %s\n", AP201);
        return 1;
    }
    for (ReadAtExit* reader : {&readAtExit, &velk_library_reader()}) {
        reader->add("the program's enumeration", velktype_exit_enumeration, 0);
        reader->add("the program's entity", velktype_exit_entity, "label");
        reader->add("ap201's stp_address", *static_cast<VelkTypePtr*>(address), "internal_location");
    }
#if defined(UNLOADS_BEFORE_EXIT)
#  if defined(_WIN32)
    HMODULE unloaded = LoadLibraryA(HAND_MADE);
    bool cycled = unloaded && GetProcAddress(unloaded, "velktype_hand_made") && FreeLibrary(unloaded);
#  else
    void* unloaded = dlopen(HAND_MADE, RTLD_NOW | RTLD_LOCAL);
    bool cycled = unloaded && dlsym(unloaded, "velktype_hand_made") && dlclose(unloaded) == 0;
#  endif
    if (!cycled) {
        std::printf("FAILED: cannot load and unload %s\n", HAND_MADE);
        return 1;
    }
    std::printf("unloaded before exit: %s\n", HAND_MADE);
    std::fflush(stdout);
#endif
    return 0;
}
