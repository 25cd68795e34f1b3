// Random programs of type-inits, each from a fixed seed: about ten hand-made
// types whose type-inits declare attributes on their own record and on
// others, declare supertypes, read records and objects of their classes by
// name, load other types nested inside, stop at their first run and make
// scratch records, in an order that the seed gives; then reads from the top
// level and, once, from another thread. Every read is checked against a
// plain search of the records as they stand right after it. In some
// programs another thread also reads, before each step of the top level,
// every type it may read without a type-init, by name and their lists by
// index, and, in type-inits, waits for nothing while it reads those again:
// it answers as before the run.
//
// A failure names its seed and the read that answered wrong (the record or
// the object's class, the name, what the model expected and what came),
// with the shape of what went before it. To run programs alone, and to see
// what one does step by step:
//   VELK_RANDOM_PROGRAM_SEED=<seed>[-<last seed>] [VELK_RANDOM_PROGRAM_TRACE=1] \
//     runtime_test --gtest_filter='RandomPrograms.*'
// VELK_RANDOM_PROGRAMS=<count> runs the seeds 1..count instead of the
// suite's count; VELK_RANDOM_PROGRAM_SUMMARY=1 prints a line for each
// program that read wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velk/velk.h"

#include "hand_made_types.h"
#include "reader_thread.h"
#include "sanitizers.h"

#if defined(VELK_TEST_ASAN) || defined(VELK_TEST_TSAN)
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));
#endif

namespace {

// Programs in the suite, of the first family; the second runs a quarter as
// many. A program takes about 2 ms in the plain debug build, 11 ms under
// the address sanitizer and 26 ms under the thread sanitizer, more than
// half of it the other thread's reads (in half the programs; its reads by
// index add about a fifth to the plain build's time); each
// makes ten descriptors that are never destroyed (as a library's), about
// 20 KB. Where a build of a record's lookups ran a type-init that read an
// object of the record's class, or that declared on a record the build had
// searched already, reads answered wrong in about one program in two
// hundred of each kind (the first at seeds 83 and 285; the sanitizers
// report the freed lookups' read at seed 20): the counts find each several
// times.
#if defined(VELK_TEST_TSAN)
const unsigned suitePrograms = 600;
#elif defined(VELK_TEST_ASAN)
const unsigned suitePrograms = 1200;
#else
const unsigned suitePrograms = 2000;
#endif

const int typeCount = 10;

// The names declared and read. The same text at other addresses is read too
// (a fresh buffer each time); the two long ones share the head that a
// lookup compares first.
const char* const names[] = {"a", "b", "id", "name", "value", "w", "xy",
                             "an_attribute_name_longer_than_a_head",
                             "an_attribute_name_longer_than_a_head_too", "z"};
const int nameCount = sizeof names / sizeof names[0];

// One step of a type-init or of the top level.
struct Action {
    enum Kind {
        Declare,     // an attribute named `name` on `on`
        Supertype,   // `on`->virtual_super(type `type`)
        ReadRecord,  // `on`->findAttribute(name)
        ReadObject,  // ObjectOf<on>().getAttribute(name)
        Load,        // type `on`'s first use, a stop caught around it
        Scratch,     // a scratch record of type `on`, loaded, read by `count` names from `name` on, let go
        Stop,        // the type-init throws, at its first run only
        Scrub,       // heap blocks taken, zeroed and given back
        Beside       // another thread reads what it read before the run (Runner::readBeside)
    } kind;
    int on;      // a type; -1: the record the type-init runs on
    int type;    // Supertype
    int name;    // index in names
    bool fresh;  // the name read from a fresh buffer rather than names[]
    int count;   // Scratch
};

// What a program's types and its top level do, all from the seed.
struct Program {
    unsigned seed;
    // Each supertype is loaded before it is declared, and not declared
    // where it is not loaded then: no build of lookups runs a type-init.
    bool supersLoadedFirst;
    int rank[typeCount];  // a supertype ranks above the type it is declared on: no cycles
    std::vector<Action> inits[typeCount];
    std::vector<Action> top;
    size_t sweep;  // where the top level's reads of every name begin
    bool beside;   // another thread reads beside the program
};

// The generator's numbers: the same sequence from a seed everywhere.
struct Numbers {
    std::mt19937 engine;
    explicit Numbers(unsigned seed) : engine(seed) {}
    int below(int n) { return static_cast<int>(engine() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return below(100) < percent; }
};

// The generator's plan of a program: the supertypes each type is to get
// (each ranks above the type: no cycles), and each type's relatives, its
// planned supertypes and subtypes, which most steps aim at, so that
// programs often read and declare on the types whose lookups the reads
// build.
struct Plan {
    Numbers& r;
    Program& p;
    std::vector<int> supers[typeCount];
    std::vector<int> relatives[typeCount];

