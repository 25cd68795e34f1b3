// Threads, each with designs and objects outside designs of its own, at the
// same time: every thread gets what it would get alone. Designs and objects
// outside designs handed to another thread keep working there and go there,
// after the thread that made them has ended. Types are first used by
// several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif
#include <string>
#include <thread>
#include <vector>

#include "ap201.h"
#include "sanitizers.h"
#include "read_by_name.h"
#include "trace.h"

namespace {

const int threadCount = 6;
const std::chrono::milliseconds runFor(2500);

// Lets threads start together.
class Gate {
public:
    explicit Gate(int count) : waiting_(count) {}
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        if (--waiting_ == 0) {
            open_.notify_all();
            return;
        }
        open_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable open_;
    int waiting_;
};

std::string text(const char* what, int thread, int i) {
    char b[64];
    std::snprintf(b, sizeof b, "%s-%d-%d", what, thread, i);
    return b;
}

// Fills a design the way one thread alone would, and counts every value
// that reads back other than written. `round` varies the values.
struct Work {
    int thread;
    int round;
    std::vector<stp_person*> persons;
    std::vector<stp_cartesian_point*> points;
    std::vector<stp_polyline*> lines;
    SetOfstp_person* set = 0;
    SetOfInteger* numbers = 0;

    void fill(VelkDesign& design, int count) {
        set = new (&design) SetOfstp_person;
        numbers = ::new (velk_new(sizeof(SetOfInteger), design.defaultSection(), 0, velktype_SetOfInteger))
            SetOfInteger(0);
        for (int i = 0; i < count; ++i) {
            std::string id = text("id", thread, round + i);
            stp_person* p = new (&design) stp_person(id.c_str(), "Last", 0, 0, 0, 0);
            p->first_name(text("first", thread, i).c_str());
            p->middle_names()->add("m")->add(text("middle", thread, i).c_str());
            persons.push_back(p);
            set->add(p);
            numbers->add(thread * 100000 + i);
            stp_cartesian_point* c = new (&design) stp_cartesian_point(id.c_str(), 0);
            c->coordinates()->add(i)->add(thread)->add(round);
            points.push_back(c);
            // Another type with the same inherited attribute: threads read
            // it by name on both, in turn.
            stp_polyline* l = new (&design) stp_polyline(text("line", thread, i).c_str(), 0);
            l->points()->add(c)->add(c);
            lines.push_back(l);
        }
        set->add(persons.front());  // already there: not added
    }

