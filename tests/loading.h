// Libraries that a test loads and unloads itself, the same way on Linux and
// on Windows, and the records the runtime lists meanwhile.
#ifndef TESTS_LOADING_H
#define TESTS_LOADING_H

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include <vector>

#include "velk/hooks.h"
#include "velk/velk.h"

#if defined(_WIN32)
inline void* load(const char* file) { return reinterpret_cast<void*>(LoadLibraryA(file)); }
inline void* symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
inline bool unload(void* library) { return FreeLibrary(static_cast<HMODULE>(library)) != 0; }
inline const char* loadError() { return "LoadLibrary failed"; }
#else
inline void* load(const char* file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }
inline void* symbol(void* library, const char* name) { return dlsym(library, name); }
inline bool unload(void* library) { return dlclose(library) == 0; }
inline const char* loadError() { return dlerror(); }
#endif

// Every record the registry lists now.
inline std::vector<VelkType*> listed() {
    std::vector<VelkType*> out;
    for (unsigned i = 0, n = velk_type_count(); i < n; ++i) out.push_back(velk_type_at(i));
    return out;
}

#endif