    Plan(Numbers& numbers, Program& program) : r(numbers), p(program) {
        for (int k = 0; k < typeCount; ++k) p.rank[k] = k;
        for (int k = typeCount - 1; k > 0; --k) std::swap(p.rank[k], p.rank[r.below(k + 1)]);
        for (int k = 0; k < typeCount; ++k)
            for (int i = r.below(4); i > 0; --i) {
                int j = supertypeFor(k);
                if (j < 0) break;
                supers[k].push_back(j);  // (twice at times: declared again)
                relatives[k].push_back(j);
                relatives[j].push_back(k);
            }
    }
    int supertypeFor(int k) {
        std::vector<int> above;
        for (int j = 0; j < typeCount; ++j)
            if (p.rank[j] > p.rank[k]) above.push_back(j);
        return above.empty() ? -1 : above[r.below(static_cast<int>(above.size()))];
    }
    // A type to aim a step of type `k`'s type-init (or of the top level,
    // -1) at.
    int target(int k) {
        if (k >= 0 && !relatives[k].empty() && r.chance(60))
            return relatives[k][r.below(static_cast<int>(relatives[k].size()))];
        return r.below(typeCount);
    }
    Action read(Action::Kind kind, int on) {
        Action a = {};
        a.kind = kind;
        a.on = on;
        a.name = r.below(nameCount);
        a.fresh = r.chance(35);
        return a;
    }
    Action load(int on) {
        Action a = {};
        a.kind = Action::Load;
        a.on = on;
        return a;
    }
    Action scratch(int on) {
        Action a = {};
        a.kind = Action::Scratch;
        a.on = on;
        a.name = r.below(nameCount);
        a.count = 1 + r.below(3);
        return a;
    }
    // Steps of type `k`'s type-init, or of the top level (-1).
    void steps(int k, std::vector<Action>& out) {
        if (k < 0) {
            // The top level: more first uses, which leave types loaded
            // and their supertypes not, for the reads after them.
            int roll = r.below(100);
            if (roll < 35)
                out.push_back(load(target(k)));
            else if (roll < 60)
                out.push_back(read(Action::ReadObject, target(k)));
            else if (roll < 80)
                out.push_back(read(Action::ReadRecord, target(k)));
            else if (roll < 95) {
                out.push_back(load(target(k)));
                out.push_back(read(r.chance(50) ? Action::ReadRecord : Action::ReadObject, out.back().on));
            } else
                out.push_back(scratch(target(k)));
            return;
        }
        int roll = r.below(100);
        Action a = {};
        if (k >= 0 && roll < 18) {
            a.kind = Action::Declare;
            a.on = -1;
            a.name = r.below(nameCount);
        } else if (k >= 0 && roll < 36) {
            a.kind = Action::Declare;
            a.on = target(k);
            a.name = r.below(nameCount);
        } else if (k >= 0 && roll < 40) {
            // A supertype declared on another record, as planned for it.
            int on = target(k);
            if (supers[on].empty()) return;
            a.kind = Action::Supertype;
            a.on = on;
            a.type = supers[on][r.below(static_cast<int>(supers[on].size()))];
        } else if (roll < 52) {
            // A read of a record, often with one of an object of its class
            // next.
            a = read(Action::ReadRecord, r.chance(20) ? -1 : target(k));
            out.push_back(a);
            if (a.on >= 0 && r.chance(40)) out.push_back(read(Action::ReadObject, a.on));
            return;
        } else if (roll < 72) {
            a = read(Action::ReadObject, target(k));
        } else if (roll < 90) {
            // A first use, often read by name next.
            a = load(target(k));
            out.push_back(a);
            if (r.chance(50)) out.push_back(read(r.chance(50) ? Action::ReadRecord : Action::ReadObject, a.on));
            return;
        } else if (roll < 96) {
            a = scratch(target(k));
        } else {
            a.kind = Action::Scrub;
        }
        out.push_back(a);
    }
};

Program makeProgram(unsigned seed, bool supersLoadedFirst) {
    Program p;
    p.seed = seed;
    p.supersLoadedFirst = supersLoadedFirst;
    Numbers r(seed * 2u + (supersLoadedFirst ? 1u : 0u));
    Plan plan(r, p);
    for (int k = 0; k < typeCount; ++k) {
        std::vector<Action>& init = p.inits[k];
        for (int i = 2 + r.below(9); i > 0; --i) plan.steps(k, init);
        // Its planned supertypes, declared at places of their own.
        for (int j : plan.supers[k]) {
            Action a = {};
            a.kind = Action::Supertype;
            a.on = -1;
            a.type = j;
            init.insert(init.begin() + r.below(static_cast<int>(init.size()) + 1), a);
        }
        // At times a check at the end: a read of an object of a relative's
        // class.
        if (r.chance(30)) init.push_back(plan.read(Action::ReadObject, plan.target(k)));
        if (r.chance(25)) {
            Action stop = {};
            stop.kind = Action::Stop;
            init.insert(init.begin() + r.below(static_cast<int>(init.size()) + 1), stop);
        }
    }
    // The top level: first uses and reads in turn, then every name read of
    // every type, record and object, in an order of its own.
    for (int i = 8 + r.below(16); i > 0; --i) plan.steps(-1, p.top);
    p.sweep = p.top.size();
    int order[typeCount];
    for (int k = 0; k < typeCount; ++k) order[k] = k;
    for (int k = typeCount - 1; k > 0; --k) std::swap(order[k], order[r.below(k + 1)]);
    for (int k : order) {
        bool objectFirst = r.chance(50);
        for (int n = 0; n < nameCount; ++n)
            for (int i = 0; i < 2; ++i) {
                Action a = plan.read((i == 0) == objectFirst ? Action::ReadObject : Action::ReadRecord, k);
                a.name = n;
                p.top.push_back(a);
            }
    }
    // In half the programs, reads in another thread in some type-inits:
    // from numbers of their own, so that the programs are otherwise the
    // same with them or without.
    Numbers b(seed * 2u + (supersLoadedFirst ? 1u : 0u) + 0x9E3779B9u);
    p.beside = b.chance(50);
    if (p.beside)
        for (int i = 1 + b.below(3); i > 0; --i) {
            std::vector<Action>& init = p.inits[b.below(typeCount)];
            Action a = {};
            a.kind = Action::Beside;
            init.insert(init.begin() + b.below(static_cast<int>(init.size()) + 1), a);
        }
    return p;
}

// The plain model: the attribute of that name that a search of the records
// as they stand finds. A record's own attributes in order of declaration,
// then each supertype that its VirtualSuper declarations name (other than
// VelkStructure) in turn, depth first; a record met again is not searched
// again; the first attribute of that name wins.
VelkAttribute* plainSearch(VelkType* t, const char* name, std::vector<VelkType*>& seen) {
    for (VelkType* s : seen)
        if (s == t) return nullptr;
    seen.push_back(t);
    for (unsigned i = 0; i < t->attributeCount(); ++i)
        if (std::strcmp(t->attribute(i)->name(), name) == 0) return t->attribute(i);
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const VelkType::Declaration& d = t->declaration(i);
        if (d.kind != VelkType::Declaration::VirtualSuper) continue;
        VelkType* super = d.type->record();
        if (!super || super == velktype_VelkStructure.record()) continue;
        if (VelkAttribute* a = plainSearch(super, name, seen)) return a;
    }
    return nullptr;
}
VelkAttribute* plainSearch(VelkType* t, const char* name) {
    std::vector<VelkType*> seen;
    return plainSearch(t, name, seen);
}

// A record's lists, read by index.
std::vector<VelkAttribute*> listedAttributes(VelkType* t) {
    std::vector<VelkAttribute*> l;
    for (unsigned i = 0; i < t->attributeCount(); ++i) l.push_back(t->attribute(i));
    return l;
}
std::vector<VelkType::Declaration> listedDeclarations(VelkType* t) {
    std::vector<VelkType::Declaration> l;
    for (unsigned i = 0; i < t->declarationCount(); ++i) l.push_back(t->declaration(i));
    return l;
}

// A type-init's stop.
struct Stop {};

template <int K>
VelkAttribute* readObjectOf(const char* name) {
    ObjectOf<K> object;
    return object.getAttribute(name);
}
typedef VelkAttribute* (*ObjectRead)(const char*);
const ObjectRead objectReads[typeCount] = {readObjectOf<0>, readObjectOf<1>, readObjectOf<2>, readObjectOf<3>,
                                           readObjectOf<4>, readObjectOf<5>, readObjectOf<6>, readObjectOf<7>,
                                           readObjectOf<8>, readObjectOf<9>};
template <int K>
void setClassType(VelkTypePtr* type) {
    ObjectOf<K>::type = type;
}
typedef void (*ClassTypeSetter)(VelkTypePtr*);
const ClassTypeSetter classTypeSetters[typeCount] = {
    setClassType<0>, setClassType<1>, setClassType<2>, setClassType<3>, setClassType<4>,
    setClassType<5>, setClassType<6>, setClassType<7>, setClassType<8>, setClassType<9>};

// Heap blocks of the sizes of a record's lookups taken, zeroed and given
// back, one at a time: the heap hands out the block of a size freed last
// first, so that a read from lookups freed just before finds zeros, and so
// nothing, in the plain builds too (the sanitizers report such a read, the
// address sanitizer keeps freed blocks from their next use).
void scrubHeap() {
#if !defined(VELK_TEST_ASAN) && !defined(VELK_TEST_TSAN)
    for (size_t size = 16; size <= 2048; size += 16) {
        void* block = ::operator new(size);
        std::memset(block, 0, size);
        ::operator delete(block);
    }
#endif
}

// What a read answered and what the model says.
struct WrongRead {
    std::string where;  // the step
    std::string what;   // expected vs got
    std::string shape;  // what went before it, of what wrong reads were seen to follow
};

struct Runner;
Runner* running;  // the program being run, for its type-inits

// The step being run, for reports of the address sanitizer and the watchdog.
std::atomic<unsigned> currentSeed(0);
std::atomic<unsigned long> progress(0);
char currentStep[512];

void printCurrentStep() {
    std::fprintf(stderr, "\nrandom program of seed %u, at: %s\n(VELK_RANDOM_PROGRAM_SEED=%u runs it alone)\n",
                 currentSeed.load(), currentStep, currentSeed.load());
}

bool tracing() {
    static const bool on = std::getenv("VELK_RANDOM_PROGRAM_TRACE") != nullptr;
    return on;
}

struct Runner {
    const Program& p;
    VelkTypePtr* types[typeCount];
    VelkType* records[typeCount];
    int runs[typeCount] = {};  // on its own record
    bool stopped[typeCount] = {};
    // Steps going on: reads (of a type, -1 for a scratch record) and runs.
    struct Frame {
        bool read;
        int type;       // the type read, or whose type-init runs
        bool scratch;   // a run on a scratch record
        bool building;  // a read whose build (not its record's own run) ran a type-init
    };
    std::vector<Frame> frames;
    // Scratch records alive: the record, the type it is of, and its number
    // for the reports (scratchIds on).
    struct ScratchRecord {
        VelkType* record;
        int type;
        int id;
    };
    std::vector<ScratchRecord> scratches;
    static const int scratchIds = 1000;
    int scratchesMade = 0;
    int scratchRuns = 0;
    unsigned long reads = 0;
    struct Hazard {
        int which;
        int type;
        unsigned long topStep;  // the step of the top level it came in
        std::string text;
    };
    unsigned long topStep = 0;
    std::vector<Hazard> hazards;  // see noteHazard
    std::vector<WrongRead> wrong;

