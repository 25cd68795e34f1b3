// velk-bench-objects: what users of a library pay for creating and filling
// objects, reading attributes and editing aggregates.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "SetOfstp_person.h"
#include "ListOfstp_cartesian_point.h"
#include "stp_cartesian_point.h"
#include "stp_circle.h"
#include "stp_line.h"
#include "stp_person.h"
#include "stp_polyline.h"
#include "velk/hooks.h"

namespace {

// ---------------------------------------------------------------------------
// Create: one million points or persons in one design. heap_bytes_per_object
// is what the heap holds for them (allocator overhead included), read
// before the design goes, with the memory the heap and the runtime map
// outside it.

size_t heapInUse() {
    // mallinfo2 counts in size_t where the older mallinfo counts in int, so a heap beyond 2 GiB
    // does not wrap. uordblks is what the arenas have handed out, hblkhd what malloc mapped
    // directly for large blocks, which uordblks leaves out.
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd + velk_mapped_bytes();
}

void CreatePoints(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    size_t bytes = 0, heap = 0;
    for (auto _ : state) {
        // Read before the design exists, so that the design's own cost is spread over the objects
        // too.
        size_t before = heapInUse();
        VelkDesign design;
        for (int i = 0; i < count; ++i) {
            // Nothing is deleted one by one: the points are placed in the design, which goes at
            // the end of the body, inside the timed iteration.
            stp_cartesian_point* p = new (&design) stp_cartesian_point("p", 0);
            p->coordinates()->add(i)->add(2.0 * i)->add(3.0 * i);
        }
        // Both readings need the design alive. They are overwritten on each iteration, so the
        // counters describe the last one and are not divided by the iterations.
        bytes = design.allocatedBytes();
        heap = heapInUse() - before;
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["design_bytes_per_object"] = static_cast<double>(bytes) / count;
    state.counters["heap_bytes_per_object"] = static_cast<double>(heap) / count;
    state.counters["sizeof_class"] = sizeof(stp_cartesian_point);
}

// The floor: a plain struct with a name and its own array of 3 doubles.
struct PlainPoint {
    const char* name;
    double* coordinates;
    unsigned count;
};

void CreatePlainPoints(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<PlainPoint*> points;
    // Reserved before the first heap reading, and clear() below keeps the capacity, so the
    // vector's own buffer never counts as memory of the points.
    points.reserve(count);
    size_t heap = 0;
    for (auto _ : state) {
        size_t before = heapInUse();
        for (int i = 0; i < count; ++i) {
            // Two allocations for each point, so the allocator's overhead is paid twice.
            // DoNotOptimize below makes the pointer escape, or the compiler could drop the
            // allocations altogether.
            PlainPoint* p = new PlainPoint{"p", new double[3], 3};
            p->coordinates[0] = i;
            p->coordinates[1] = 2.0 * i;
            p->coordinates[2] = 3.0 * i;
            points.push_back(p);
            benchmark::DoNotOptimize(p);
        }
        // Taken before the deletes, as CreatePoints reads it before its design goes. The deletes
        // stay in the timed part, to match the destruction of the design there.
        heap = heapInUse() - before;
        for (PlainPoint* p : points) {
            delete[] p->coordinates;
            delete p;
        }
        points.clear();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["heap_bytes_per_object"] = static_cast<double>(heap) / count;
}

void CreatePersons(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        VelkDesign design;
        for (int i = 0; i < count; ++i) {
            // Each person gets one middle name; the call to prefix_titles() adds no element.
            stp_person* p = new (&design) stp_person("id", "Last", "First", 0, 0, 0);
            p->middle_names()->add("Middle");
            p->prefix_titles();
        }
        bytes = design.allocatedBytes();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["design_bytes_per_object"] = static_cast<double>(bytes) / count;
    state.counters["sizeof_class"] = sizeof(stp_person);
}

// ---------------------------------------------------------------------------
// Write: a string on an object outside designs, cut from the thread's room
// of the pool, which holds it for the process (so a fixed count of
// writes), in one thread and in several at once.

void WriteLooseStrings(benchmark::State& state) {
    // Local to the function, so with several threads each writes to a person of its own and what
    // they share is the runtime, not the object.
    stp_person p;
    for (auto _ : state) p.id("a string written on an object outside designs");
    state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------
// Read: typed readers against a plain struct and generic access.

struct Plain {
    // Set to null and never followed: it takes the room of a leading pointer, so that radius is
    // not at offset zero.
    void* vtable;
    double radius;
    const char* name;
    void* pnt;
};

// The objects the read benchmarks share, all placed in one design. They are built once, so that no
// read benchmark times their creation.
struct Objects {
    VelkDesign design;
    stp_circle* circle;
    stp_line* line;
    stp_line* unresolved;
    stp_polyline* polyline;
    stp_cartesian_point* point;
    Plain plain;
    // Ignores the object and the second argument and hands back the last one, so resolving costs
    // as little as a callback can and ReadUnresolvedReference measures the runtime's own path.
    static void* resolve(VelkObject*, void*, void* target) { return target; }
    Objects() {
        point = new (&design) stp_cartesian_point("p", 0);
        circle = new (&design) stp_circle("c", 0, 2.5);
        line = new (&design) stp_line("l", point, 0);
        unresolved = new (&design) stp_line("u", 0, 0);
        polyline = new (&design) stp_polyline("pl", 0);
        // Reads the aggregate once here, so that no timed read in ReadAggregate is the first one.
        polyline->points();
        // Must be in place before ReadUnresolvedReference reads its marker; point is what the
        // references then resolve to.
        design.setResolver(resolve, point);
        // The values of the circle and the line again (radius 2.5, name "c", the same point), so
        // the plain reads load the same kinds of data.
        plain = {0, 2.5, "c", point};
    }
};

// Built on the first call and never deleted, so the pointers that benchmarks take from it stay
// valid until the process ends, whatever the order of static destruction.
Objects& objects() {
    static Objects* o = new Objects;
    return *o;
}

void ReadPlainStruct(benchmark::State& state) {
    Plain* p = &objects().plain;
    for (auto _ : state) {
        // Makes the compiler take p as changed, so radius is loaded on every iteration instead of
        // once before the loop.
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(p->radius);
    }
}

// A typed reader, called on every iteration.
template <class Read>
void ReadTyped(benchmark::State& state, Read read) {
    // read is built before the loop, so looking up the object it captures is not timed. Only the
    // call and the use of its result are.
    for (auto _ : state) benchmark::DoNotOptimize(read());
}

// Each iteration writes the marker and then reads it, so the time is that of a write plus a
// resolving read, not of the resolving alone.
void ReadUnresolvedReference(benchmark::State& state) {
    stp_line* l = objects().unresolved;
    stp_cartesian_point* marker = static_cast<stp_cartesian_point*>(VELK_UNRESOLVED);
    for (auto _ : state) {
        l->pnt(marker);  // the marker again, so every read resolves
        benchmark::DoNotOptimize(l->pnt());
    }
}

// By name: an attribute of the circle's own, and one it inherits from
// stp_representation_item, three supertypes up.
void ReadGeneric(benchmark::State& state) {
    VelkObject* c = objects().circle;
    for (auto _ : state) {
        // Looked up anew on every iteration, since the search by name is part of what is measured;
        // keeping the attribute would leave only slotAddress.
        VelkAttribute* a = c->getAttribute("radius");
        // The slot is untyped, so the cast has to match the attribute's type: double for radius
        // here, char* for name in ReadGenericInherited.
        benchmark::DoNotOptimize(*static_cast<double*>(c->slotAddress(a, 0).ptr));
    }
}

// What a read by name costs at least: the two virtual calls it makes
// (getAttribute, slotAddress), here to two that do nothing.
void ReadTwoVirtualCalls(benchmark::State& state) {
    VelkObject* c = objects().circle;
    for (auto _ : state) {
        // Hides which object c points to, so the compiler can neither resolve the calls at compile
        // time nor move them out of the loop. Adding the two results keeps both calls needed.
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(c->size() + c->capacity());
    }
}

void ReadGenericInherited(benchmark::State& state) {
    VelkObject* c = objects().circle;
    for (auto _ : state) {
        VelkAttribute* a = c->getAttribute("name");
        benchmark::DoNotOptimize(*static_cast<char**>(c->slotAddress(a, 0).ptr));
    }
}

// ---------------------------------------------------------------------------
// Aggregates of n elements.

template <class Aggregate>
struct Filled {
    // Declared first and so destroyed last, after the vector that points into it.
    VelkDesign design;
    Aggregate* aggregate;
    std::vector<stp_person*> elements;
    // With n = 0 the aggregate and elements are both empty, which SetAdd relies on.
    // elements.back() then has nothing to return, so benchmarks that use it need an argument of at
    // least 1.
    explicit Filled(int n) {
        aggregate = new (&design) Aggregate;
        for (int i = 0; i < n; ++i) {
            elements.push_back(new (&design) stp_person);
            aggregate->add(elements.back());
        }
    }
};

void SetAdd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Filled<SetOfstp_person> f(0);
        // Made while the timer is paused, so creating persons is not charged to add. All are
        // distinct, so every add brings a new element, and the set grows from empty within the
        // timed part.
        std::vector<stp_person*> people;
        for (int i = 0; i < n; ++i) people.push_back(new (&f.design) stp_person);
        state.ResumeTiming();
        for (stp_person* p : people) f.aggregate->add(p);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The floor of the sets: std::unordered_set of the same pointers.
struct StdFilled {
    // Only holds the persons, so that they are made just as in Filled; the set under test is the
    // standard one.
    VelkDesign design;
    std::unordered_set<stp_person*> set;
    std::vector<stp_person*> elements;
    explicit StdFilled(int n) {
        for (int i = 0; i < n; ++i) {
            elements.push_back(new (&design) stp_person);
            set.insert(elements.back());
        }
    }
};

void StdSetInsert(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        StdFilled f(0);
        // Filled by hand instead of by the constructor, which would insert them too. The set stays
        // empty until the timer runs, and without a reserve its rehashing counts, as the growth of
        // the aggregate does in SetAdd.
        for (int i = 0; i < n; ++i) f.elements.push_back(new (&f.design) stp_person);
        state.ResumeTiming();
        for (stp_person* p : f.elements) f.set.insert(p);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void StdSetFind(benchmark::State& state) {
    StdFilled f(static_cast<int>(state.range(0)));
    stp_person* last = f.elements.back();
    for (auto _ : state) benchmark::DoNotOptimize(f.set.find(last));
}

void StdSetCount(benchmark::State& state) {
    StdFilled f(static_cast<int>(state.range(0)));
    // Created after the fill and never inserted. The other persons are still alive, so its address
    // differs from all of theirs and count answers 0.
    stp_person* absent = new (&f.design) stp_person;
    for (auto _ : state) benchmark::DoNotOptimize(f.set.count(absent));
}

void ListAdd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        VelkDesign design;
        ListOfstp_cartesian_point* list = new (&design) ListOfstp_cartesian_point;
        // One point serves for all n adds: a list keeps duplicates, so it still ends with n
        // entries.
        stp_cartesian_point* p = new (&design) stp_cartesian_point;
        state.ResumeTiming();
        for (int i = 0; i < n; ++i) list->add(p);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void SetFindLast(benchmark::State& state) {
    Filled<SetOfstp_person> f(static_cast<int>(state.range(0)));
    // The last one added is what a search from the front would reach after n - 1 others, so a time
    // that grows in step with n would show a scan.
    stp_person* last = f.elements.back();
    for (auto _ : state) benchmark::DoNotOptimize(f.aggregate->find(last));
}

void SetContainsAbsent(benchmark::State& state) {
    Filled<SetOfstp_person> f(static_cast<int>(state.range(0)));
    stp_person* absent = new (&f.design) stp_person;
    for (auto _ : state) benchmark::DoNotOptimize(f.aggregate->contains(absent));
}

// Lists are scanned: ns_per_element is the cost of each element passed.
void perElement(benchmark::State& state, int n) {
    // The rate divides by the measured seconds and the inversion turns the result over, giving
    // seconds * 1e9 / (iterations * n). With 1000 iterations over 1000 elements in 0.001 s: 1e6 *
    // 1e-9 = 0.001, over 0.001 s is 1, inverted 1 ns. Call it after the loop, when iterations() is
    // final.
    state.counters["ns_per_element"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ListContainsAbsent(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    VelkDesign design;
    ListOfstp_cartesian_point* list = new (&design) ListOfstp_cartesian_point;
    // Distinct points, none of them the one searched for, so each search passes all n entries.
    for (int i = 0; i < n; ++i) list->add(new (&design) stp_cartesian_point);
    stp_cartesian_point* absent = new (&design) stp_cartesian_point;
    for (auto _ : state) benchmark::DoNotOptimize(list->contains(absent));
    perElement(state, n);
}

void RealListContainsAbsent(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    VelkDesign design;
    // Takes the storage from velk_new and then constructs in it with the global placement new, the
    // same two steps that the create functions of generated aggregates make.
    ListOfDouble* list = ::new (velk_new(sizeof(ListOfDouble), design.defaultSection(), 0,
                                         velktype_ListOfDouble)) ListOfDouble(0);
    // The values run from 0 to n - 1, so -1.0 is never found and the whole list is compared.
    for (int i = 0; i < n; ++i) list->add(i);
    for (auto _ : state) benchmark::DoNotOptimize(list->contains(-1.0));
    perElement(state, n);
}

// The floor of the lists: std::find over a vector of the same pointers.
void StdVectorFindAbsent(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    VelkDesign design;
    std::vector<stp_cartesian_point*> v;
    for (int i = 0; i < n; ++i) v.push_back(new (&design) stp_cartesian_point);
    stp_cartesian_point* absent = new (&design) stp_cartesian_point;
    for (auto _ : state) {
        // Without this the pointer would be known not to change, and one search could serve all
        // iterations.
        benchmark::DoNotOptimize(absent);
        benchmark::DoNotOptimize(std::find(v.begin(), v.end(), absent));
    }
    perElement(state, n);
}

void SetGet(benchmark::State& state) {
    Filled<SetOfstp_person> f(static_cast<int>(state.range(0)));
    // The size is read once, outside the timing. The arguments start at 10, so index 0 exists.
    unsigned i = 0, n = f.aggregate->size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.aggregate->get(i));
        // Wraps by comparison, which keeps a division out of the loop: with n = 10 the index goes
        // 0 to 9 and back to 0, always within the set.
        if (++i == n) i = 0;
    }
}

}  // namespace

BENCHMARK(CreatePoints)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(CreatePlainPoints)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(CreatePersons)->Arg(1000000)->Unit(benchmark::kMillisecond);
// Two runs, with one thread and with four; the iteration count is fixed because the memory written
// is not given back.
BENCHMARK(WriteLooseStrings)->Iterations(250000)->Threads(1)->Threads(4);
BENCHMARK(ReadPlainStruct);
// The object pointer goes through DoNotOptimize so the read is not hoisted.
BENCHMARK_CAPTURE(ReadTyped, Real, [c = objects().circle]() mutable {
    // The lambda is mutable so that c can be passed as a variable that may change, which forces a
    // fresh load on each call.
    benchmark::DoNotOptimize(c);
    return c->radius();
})->Name("ReadReal");
BENCHMARK_CAPTURE(ReadTyped, String, [c = objects().circle]() mutable {
    benchmark::DoNotOptimize(c);
    return c->name();
})->Name("ReadString");
BENCHMARK_CAPTURE(ReadTyped, Reference, [l = objects().line]() mutable {
    benchmark::DoNotOptimize(l);
    return l->pnt();
})->Name("ReadReference");
BENCHMARK(ReadUnresolvedReference);
BENCHMARK_CAPTURE(ReadTyped, Aggregate, [p = objects().polyline]() mutable {
    benchmark::DoNotOptimize(p);
    return p->points();
})->Name("ReadAggregate");
BENCHMARK(ReadGeneric);
BENCHMARK(ReadGenericInherited);
BENCHMARK(ReadTwoVirtualCalls);
BENCHMARK(SetAdd)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(StdSetInsert)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(ListAdd)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(SetFindLast)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(StdSetFind)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(SetContainsAbsent)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(StdSetCount)->Arg(10)->Arg(1000)->Arg(100000);
// Lists start at 1000 elements, so that the scan outweighs the fixed cost of the call in
// ns_per_element.
BENCHMARK(ListContainsAbsent)->Arg(1000)->Arg(100000);
BENCHMARK(RealListContainsAbsent)->Arg(1000)->Arg(100000);
BENCHMARK(StdVectorFindAbsent)->Arg(1000)->Arg(100000);
BENCHMARK(SetGet)->Arg(10)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
