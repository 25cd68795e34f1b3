// The watch on modules' unloads, which withdraws the records a module built
// and tells when the module is gone.
#include "records.h"

#if defined(_WIN32)
#  include "dll_notes.h"
#else
#  include <cxxabi.h>
#  include <dlfcn.h>
#  include <link.h>
#endif

using namespace velk_internal;

namespace {

// A module unloads (on ELF, from its own list of functions run at its
// unload, which also runs as the process ends; on Windows, told by the
// loader): what it built leaves the registry.
void moduleUnloads(void* key) { withdrawUnloadedModule(key); }

#if defined(_WIN32)
// Windows tells of a DLL's unload through the loader's notifications (the
// runtime cannot add to another DLL's list of functions run at its unload),
// after the DLL's detach has destroyed its prototypes and before it is
// unmapped: no code of it runs again, and its records are destroyed. As the
// process ends they are not: what a DLL detached later destroys may read
// them. Watched from the first library's load on; the runtime then stays
// loaded, so that no notification comes to unmapped code.
VOID CALLBACK dllNotified(ULONG reason, const DllNotification* data, void*) {
    if (reason != dllUnloaded || !data) return;
    moduleUnloads(data->base);
    if (!loader.dllShutdownInProgress || !loader.dllShutdownInProgress()) destroyDeparted(data->base);
}

// Under the type lock.
void watchUnloads() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    stayLoaded();
    void* cookie = 0;
    if (loader.registerDllNotification) loader.registerDllNotification(0, dllNotified, 0, &cookie);
}
#else
// The loader's count of the modules it has loaded in the process.
unsigned long long loadCount() {
    struct Count {
        static int first(dl_phdr_info* info, size_t, void* loads) {
            *static_cast<unsigned long long*>(loads) = info->dlpi_adds;
            return 1;
        }
    };
    unsigned long long loads = 0;
    dl_iterate_phdr(Count::first, &loads);
    return loads;
}

// The start of the module mapped at `address`, the loader's record of it
// and the file that record names; false where none is.
bool mappedAt(const void* address, const void*& start, const void*& map, const char*& name) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    dl_find_object found;
    if (_dl_find_object(const_cast<void*>(address), &found) != 0) return false;
    start = found.dlfo_map_start;
    map = found.dlfo_link_map;
    name = found.dlfo_link_map ? found.dlfo_link_map->l_name : 0;
#else
    Dl_info info;
    if (dladdr(address, &info) == 0) return false;
    start = info.dli_fbase;
    map = 0;
    name = info.dli_fname;
#endif
    if (!name) name = "";
    return true;
}
#endif

}  // namespace

namespace velk_internal {

bool watchUnload(const void* key, const void* handle) {
    if (!key) return false;
#if defined(__ELF__)
    if (!handle) return false;
    abi::__cxa_atexit(moduleUnloads, const_cast<void*>(key), const_cast<void*>(handle));
#else
    (void)handle;
    watchUnloads();
#endif
    return true;
}

#if defined(_WIN32)
// The loader tells of each unload (see dllNotified): only records of no
// module are gone here.
ModuleMark markModule(const void*) {
    ModuleMark mark = {0, 0};
    return mark;
}
bool moduleGone(const void* key, const ModuleMark&, const void*) { return !key; }
#else
ModuleMark markModule(const void* key) {
    ModuleMark mark = {0, loadCount()};
    const void* start = 0;
    const char* name = 0;
    if (key && mappedAt(key, start, mark.map, name)) mark.name = name;
    return mark;
}

// The module is gone when nothing is mapped at its start, or another
// module is: one that covers its start, or one with another record of the
// loader, or with a record that names another file. The record's address
// alone does not tell: the loader frees its record of a module as it
// unmaps the module, and its record of one loaded at the same place later
// may take the same block (the block's size follows the name's length).
// The file it names never changes while the module is loaded, so a module
// still there (the executable, and the libraries still loaded as the
// process ends, whose list of functions run at their unload ran at exit)
// is never taken for gone, whatever loads meanwhile; and a file of
// another name loaded at its place tells it is gone. A file of the same
// name loaded anew at its place, with a record at the same address (the
// same file, or another one by that name: a relative name from another
// directory, a file copied over it), is told by the loads counted since as
// it announces its first record. (Such a file making no descriptor is
// taken for the module until it unloads; a module that left still mapped
// and makes a descriptor again after others were loaded is taken for a new
// one.)
bool moduleGone(const void* key, const ModuleMark& mark, const void* loading) {
    const void* start = 0;
    const void* map = 0;
    const char* name = 0;
    if (!key || !mappedAt(key, start, map, name) || start != key || map != mark.map || mark.name != name)
        return true;
    return key == loading && loadCount() != mark.loads;
}
#endif

}  // namespace velk_internal