    // The other thread's reads (readBeside): what it read of each type it
    // may read without a type-init, before the step of the top level that
    // runs now, with the model's answers then; whether those still stand
    // for a run (no run that ended since declared on a record loaded
    // before it, which makes every lookup old); whether the outermost run
    // going on declared on one.
    Reader* beside = nullptr;
    struct Before {
        int type;
        VelkAttribute* answers[nameCount];
        // Its lists by index: in a run the other thread reads them as they
        // were (a record loaded before changes in no one's sight but the
        // running thread's until the outermost run ends).
        std::vector<VelkAttribute*> attributes;
        std::vector<VelkType::Declaration> declarations;
    };
    std::vector<Before> before;
    bool beforeStands = false;
    bool runDeclaredOnLoaded = false;

    explicit Runner(const Program& program, Reader* reader) : p(program), beside(reader) {}

    // A type, or a scratch record by its number.
    std::string typeName(int k) const {
        if (k < scratchIds) return "t" + std::to_string(k);
        for (const ScratchRecord& s : scratches)
            if (s.id == k) return "the scratch record of t" + std::to_string(s.type);
        return "a scratch record";
    }

    // Where we are: the runs going on, innermost last.
    std::string context() const {
        std::string s;
        for (const Frame& f : frames)
            if (!f.read) {
                s += s.empty() ? "in the type-init of " : ", inside it that of ";
                s += f.scratch ? "a scratch record of " + typeName(f.type) : typeName(f.type) + " (run " +
                                                                                 std::to_string(runs[f.type]) + ")";
            }
        return s.empty() ? "at the top level" : s;
    }