    // Wrong values found in the design's objects.
    int check(VelkDesign& design) {
        int wrong = 0;
        int count = static_cast<int>(persons.size());
        if (set->size() != persons.size() || numbers->size() != persons.size()) ++wrong;
        for (int i = 0; i < count; ++i) {
            std::string id = text("id", thread, round + i);
            stp_person* p = persons[i];
            VelkObject* o = p;
            if (o->design_section() != design.defaultSection()) ++wrong;
            if (std::strcmp(p->id(), id.c_str()) != 0) ++wrong;
            const char* byName = readString(o, "id");
            if (!byName || std::strcmp(byName, id.c_str()) != 0) ++wrong;
            byName = readString(o, "first_name");
            if (!byName || text("first", thread, i) != byName) ++wrong;
            if (p->middle_names()->size() != 2 || text("middle", thread, i) != p->middle_names()->get(1))
                ++wrong;
            if (set->find(p) != static_cast<unsigned>(i) || !set->contains(p)) ++wrong;
            if (numbers->find(thread * 100000 + i) != static_cast<unsigned>(i)) ++wrong;
            stp_cartesian_point* c = points[i];
            VelkObject* co = c;
            byName = readString(co, "name");  // inherited
            if (!byName || std::strcmp(byName, id.c_str()) != 0) ++wrong;
            byName = readString(lines[i], "name");
            if (!byName || text("line", thread, i) != byName) ++wrong;
            if (lines[i]->points()->size() != 2 || lines[i]->points()->get(1) != c) ++wrong;
            ListOfDouble* xyz = c->coordinates();
            if (xyz->size() != 3 || xyz->get(0) != i || xyz->get(1) != thread || xyz->get(2) != round)
                ++wrong;
        }
        if (numbers->contains(-1) || set->contains(0)) ++wrong;
        // Removing from an indexed set, then finding what moved.
        set->removeValue(persons[0]);
        if (set->size() + 1 != persons.size() || (count > 1 && set->find(persons[1]) != 0)) ++wrong;
        return wrong;
    }
};

// An object outside designs, its strings and lists in the runtime's pool.
int checkLoose(stp_person& p, int thread, int i) {
    int wrong = 0;
    if (p.design_section() != nullptr) ++wrong;
    if (text("loose", thread, i) != p.id()) ++wrong;
    if (p.middle_names()->size() != 1 || text("lm", thread, i) != p.middle_names()->get(0)) ++wrong;
    if (readString(&p, "id") == nullptr || text("loose", thread, i) != readString(&p, "id")) ++wrong;
    return wrong;
}

void fillLoose(stp_person& p, int thread, int i) {
    p.id(text("loose", thread, i).c_str());
    p.middle_names()->add(text("lm", thread, i).c_str());
}

TEST(Threads, EachThreadWithItsOwnDesignsGetsWhatItWouldAlone) {
    std::vector<int> wrong(threadCount, 0), rounds(threadCount, 0);
    Gate gate(threadCount);
    auto run = [&](int t) {
        gate.pass();
        auto end = std::chrono::steady_clock::now() + runFor;
        for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
            VelkDesign design;
            Work w{t, round};
            w.fill(design, 40 + round % 50);
            stp_person onStack;
            fillLoose(onStack, t, round);
            stp_person* onHeap = new stp_person;
            fillLoose(*onHeap, t, round + 1);
            wrong[t] += w.check(design) + checkLoose(onStack, t, round) + checkLoose(*onHeap, t, round + 1);
            delete onHeap;
            rounds[t] = round + 1;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) threads.emplace_back(run, t);
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_GT(rounds[t], 0) << "thread " << t;
    }
}

