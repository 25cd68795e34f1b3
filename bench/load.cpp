// velk-bench-load: loading a schema library, registering and forcing all its
// types, and unloading it. Links no schema library itself.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <string>

#include "velk/hooks.h"
#include "velk/type.h"

namespace {

// ---------------------------------------------------------------------------
// Load: dlopen, stp_schema_force_load(), dlclose.

void Load(benchmark::State& state, std::string library) {
    std::string path = std::string(VELK_LIBDIR) + "/" + library + "_w32_" VELK_TOOLSET ".so";
    unsigned types = 0;
    for (auto _ : state) {
        unsigned before = velk_type_count();
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            state.SkipWithError(dlerror());
            return;
        }
        // A library without an entry point (ifc2x2) has its records forced one by one.
        if (void* entry = dlsym(handle, "_Z21stp_schema_force_loadv"))
            reinterpret_cast<void (*)()>(entry)();
        else
            for (unsigned i = before; i < velk_type_count(); ++i) velk_type_at(i)->force_load();
        types = velk_type_count() - before;
        dlclose(handle);
    }
    state.counters["types"] = types;
    // Microseconds per registered type.
    state.counters["us_per_type"] = benchmark::Counter(static_cast<double>(state.iterations()) * types / 1e6,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

#define VELK_BENCH_LOAD(lib) BENCHMARK_CAPTURE(Load, lib, #lib)->Unit(benchmark::kMillisecond);
VELK_BENCH_LIBRARIES

BENCHMARK_MAIN();