    // An attribute, by where it was declared; never dereferenced unless it
    // is one of the records' attributes (a wrong answer may be anything).
    std::string describe(VelkAttribute* a) const {
        if (!a) return "nothing (null)";
        auto in = [&](VelkType* t, const std::string& what) -> std::string {
            for (unsigned i = 0; i < t->attributeCount(); ++i)
                if (t->attribute(i) == a)
                    return what + "'s attribute " + std::to_string(i) + " \"" + a->name() + "\"";
            return std::string();
        };
        for (int k = 0; k < typeCount; ++k) {
            std::string s = in(records[k], typeName(k));
            if (!s.empty()) return s;
        }
        for (const ScratchRecord& s : scratches) {
            std::string d = in(s.record, "the scratch record of " + typeName(s.type));
            if (!d.empty()) return d;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%p, an attribute of no record of the program", static_cast<void*>(a));
        return text;
    }

    // What went before that wrong reads were seen to follow: a build of a
    // type's lookups ran a type-init that read an object of the type's class
    // (1) or declared on the type (2).
    void noteHazard(int which, int type, const std::string& what) {
        hazards.push_back({which, type, topStep, what + " (" + context() + ", at read " + std::to_string(reads) + ")"});
    }
    // What went before a wrong read of type `type`, and the shape it has.
    // (A wrong read after a build that ran a type-init which read an object
    // of the class comes in the outermost run that the build was in.)
    void shapeOf(WrongRead& w, bool object, int type) const {
        bool inRun = false;
        for (const Frame& f : frames) inRun = inRun || !f.read;
        bool first = false, second = false;
        std::string before;
        int listed = 0;
        for (const Hazard& h : hazards)
            if (h.type == type && (h.which == 2 || (inRun && h.topStep == topStep))) {
                (h.which == 1 ? first : second) = true;
                if (listed++ < 3) before += "\n    " + h.text;
            }
        if (object && first)
            w.shape = "through an object, after a build of its lookups ran a type-init that read an object of its class";
        else if (object && second)
            w.shape = "through an object, after a build of its lookups ran a type-init that declared on it";
        else if (second)
            w.shape = "on the record, after a build of its lookups ran a type-init that declared on it";
        else
            w.shape = "unexplained";
        w.shape += before.empty() ? ": before it, no build of its lookups ran a type-init that read it or declared on it"
                                  : "; before it:" + before;
    }
    // A declaration on another type's record, in a type-init that builds of
    // lookups ran.
    void declaredInBuilds(int on) {
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame& f = frames[i];
            if (f.read && f.building)
                noteHazard(2, f.type, "a type-init run by a build of " + typeName(f.type) + "'s lookups declared on " +
                                          (on == f.type ? "it" : typeName(on)));
        }
    }
    bool buildingOf(int type) const {
        for (const Frame& f : frames)
            if (f.read && f.building && f.type == type) return true;
        return false;
    }

