// Loads plugins, in order, and has each check its own library:
//
//     plugin_host [local|global <plugin>]...
//
// Built with the defines of plugin_check.h, the host is linked with a schema
// library and checks its own before and after; built without, it links none.
// Built with RUNTIME too, it sets its resolver first and checks its runtime
// after its plugins (runtime_check.h). Once every plugin is loaded, each that
// checks its runtime does so.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#if defined(LIBRARY)
#include "plugin_check.h"
#endif
#if defined(RUNTIME)
#include "runtime_check.h"
#endif

int main(int argc, char** argv) {
    int failures = 0;
#if defined(RUNTIME)
    set_own_resolver();
#endif
#if defined(LIBRARY)
    failures += check_own_library("the host");
#endif
    typedef int (*Check)(const char*);
    std::vector<std::pair<void*, const char*> > plugins;
    for (int i = 1; i + 1 < argc; i += 2) {
        int mode = RTLD_NOW | (std::strcmp(argv[i], "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL);
        void* plugin = dlopen(argv[i + 1], mode);
        if (!plugin) {
            std::printf("FAILED: %s\n", dlerror());
            return 1;
        }
        Check check = reinterpret_cast<Check>(dlsym(plugin, "velk_plugin_check"));
        if (!check) {
            std::printf("FAILED: %s has no velk_plugin_check\n", argv[i + 1]);
            return 1;
        }
        const char* slash = std::strrchr(argv[i + 1], '/');
        const char* name = slash ? slash + 1 : argv[i + 1];
        failures += check(name);
        plugins.push_back(std::make_pair(plugin, name));
    }
    for (const std::pair<void*, const char*>& plugin : plugins) {
        Check check = reinterpret_cast<Check>(dlsym(plugin.first, "velk_plugin_check_runtime"));
        if (check) failures += check(plugin.second);
    }
#if defined(LIBRARY)
    failures += check_own_library("the host, after its plugins");
#endif
#if defined(RUNTIME)
    failures += check_own_runtime("the host, after its plugins");
#endif
    return failures ? 1 : 0;
}
