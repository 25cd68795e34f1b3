// velk-bench-load: loading a schema library, registering and forcing all its
// types, and unloading it. Links no schema library itself.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <string>

#include "velk/hooks.h"
#include "velk/type.h"

namespace {

typedef std::chrono::steady_clock Clock;

double since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// ---------------------------------------------------------------------------
// Load: dlopen and stp_schema_force_load() are the time of an iteration;
// dlclose is timed apart (close_ms), and the whole cycle of the two beside
// them (cycle_ms): what an unload leaves for the next load to free (the
// records of the library unloaded before) counts in the load, so that a
// cycle compares like with like where a load alone does not.

void Load(benchmark::State& state, std::string library) {
    std::string path = std::string(VELK_LIBDIR) + "/" + library + "_w32_" VELK_TOOLSET ".so";
    unsigned types = 0;
    double open = 0, close = 0;
    for (auto _ : state) {
        unsigned before = velk_type_count();
        Clock::time_point start = Clock::now();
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
        Clock::time_point loaded = Clock::now();
        types = velk_type_count() - before;
        dlclose(handle);
        Clock::time_point closed = Clock::now();
        state.SetIterationTime(since(start, loaded));
        open += since(start, loaded);
        close += since(loaded, closed);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["types"] = types;
    state.counters["us_per_type"] = open / n / types * 1e6;
    state.counters["close_ms"] = close / n * 1e3;
    state.counters["close_us_per_type"] = close / n / types * 1e6;
    state.counters["cycle_ms"] = (open + close) / n * 1e3;
    state.counters["cycle_us_per_type"] = (open + close) / n / types * 1e6;
}

}  // namespace

#define VELK_BENCH_LOAD(lib) \
    BENCHMARK_CAPTURE(Load, lib, #lib)->UseManualTime()->Unit(benchmark::kMillisecond);
VELK_BENCH_LIBRARIES

BENCHMARK_MAIN();