    struct FramePop {
        std::vector<Frame>& frames;
        ~FramePop() { frames.pop_back(); }
    };

    const char* nameText(const Action& a, std::unique_ptr<char[]>& buffer) {
        if (!a.fresh) return names[a.name];
        size_t n = std::strlen(names[a.name]) + 1;
        buffer.reset(new char[n]);
        std::memcpy(buffer.get(), names[a.name], n);
        return buffer.get();
    }

    // A read by name and its check; a stop of a type-init that it ran is
    // caught, and nothing checked.
    void read(bool object, int type, VelkType* record, int nameIndex, bool fresh, const std::string& recordName) {
        if (!wrong.empty()) return;  // the program ended at its first wrong read
        ++reads;
        progress.fetch_add(1, std::memory_order_relaxed);
        Action a = {};
        a.name = nameIndex;
        a.fresh = fresh;
        std::unique_ptr<char[]> buffer;
        const char* name = nameText(a, buffer);
        std::string step = "read " + std::to_string(reads) + ", " + context() + ": " +
                           (object ? "an object of " + recordName + "'s class" : "the record " + recordName) +
                           " by name \"" + names[nameIndex] + "\" (" +
                           (fresh ? "in a fresh buffer" : "remembered") + ")";
        std::snprintf(currentStep, sizeof currentStep, "%s", step.c_str());
        if (tracing()) std::printf("%*s%s\n", static_cast<int>(2 * frames.size()), "", step.c_str());
        if (object && !frames.empty() && buildingOf(type))
            noteHazard(1, type, "a type-init run by a build of " + recordName + "'s lookups read an object of its class");
        if (object && !frames.empty()) scrubHeap();
        frames.push_back({true, type, false, false});
        VelkAttribute* got;
        {
            FramePop pop{frames};
            try {
                got = object ? objectReads[type](name) : record->findAttribute(name);
            } catch (Stop&) {
                if (tracing()) std::printf("%*s(a type-init it ran stopped)\n", static_cast<int>(2 * frames.size()), "");
                return;
            }
        }
        VelkAttribute* expected = plainSearch(record, names[nameIndex]);
        if (got == expected) return;
        WrongRead w;
        w.where = step;
        w.what = "expected " + describe(expected) + ", got " + describe(got);
        if (object) {
            VelkAttribute* onRecord = record->findAttribute(names[nameIndex]);
            w.what += "; findAttribute on the record now answers " +
                      std::string(onRecord == expected ? "as expected" : describe(onRecord));
        }
        shapeOf(w, object, type);
        wrong.push_back(w);
        if (tracing()) std::printf("WRONG: %s\n", w.what.c_str());
    }

    VelkTypePtr& typePtr(int on, VelkTypePtr& self) { return on < 0 ? self : *types[on]; }