// Threads reading one inherited attribute by name on the objects of two
// classes that hold its field at different distances from their VelkObject
// part, in turn: each read answers the field of the object's own class.
TEST(Threads, ReadsByNameOfAnAttributeThatTwoClassesHoldApartAnswerEachItsOwn) {
#if defined(VELK_TEST_TSAN)
    const int reads = 300000;  // per thread
#else
    const int reads = 1000000;
#endif
    typedef stp_draughting_annotation_occurrence_and_leader_directed_callout Complex;
    // The distance of the field of draughting_callout.contents in an object.
    auto distance = [](VelkObject* o) {
        VelkDataPtr d = o->slotAddress(o->getAttribute("contents"), 0);
        return static_cast<char*>(d.ptr) - reinterpret_cast<char*>(o);
    };
    {
        VelkDesign design;
        stp_leader_directed_callout* plain = new (&design) stp_leader_directed_callout;
        Complex* complex = new (&design) Complex;
        ASSERT_NE(distance(plain), distance(complex)) << "the two classes must hold the field apart";
    }
    std::vector<int> wrong(threadCount, 0);
    Gate gate(threadCount);
    auto run = [&](int t) {
        VelkDesign design;
        const int kinds = 4;
        VelkObject* objects[2 * kinds];
        SetOfstp_draughting_callout_element* sets[2 * kinds];
        for (int k = 0; k < 2 * kinds; ++k) {
            sets[k] = new (&design) SetOfstp_draughting_callout_element;
            std::string name = text("callout", t, k);
            if (k % 2)
                objects[k] = new (&design) Complex(name.c_str(), 0, 0, sets[k]);
            else
                objects[k] = new (&design) stp_leader_directed_callout(name.c_str(), sets[k]);
        }
        gate.pass();
        for (int i = 0; i < reads; ++i) {
            int k = i % (2 * kinds);
            VelkObject* o = objects[k];
            VelkDataPtr d = o->slotAddress(o->getAttribute("contents"), 0);
            if (!d.ptr || *static_cast<SetOfstp_draughting_callout_element**>(d.ptr) != sets[k]) ++wrong[t];
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) threads.emplace_back(run, t);
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// A design and an object outside designs made in one thread, used and
// destroyed in another once the first has ended, while other threads run.
TEST(Threads, DesignsAndLooseObjectsHandedOverWorkWhereTheyGo) {
    const int pairs = 4;
    std::vector<int> wrong(pairs, 0);
    std::atomic<bool> stop(false);
    auto handOver = [&](int t) {
        for (int round = 0; !stop; ++round) {
            VelkDesign* design = 0;
            stp_person* loose = 0;
            Work w{t, round};
            std::thread maker([&] {
                design = new VelkDesign;
                w.fill(*design, 30);
                loose = new stp_person;
                fillLoose(*loose, t, round);
            });
            maker.join();  // the maker has ended; its objects live on
            std::thread receiver([&] {
                wrong[t] += w.check(*design) + checkLoose(*loose, t, round);
                // More objects and strings, made here.
                Work more{t + 100, round};
                more.fill(*design, 20);
                wrong[t] += more.check(*design);
                loose->first_name("here");
                if (std::strcmp(loose->first_name(), "here") != 0) ++wrong[t];
                delete loose;
                delete design;
            });
            receiver.join();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < pairs; ++t) threads.emplace_back(handOver, t);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < pairs; ++t) EXPECT_EQ(wrong[t], 0) << "pair " << t;
}

// What the runtime does for a thread-local destructor of an object made
// before the thread first used the runtime (so that it runs after the
// destructors of what that use made): reads by name, objects outside
// designs and a design, tracing; all as in any thread. Counted for the test, which runs
// after the threads have ended. The object holds nothing: under mingw its
// storage is gone by the time its destructor runs.
std::atomic<int> lateRuns(0), lateWrong(0);

struct LateUse {
    void arm() {}
    ~LateUse() {
        const int thread = lateRuns++;
        int wrong = 0;
        {
            Trace trace;  // this thread's events, as they are now
            stp_person loose;
            fillLoose(loose, thread, 7);
            wrong += checkLoose(loose, thread, 7);
            VelkDesign design;
            Work w{thread, 7};
            w.fill(design, 20);
            wrong += w.check(design);
            // The trace saw the design's allocations: a person, a point and a line each time.
            if (trace.of(VelkEvent::Allocate).size() < 3 * 20) ++wrong;
        }
        lateWrong += wrong;
    }
};
thread_local LateUse lateUse;

TEST(Threads, TheRuntimeServesThreadLocalDestructorsOfObjectsMadeBeforeItsFirstUse) {
    const int threads = 4;
    lateRuns = 0;
    lateWrong = 0;
    std::vector<int> wrong(threads, 0);
    auto run = [&](int t) {
        lateUse.arm();  // made before this thread's first use of the runtime
        for (int round = 0; round < 3; ++round) {
            VelkDesign design;
            Work w{t, round};
            w.fill(design, 30);
            stp_person loose;
            fillLoose(loose, t, round);
            wrong[t] += w.check(design) + checkLoose(loose, t, round);
        }
    };
    const size_t states = velk_thread_states();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(run, t);
    for (std::thread& t : running) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(lateRuns, threads);
    EXPECT_EQ(lateWrong, 0);
    // What each thread kept for itself went when it ended, also after its
    // late destructor used the runtime.
    EXPECT_EQ(velk_thread_states(), states);
}

// The library's records whose types no one used yet; `count`: how many
// records it has.
std::vector<VelkType*> unusedRecords(unsigned& count) {
    VelkType* records[2048];
    count = velk_module_types(&velktype_stp_person, records, 2048);
    std::vector<VelkType*> fresh;
    for (unsigned i = 0; i < count && i < 2048; ++i)
        if (!records[i]->isLoaded()) fresh.push_back(records[i]);
    return fresh;
}

// Every type of the library first used by all threads at once: each
// type-init runs once, in one of them, and every thread finds the record
// whole.
TEST(Threads, TypesFirstUsedInSeveralThreadsAtOnceAreInitialisedOnce) {
    unsigned n = 0;
    std::vector<VelkType*> fresh = unusedRecords(n);
    ASSERT_GT(n, 300u);
    ASSERT_LE(n, 2048u);
    // Run alone (as the suite runs each test), nearly all are still unused.
    if (fresh.size() < 100) GTEST_SKIP() << "types used by earlier tests in this process";
    std::vector<std::map<VelkType*, int>> inits(threadCount);
    std::vector<int> wrong(threadCount, 0);
    Gate gate(threadCount);
    auto run = [&](int t) {
        Trace trace;  // this thread's events
        gate.pass();
        // In turn from the front, from the back, from the middle.
        size_t count = fresh.size();
        for (size_t k = 0; k < count; ++k) {
            size_t i = t % 3 == 0 ? k : t % 3 == 1 ? count - 1 - k : (k + count / 2) % count;
            VelkType* type = fresh[i];
            type->force_load();
            if (!type->isLoaded()) ++wrong[t];
            if (type->family() == VelkType::Entity && type->attributeCount())
                if (type->findAttribute(type->attribute(0)->name()) != type->attribute(0)) ++wrong[t];
        }
        for (const VelkEvent& e : trace.of(VelkEvent::TypeInit)) ++inits[t][e.type];
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) threads.emplace_back(run, t);
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    size_t mismatched = 0;
    for (VelkType* type : fresh) {
        int runs = 0;
        for (int t = 0; t < threadCount; ++t) runs += inits[t].count(type) ? inits[t][type] : 0;
        EXPECT_EQ(runs, 1) << type->typeName();
        // What one type-init declares, seen on a record of its own.
        VelkScratchTypePtr scratch(type->descriptor());
        scratch->force_load();
        if (scratch->declarationCount() != type->declarationCount() ||
            scratch->attributeCount() != type->attributeCount())
            ++mismatched;
    }
    EXPECT_EQ(mismatched, 0u);
}

// A thread that inspects every record of the library by index (velk_type_at,
// each record's last attribute and last declaration) and by its inline
// reads (loaded, schema, family, complex) while another uses the types for
// the first time, one after another: each read answers nothing of a
// type-init that has not run, and everything of one that has, never part
// of a list; a record read as loaded lists everything.
TEST(Threads, RecordsReadByIndexWhileTheirTypesAreFirstUsedListNothingOrEverything) {
    unsigned n = 0;
    std::vector<VelkType*> fresh = unusedRecords(n);
    ASSERT_GT(n, 300u);
    ASSERT_LE(n, 2048u);
    if (fresh.size() < 100) GTEST_SKIP() << "types used by earlier tests in this process";
    // What one read of a record's lists answers (a copy of its last
    // declaration). Each list answers on its own: a read of both may
    // straddle the end of the type-init.
    struct Read {
        char loaded;
        unsigned attributes, declarations;
        const char* lastAttribute;
        VelkType::Declaration lastDeclaration;
        bool attributesAs(const Read& o) const {
            return attributes == o.attributes && lastAttribute == o.lastAttribute;
        }
        bool declarationsAs(const Read& o) const {
            return declarations == o.declarations &&
                   std::memcmp(&lastDeclaration, &o.lastDeclaration, sizeof lastDeclaration) == 0;
        }
        bool operator!=(const Read& o) const { return loaded != o.loaded || !attributesAs(o) || !declarationsAs(o); }
    };
    auto read = [](VelkType* t) {
        Read r;
        std::memset(&r, 0, sizeof r);
        // Read first: once it answers 1, the lists read after it are whole.
        r.loaded = t->isLoaded();
        // Read beside the type-init too; what they answer depends on how far
        // it got.
        volatile bool fields = t->schemaName() != nullptr || t->family() != VelkType::Builtin || t->isComplex();
        (void)fields;
        r.attributes = t->attributeCount();
        r.declarations = t->declarationCount();
        if (r.attributes) r.lastAttribute = t->attribute(r.attributes - 1)->name();
        if (r.declarations) r.lastDeclaration = t->declaration(r.declarations - 1);
        return r;
    };
    // Each record's answers in each inspecting thread, each kept once it
    // differs from the one before. They inspect in turn from the front, from
    // the back, from the middle.
    const int inspectors = 3;
    std::vector<std::vector<std::vector<Read>>> seen(inspectors, std::vector<std::vector<Read>>(fresh.size()));
    std::atomic<bool> loaded(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < inspectors; ++t)
        threads.emplace_back([&, t] {
            size_t count = fresh.size();
            for (bool last = false; !last;) {
                last = loaded;
                for (size_t k = 0; k < count; ++k) {
                    size_t i = t == 0 ? k : t == 1 ? count - 1 - k : (k + count / 2) % count;
                    Read r = read(fresh[i]);
                    std::vector<Read>& s = seen[t][i];
                    if ((s.empty() || s.back() != r) && s.size() < 16) s.push_back(r);
                }
            }
        });
    for (VelkType* t : fresh) t->force_load();
    loaded = true;
    for (std::thread& t : threads) t.join();
    size_t wrong = 0;
    for (size_t i = 0; i < fresh.size(); ++i) {
        Read whole = read(fresh[i]);
        ASSERT_GT(whole.declarations, 0u) << fresh[i]->typeName();
        for (int t = 0; t < inspectors; ++t) {
            if (seen[t][i].back() != whole) ++wrong;
            for (const Read& r : seen[t][i]) {
                bool part = ((r.attributes || r.loaded) && !r.attributesAs(whole)) ||
                            ((r.declarations || r.loaded) && !r.declarationsAs(whole));
                if (part && wrong++ < 5)
                    ADD_FAILURE() << fresh[i]->typeName() << ": " << r.attributes << " attributes and "
                                  << r.declarations << " declarations read, of " << whole.attributes
                                  << " and " << whole.declarations << (r.loaded ? ", read as loaded" : "");
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// Objects outside designs read their aggregate attributes in several
// threads while the aggregate types are first used, by them and by another
// thread: every reader gets an aggregate.
TEST(Threads, LooseObjectsGetAggregatesWhileTheirTypesAreFirstUsed) {
    VelkTypePtr* types[] = {&velktype_ListOfstp_cartesian_point, &velktype_SetOfstp_person,
                            &velktype_ListOfstp_composite_curve_segment, &velktype_SetOfstp_curve};
    for (VelkTypePtr* t : types)
        if ((*t)->isLoaded()) GTEST_SKIP() << "types used by earlier tests in this process";
    const int readers = 8;
    std::vector<int> wrong(readers, 0);
    Gate gate(readers + 1);
    // Wrong answers of one reader: on the stack or on the heap, by turns.
    auto readOne = [](int which) -> int {
        switch (which) {
            case 0: {
                stp_polyline line;
                stp_cartesian_point point;
                ListOfstp_cartesian_point* points = line.points();
                if (!points) return 1;
                points->add(&point);
                return points->get(0) != &point || points->design_section() != nullptr;
            }
            case 1: {
                stp_personal_address* address = new stp_personal_address;
                stp_person person;
                SetOfstp_person* people = address->people();
                int n = !people || people->add(&person)->add(&person)->size() != 1;
                delete address;
                return n;
            }
            case 2: {
                stp_composite_curve curve;
                ListOfstp_composite_curve_segment* segments = curve.segments();
                return !segments || segments->size() != 0 || curve.segments() != segments;
            }
            default: {
                stp_annotation_fill_area* area = new stp_annotation_fill_area;
                stp_curve curve;
                SetOfstp_curve* boundaries = area->boundaries();
                int n = !boundaries || boundaries->add(&curve)->find(&curve) != 0;
                delete area;
                return n;
            }
        }
    };
    auto read = [&](int t) {
        gate.pass();
        for (int k = 0; k < 4; ++k) wrong[t] += readOne((t + k) % 4);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) threads.emplace_back(read, t);
    gate.pass();
    for (VelkTypePtr* t : types) (*t)->force_load();
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < readers; ++t) EXPECT_EQ(wrong[t], 0) << "reader " << t;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(readOne(k), 0) << "once the types are used";
}

// Scratch records of every type of the library are loaded in one thread
// while others read by name and use aggregates: the library's records stay
// as they were, and nothing the others read changes under them.
TEST(Threads, ScratchLoadsChangeNothingOtherThreadsRead) {
    VelkType* records[2048];
    unsigned n = velk_module_types(&velktype_stp_person, records, 2048);
    ASSERT_GT(n, 300u);
    ASSERT_LE(n, 2048u);
    std::vector<unsigned> declarations, attributes;
    for (unsigned i = 0; i < n; ++i) {
        records[i]->force_load();
        declarations.push_back(records[i]->declarationCount());
        attributes.push_back(records[i]->attributeCount());
    }
    std::atomic<bool> done(false);
    std::vector<int> wrong(threadCount, 0), rounds(threadCount, 0);
    VelkAttribute* element = velktype_SetOfstp_person->attribute(0);
    auto read = [&](int t) {
        for (int round = 0; !done || round == 0; ++round) {
            VelkDesign design;
            Work w{t, round};
            w.fill(design, 20);
            wrong[t] += w.set->getAttribute(static_cast<const char*>(0)) != element;
            wrong[t] += w.check(design);
            rounds[t] = round + 1;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) threads.emplace_back(read, t);
    int scratchLoads = 0, scratchWrong = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < end || scratchLoads < int(n)) {
        VelkType* type = records[scratchLoads++ % n];
        VelkScratchTypePtr scratch(type->descriptor());
        scratch->force_load();
        scratchWrong += scratch->declarationCount() != type->declarationCount();
    }
    done = true;
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_GT(rounds[t], 0) << "thread " << t;
    }
    EXPECT_EQ(scratchWrong, 0);
    unsigned changed = 0;
    for (unsigned i = 0; i < n; ++i)
        changed += records[i]->declarationCount() != declarations[i] || records[i]->attributeCount() != attributes[i];
    EXPECT_EQ(changed, 0u);
}

// A hand-written type-init that declares, reads its own record by name (so
// that a lookup is built while it runs) and throws.
struct RunStopped {};
void declaresReadsAndThrows(VelkTypePtr& self) {
    self->schema("stops_part_way").variable(velktype_int, "count", reinterpret_cast<void*>(8));
    if (!self->findAttribute("count")) std::abort();
    throw RunStopped();
}

#if defined(__GLIBC__) && !defined(VELK_TEST_ASAN) && !defined(VELK_TEST_TSAN)
size_t heapInUse() { return mallinfo2().uordblks; }
#else
size_t heapInUse() { return 0; }  // the sanitizers' heaps are their own
#endif

TEST(Threads, ReadsByNameAnswerAsBeforeWhileATypeInitElsewhereStopsAgainAndAgain) {
    VelkTypePtr* stopping = new VelkTypePtr("test_stops_part_way", 16, nullptr, nullptr,
                                            declaresReadsAndThrows, nullptr);
    const int readers = 8;
    velktype_stp_person->force_load();
    velktype_stp_address->force_load();
    std::atomic<bool> done(false);
    std::atomic<int> started(0);
    std::vector<long> nulls(readers, 0), reads(readers, 0);
    auto read = [&](int t) {
        VelkDesign design;
        stp_person* person = new (&design) stp_person;
        stp_address* address = new (&design) stp_address;
        person->id("p");
        address->town("t");
        VelkObject* objects[2] = {person, address};
        const char* names[2][2] = {{"id", "last_name"}, {"town", "country"}};
        VelkType* types[2] = {velktype_stp_person.record(), velktype_stp_address.record()};
        ++started;
        for (long i = 0; !done || i < 1000; ++i) {
            int k = i & 1;
            const char* name = names[k][(i >> 1) & 1];
            nulls[t] += objects[k]->getAttribute(name) == 0;
            nulls[t] += types[k]->findAttribute(name) == 0;
            reads[t] += 2;
        }
        nulls[t] += std::strcmp(readString(person, "id"), "p") != 0;
        nulls[t] += std::strcmp(readString(address, "town"), "t") != 0;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) threads.emplace_back(read, t);
    while (started < readers) std::this_thread::yield();
    const int rounds = 10000;
    size_t heapAfterFirst = 0;
    int stops = 0;
    for (int round = 0; round < rounds; ++round) {
        try {
            (*stopping)->force_load();
        } catch (const RunStopped&) {
            ++stops;
        }
        if (round == rounds / 10) heapAfterFirst = heapInUse();
    }
    const size_t heapAfterAll = heapInUse();
    done = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(stops, rounds);
    EXPECT_FALSE((*stopping)->isLoaded());
    EXPECT_EQ((*stopping)->attributeCount(), 0u);
    for (int t = 0; t < readers; ++t) {
        EXPECT_EQ(nulls[t], 0) << "thread " << t << " of " << reads[t] << " reads";
        EXPECT_GT(reads[t], 0) << "thread " << t;
    }
    EXPECT_LE(heapAfterAll, heapAfterFirst + 4096) << "the heap grows with the stopped runs";
}

// An outer type-init (in this thread) catches the stop of a nested one, then
// waits, holding the type lock as a type-init does, until a reader in
// another thread has read loaded types by name: the stop left nothing that
// sends the reader's reads to the type lock to build their lookups again.
const long readsWanted = 1000;
struct CaughtStop {
    VelkTypePtr* nested;
    std::mutex m;
    std::condition_variable changed;
    bool caught = false;
    bool read = false;          // the reader has done its reads
    std::atomic<long> reads{0};  // of them, so far
    bool waitedInVain = false;   // the outer type-init stopped waiting for them
    long readsThen = 0;          // what the reader had done by then
};
CaughtStop* caughtStop = nullptr;

void declaresAndStops(VelkTypePtr& self) {
    self->schema("stops_inside").variable(velktype_int, "count", reinterpret_cast<void*>(8));
    throw RunStopped();
}
void catchesTheStopAndWaitsForTheReader(VelkTypePtr& self) {
    self->schema("waits_for_the_reader");
    try {
        (*caughtStop->nested)->force_load();
    } catch (const RunStopped&) {
    }
    std::unique_lock<std::mutex> lock(caughtStop->m);
    caughtStop->caught = true;
    caughtStop->changed.notify_all();
    // The deadline only ends a wait for a reader that does not read.
    caughtStop->waitedInVain =
        !caughtStop->changed.wait_for(lock, std::chrono::seconds(30), [] { return caughtStop->read; });
    caughtStop->readsThen = caughtStop->reads;
}

TEST(Threads, ReadsByNameElsewhereGoOnWhileATypeInitThatCaughtANestedStopRuns) {
    CaughtStop state;
    caughtStop = &state;
    state.nested = new VelkTypePtr("test_stops_inside", 16, nullptr, nullptr, declaresAndStops, nullptr);
    VelkTypePtr* outer =
        new VelkTypePtr("test_catches_and_waits", 16, nullptr, nullptr, catchesTheStopAndWaitsForTheReader, nullptr);
    VelkType* types[2] = {velktype_stp_person.record(), velktype_stp_address.record()};
    const char* names[2] = {"last_name", "town"};
    for (int k = 0; k < 2; ++k) ASSERT_NE(types[k]->findAttribute(names[k]), nullptr);
    long wrong = 0;
    std::promise<void> ready;
    std::thread reader([&] {
        VelkDesign design;
        VelkObject* objects[2] = {new (&design) stp_person, new (&design) stp_address};
        VelkAttribute* expected[2];
        for (int k = 0; k < 2; ++k) {
            expected[k] = types[k]->findAttribute(names[k]);
            wrong += objects[k]->getAttribute(names[k]) != expected[k];
        }
        ready.set_value();
        {
            std::unique_lock<std::mutex> lock(state.m);
            state.changed.wait(lock, [&] { return state.caught; });
        }
        for (long i = 0; i < readsWanted; ++i) {
            int k = i & 1;
            wrong += i & 2 ? objects[k]->getAttribute(names[k]) != expected[k]
                           : types[k]->findAttribute(names[k]) != expected[k];
            ++state.reads;
        }
        std::lock_guard<std::mutex> lock(state.m);
        state.read = true;
        state.changed.notify_all();
    });
    ready.get_future().wait();
    (*outer)->force_load();
    reader.join();
    EXPECT_TRUE(state.caught);
    EXPECT_FALSE(state.waitedInVain) << "the reader did " << state.readsThen << " of " << readsWanted
                                     << " reads while the outer type-init waited for them";
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE((*outer)->isLoaded());
    EXPECT_FALSE((*state.nested)->isLoaded());
    EXPECT_EQ((*state.nested)->attributeCount(), 0u);
    caughtStop = nullptr;
}

}  // namespace
