// The loops of velk-bench-tls, in a plugin on ap201 that each of its halves
// loads: reads by name and strings written on an object outside designs,
// as bench/objects.cpp makes them, each reaching the thread's marks.
#include <benchmark/benchmark.h>

#include "stp_circle.h"
#include "stp_person.h"

#define BENCH_API extern "C" __attribute__((visibility("default")))

BENCH_API void velk_bench_tls_read_by_name(unsigned long n) {
    static VelkDesign* design = new VelkDesign;
    static VelkObject* c = new (design) stp_circle("c", 0, 2.5);
    for (unsigned long i = 0; i < n; ++i) {
        VelkAttribute* a = c->getAttribute("radius");
        benchmark::DoNotOptimize(*static_cast<double*>(c->slotAddress(a, 0).ptr));
    }
}

// A short text, so that the pool grows by little per write.
BENCH_API void velk_bench_tls_loose_string_write(unsigned long n) {
    static stp_person* p = new stp_person;
    for (unsigned long i = 0; i < n; ++i) {
        p->id("w");
        benchmark::ClobberMemory();
    }
}