    void perform(const Action& a, int k, VelkTypePtr& self, bool scratch) {
        if (!wrong.empty()) return;  // the program ended at its first wrong read
        auto trace = [&](const std::string& s) {
            if (tracing()) std::printf("%*s%s\n", static_cast<int>(2 * frames.size()), "", s.c_str());
        };
        std::string selfName = k < 0 ? "" : scratch ? "the scratch record of " + typeName(k) : typeName(k);
        std::string onName = a.on < 0 ? selfName : typeName(a.on);
        switch (a.kind) {
            case Action::Declare: {
                trace("declare \"" + std::string(names[a.name]) + "\" on " + onName);
                if (!scratch && a.on >= 0 && a.on != k) declaredInBuilds(a.on);
                if (!scratch && a.on >= 0 && records[a.on]->isLoaded()) runDeclaredOnLoaded = true;
                typePtr(a.on, self)->variable(velktype_int, names[a.name], at(8 + 4 * a.name));
                break;
            }
            case Action::Supertype: {
                VelkTypePtr& super = *types[a.type];
                if (p.supersLoadedFirst) {
                    try {
                        super->force_load();
                    } catch (Stop&) {
                    }
                    if (!super->isLoaded()) {
                        trace("(" + typeName(a.type) + " not loaded: not declared a supertype of " + onName + ")");
                        break;
                    }
                }
                trace("declare " + typeName(a.type) + " a supertype of " + onName);
                if (!scratch && a.on >= 0 && a.on != k) declaredInBuilds(a.on);
                if (!scratch && a.on >= 0 && records[a.on]->isLoaded()) runDeclaredOnLoaded = true;
                typePtr(a.on, self)->virtual_super(super);
                break;
            }
            case Action::ReadRecord: {
                VelkTypePtr& t = typePtr(a.on, self);
                read(false, a.on < 0 ? (scratch ? scratches.back().id : k) : a.on, t.record(), a.name, a.fresh, onName);
                break;
            }
            case Action::ReadObject:
                read(true, a.on, records[a.on], a.name, a.fresh, typeName(a.on));
                break;
            case Action::Load:
                trace("first use of " + typeName(a.on));
                try {
                    (*types[a.on])->force_load();
                } catch (Stop&) {
                    trace("(it stopped)");
                }
                break;
            case Action::Scratch: {
                if (scratchRuns) break;  // none inside a scratch record's run
                trace("a scratch record of " + typeName(a.on));
                VelkScratchTypePtr s(*types[a.on]);
                scratches.push_back({s.record(), a.on, scratchIds + scratchesMade++});
                struct Gone {
                    std::vector<ScratchRecord>& scratches;
                    ~Gone() { scratches.pop_back(); }
                } gone{scratches};
                try {
                    s->force_load();
                } catch (Stop&) {
                    trace("(a type-init it ran stopped)");
                }
                for (int i = 0; i < a.count; ++i)
                    read(false, scratches.back().id, s.record(), (a.name + i) % nameCount, (a.count + i) % 2 == 0,
                         "the scratch record of " + typeName(a.on));
                break;
            }
            case Action::Stop:
                if (!scratch && runs[k] == 1 && !stopped[k]) {
                    stopped[k] = true;
                    trace("stop");
                    throw Stop();
                }
                break;
            case Action::Scrub:
                scrubHeap();
                break;
            case Action::Beside:
                if (beforeStands && !before.empty()) {
                    trace("another thread reads what it read before the run");
                    readBeside(true);
                }
                break;
        }
    }

    // Whether the record `t` is loaded with every supertype, so that a read
    // by name of it runs no type-init.
    bool loadedThrough(VelkType* t, int depth = 0) const {
        if (!t->isLoaded() || depth > typeCount) return false;
        for (unsigned i = 0; i < t->declarationCount(); ++i) {
            const VelkType::Declaration& d = t->declaration(i);
            if (d.kind != VelkType::Declaration::VirtualSuper) continue;
            VelkType* super = d.type->record();
            if (super && super != velktype_VelkStructure.record() && !loadedThrough(super, depth + 1)) return false;
        }
        return true;
    }

    // The other thread reads every name of the types in `before`, through
    // objects, remembered and in fresh buffers, and on the records: in a
    // run (`inRun`, the type-init waiting), it answers as it did before the
    // run, without waiting for it; otherwise (before a step of the top
    // level, with every type it may read without a type-init) as a plain
    // search of the records, which `before` then keeps.
    void readBeside(bool inRun) {
        if (!wrong.empty()) return;
        if (!inRun) {
            before.clear();
            for (int k = 0; k < typeCount; ++k)
                if (loadedThrough(records[k])) {
                    Before b = {k, {}, listedAttributes(records[k]), listedDeclarations(records[k])};
                    for (int n = 0; n < nameCount; ++n) b.answers[n] = plainSearch(records[k], names[n]);
                    before.push_back(b);
                }
        }
        std::snprintf(currentStep, sizeof currentStep, "another thread's reads, %s", context().c_str());
        if (tracing() && !inRun) {
            std::string which;
            for (const Before& b : before) which += " " + typeName(b.type);
            std::printf("%*s(another thread reads%s)\n", static_cast<int>(2 * frames.size()), "", which.c_str());
        }
        struct Got {
            VelkAttribute* onObject[nameCount];
            VelkAttribute* onObjectFresh[nameCount];
            VelkAttribute* onRecord[nameCount];
            std::vector<VelkAttribute*> attributes;
            std::vector<VelkType::Declaration> declarations;
        };
        std::vector<Got> got(before.size());
        // In a run the types go in the other order: a thread remembers the
        // last two classes read by each name, so that the reads after the
        // run begin with what it remembered in it.
        bool returned = beside->run([&] {
            for (size_t j = 0; j < before.size(); ++j)
                for (int n = 0; n < nameCount; ++n) {
                    size_t i = inRun ? before.size() - 1 - j : j;
                    int k = before[i].type;
                    std::string fresh(names[n]);
                    got[i].onObject[n] = objectReads[k](names[n]);
                    got[i].onObjectFresh[n] = objectReads[k](fresh.c_str());
                    got[i].onRecord[n] = records[k]->findAttribute(names[n]);
                    if (n == 0) {
                        got[i].attributes = listedAttributes(records[k]);
                        got[i].declarations = listedDeclarations(records[k]);
                    }
                }
        });
        if (!returned) {
            std::fprintf(stderr, "\nanother thread's reads by name waited for a type-init that waited for them");
            printCurrentStep();
            std::abort();
        }
        for (size_t i = 0; i < before.size(); ++i) {
            bool sameDeclarations = got[i].declarations.size() == before[i].declarations.size();
            for (size_t d = 0; sameDeclarations && d < got[i].declarations.size(); ++d)
                sameDeclarations = std::memcmp(&got[i].declarations[d], &before[i].declarations[d],
                                               sizeof(VelkType::Declaration)) == 0;
            if (got[i].attributes != before[i].attributes || !sameDeclarations) {
                WrongRead w;
                w.where = "in another thread, " + context() + ": the lists of " + typeName(before[i].type) +
                          " by index";
                w.what = "expected " + std::to_string(before[i].attributes.size()) + " attributes and " +
                         std::to_string(before[i].declarations.size()) + " declarations as " +
                         (inRun ? "before the run" : "they stand") + ", got " +
                         std::to_string(got[i].attributes.size()) + " and " +
                         std::to_string(got[i].declarations.size()) + (sameDeclarations ? "" : ", other declarations");
                wrong.push_back(w);
                return;
            }
        }
        for (size_t i = 0; i < before.size(); ++i)
            for (int n = 0; n < nameCount; ++n)
                for (int way = 0; way < 3; ++way) {
                    VelkAttribute* g = way == 0 ? got[i].onObject[n] : way == 1 ? got[i].onObjectFresh[n] : got[i].onRecord[n];
                    if (g == before[i].answers[n]) continue;
                    int k = before[i].type;
                    WrongRead w;
                    w.where = "in another thread, " + context() + ": " +
                              (way < 2 ? "an object of " + typeName(k) + "'s class" : "the record " + typeName(k)) +
                              " by name \"" + names[n] + "\" (" + (way == 1 ? "in a fresh buffer" : "remembered") + ")";
                    w.what = std::string("expected ") + (inRun ? "what it answered before the run, " : "") +
                             describe(before[i].answers[n]) + ", got " + describe(g);
                    wrong.push_back(w);
                    return;
                }
    }

    // The type-init of type `k`, on its own record or on a scratch record.
    void run(int k, VelkTypePtr& self) {
        bool scratch = &self != types[k];
        if (!scratch) ++runs[k];
        int id = k;
        if (scratch)
            for (const ScratchRecord& s : scratches)
                if (s.record == self.record()) id = s.id;
        // A run that a read starts other than its record's own: the read's
        // build of lookups runs it.
        if (!frames.empty() && frames.back().read && frames.back().type != id) frames.back().building = true;
        bool outermost = true;
        for (const Frame& f : frames) outermost = outermost && f.read;
        if (outermost) runDeclaredOnLoaded = false;
        // Once the outermost run has ended, its declarations on records
        // loaded before make every lookup old: the other thread's reads of
        // before may wait for the next run.
        struct RunEnd {
            Runner& r;
            bool outermost;
            ~RunEnd() {
                if (outermost && r.runDeclaredOnLoaded) r.beforeStands = false;
            }
        } runEnd{*this, outermost};
        frames.push_back({false, k, scratch, false});
        FramePop pop{frames};
        if (tracing())
            std::printf("%*s%s:\n", static_cast<int>(2 * frames.size() - 2), "", context().c_str());
        if (scratch) ++scratchRuns;
        struct Count {
            int& n;
            bool on;
            ~Count() {
                if (on) --n;
            }
        } count{scratchRuns, scratch};
        self->virtual_super(velktype_VelkStructure);
        for (const Action& a : p.inits[k]) perform(a, k, self, scratch);
    }

    void runProgram(const char* family) {
        for (int k = 0; k < typeCount; ++k) {
            std::string name = std::string("random_") + family + std::to_string(p.seed) + "_t" + std::to_string(k);
            char* kept = new char[name.size() + 1];  // as long as the descriptor
            std::memcpy(kept, name.c_str(), name.size() + 1);
            types[k] = newType(kept, typeInits[k]);
            records[k] = types[k]->record();
            classTypeSetters[k](types[k]);
        }
        running = this;
        for (const Action& a : p.top) {
            ++topStep;
            // (Before each step of the first part, and in the reads of
            // every name once a run made what it read old.)
            if (p.beside && (topStep <= p.sweep || !beforeStands)) {
                readBeside(false);
                beforeStands = true;
            }
            if (a.kind == Action::ReadRecord || a.kind == Action::ReadObject)
                read(a.kind == Action::ReadObject, a.on, records[a.on], a.name, a.fresh, typeName(a.on));
            else
                perform(a, -1, velktype_VelkStructure, false);  // (no record of its own)
        }
        running = nullptr;
    }

    // Once the program is over (every type loaded, nothing changes any
    // more): every name of every type read in another thread, record and
    // object.
    void readInAnotherThread() {
        for (int k = 0; k < typeCount; ++k)
            if (!records[k]->isLoaded()) return;  // (a program abandoned early)
        std::vector<VelkAttribute*> expected;
        for (int k = 0; k < typeCount; ++k)
            for (int n = 0; n < nameCount; ++n) expected.push_back(plainSearch(records[k], names[n]));
        std::vector<VelkAttribute*> onRecord(expected.size()), onObject(expected.size());
        std::thread([&] {
            for (int k = 0; k < typeCount; ++k)
                for (int n = 0; n < nameCount; ++n) {
                    onObject[k * nameCount + n] = objectReads[k](names[n]);
                    onRecord[k * nameCount + n] = records[k]->findAttribute(names[n]);
                }
        }).join();
        for (int k = 0; k < typeCount; ++k)
            for (int n = 0; n < nameCount; ++n) {
                size_t i = k * nameCount + n;
                for (int object = 0; object < 2; ++object) {
                    VelkAttribute* got = object ? onObject[i] : onRecord[i];
                    if (got == expected[i]) continue;
                    WrongRead w;
                    w.where = std::string("in another thread after the program: ") +
                              (object ? "an object of " + typeName(k) + "'s class" : "the record " + typeName(k)) +
                              " by name \"" + names[n] + "\"";
                    w.what = "expected " + describe(expected[i]) + ", got " + describe(got);
                    wrong.push_back(w);
                    return;
                }
            }
    }

    static const VelkTypeInit typeInits[typeCount];
};

template <int K>
void typeInitOf(VelkTypePtr& self) {
    running->run(K, self);
}
const VelkTypeInit Runner::typeInits[typeCount] = {typeInitOf<0>, typeInitOf<1>, typeInitOf<2>, typeInitOf<3>,
                                                   typeInitOf<4>, typeInitOf<5>, typeInitOf<6>, typeInitOf<7>,
                                                   typeInitOf<8>, typeInitOf<9>};

// Ends the process, naming the program and its step, when a read makes no
// progress for a long time (a lookup that loops).
struct Watchdog {
    std::mutex m;
    std::condition_variable done;
    bool over = false;
    std::thread thread;
    Watchdog() {
        thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m);
            unsigned long last = progress.load();
            while (!done.wait_for(lock, std::chrono::seconds(60), [this] { return over; })) {
                unsigned long now = progress.load();
                if (now == last) {
                    std::fprintf(stderr, "\nno read by name returned for 60 s");
                    printCurrentStep();
                    std::fflush(stderr);
                    std::abort();
                }
                last = now;
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m);
            over = true;
        }
        done.notify_all();
        thread.join();
    }
};

unsigned numberFrom(const char* variable, unsigned otherwise) {
    const char* v = std::getenv(variable);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : otherwise;
}

// Runs the programs of one family; fails once for each program that read
// wrong (the first few in full), then with the list of their seeds.
void runPrograms(bool supersLoadedFirst, const char* family, unsigned count) {
#if defined(VELK_TEST_ASAN) || defined(VELK_TEST_TSAN)
    __sanitizer_set_death_callback(printCurrentStep);
#endif
    unsigned first = 1, last = numberFrom("VELK_RANDOM_PROGRAMS", count);
    if (const char* seeds = std::getenv("VELK_RANDOM_PROGRAM_SEED")) {  // N, or N-M
        char* end = nullptr;
        first = last = static_cast<unsigned>(std::strtoul(seeds, &end, 10));
        if (*end == '-') last = static_cast<unsigned>(std::strtoul(end + 1, nullptr, 10));
    }
    Watchdog watchdog;
    Reader reader;
    std::vector<unsigned> failed;
    for (unsigned seed = first; seed <= last; ++seed) {
        currentSeed = seed;
        Program p = makeProgram(seed, supersLoadedFirst);
        Runner r(p, &reader);
        r.runProgram(family);
        if (r.wrong.empty()) r.readInAnotherThread();
        if (r.wrong.empty()) continue;
        failed.push_back(seed);
        if (std::getenv("VELK_RANDOM_PROGRAM_SUMMARY"))
            std::printf("seed %u: %s\n", seed, r.wrong.front().shape.substr(0, r.wrong.front().shape.find_first_of(":;")).c_str());
        if (failed.size() <= 5) {
            const WrongRead& w = r.wrong.front();
            ADD_FAILURE() << "seed " << seed << ": a wrong read, " << w.where << ":\n  " << w.what
                          << (w.shape.empty() ? "" : "\n  " + w.shape);
        }
    }
    if (!failed.empty()) {
        std::string seeds;
        for (unsigned s : failed) seeds += " " + std::to_string(s);
        ADD_FAILURE() << failed.size() << " of " << (last - first + 1)
                      << " programs read wrong by name; their seeds:" << seeds;
    }
}

TEST(RandomPrograms, ReadsByNameInAndAroundTypeInitsAnswerAsAPlainSearchOfTheRecords) {
    runPrograms(false, "p", suitePrograms);
}

// The same, with every supertype loaded before it is declared (so no build
// of lookups runs a type-init): shows the model and the programs sound
// where builds run no type-init.
TEST(RandomPrograms, WithEverySupertypeLoadedBeforeItIsDeclaredReadsAnswerAsAPlainSearch) {
    runPrograms(true, "q", suitePrograms / 4);
}

}  // namespace
