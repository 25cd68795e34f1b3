// What a run of type-inits leaves on the records it declared on: records let
// go while it runs, stops across nested runs, and the record's inline reads
// beside another thread's run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velk/velk.h"

#include "failing_allocations.h"
#include "hand_made_types.h"
#include "sanitizers.h"

namespace {

struct Stopped {};  // thrown by the type-inits below

// A record's attributes by name, in order, and whether each variable
// declaration has its attribute there in the same order.
std::string attributesOf(VelkType* t) {
    std::string out;
    for (unsigned i = 0; i < t->attributeCount(); ++i) out += std::string(out.empty() ? "" : " ") + t->attribute(i)->name();
    unsigned variables = 0;
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const VelkType::Declaration& d = t->declaration(i);
        if (d.kind != VelkType::Declaration::Variable) continue;
        if (variables >= t->attributeCount() || t->attribute(variables)->name() != d.name)
            return out + " (declarations out of step)";
        ++variables;
    }
    if (variables != t->attributeCount()) return out + " (attributes without declarations)";
    return out;
}

// Records with one attribute of their own.
void lInit(VelkTypePtr& self) { self->virtual_super(velktype_VelkStructure).variable(velktype_int, "l_own", at(8)); }
void xInit(VelkTypePtr& self) { self->virtual_super(velktype_VelkStructure).variable(velktype_int, "x_own", at(8)); }

// ---------------------------------------------------------------------------
// A record let go while a run that declared on it goes on.
//
// A type-init makes a scratch record of `scratchOf`, runs its type-init,
// declares on it and lets it go, in its own thread or in one it starts and
// joins; then it ends or throws. At depth 2 the type-init is run by another
// one, which lets the stop pass, then declares on a record loaded before and
// ends or throws. Where the record is made one level up, the outer
// type-init makes it and declares on it, and the nested one lets it go,
// having declared on it too or not: then both runs hold a mark on it.
struct LetGo {
    enum Where { InTheRun, InAnotherThread } where;
    int depth;           // of the type-init that lets it go: 1 or 2
    bool madeAbove;      // made and declared on by the type-init one level up (depth 2)
    bool stops;          // the type-init that lets it go throws then
    bool declaredBelow;  // made above, and declared on by the nested type-init before it lets it go
    bool aboveStops;     // the type-init one level up throws at its end
};
struct LetGoState {
    LetGo c;
    VelkTypePtr* scratchOf;
    std::unique_ptr<VelkScratchTypePtr> scratch;
    VelkTypePtr* inner;
    VelkTypePtr* loaded;  // loaded before the runs; the type-init one level up declares on it
} letGo;

void scratchOfInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "its_own", at(8));
}
void makeAndDeclare() {
    letGo.scratch.reset(new VelkScratchTypePtr(*letGo.scratchOf));
    (*letGo.scratch)->force_load();
    (*letGo.scratch)->variable(velktype_int, "declared_in_the_run", at(12));
}
void letItGo() {
    if (letGo.c.where == LetGo::InTheRun)
        letGo.scratch.reset();
    else
        std::thread([] { letGo.scratch.reset(); }).join();
}
void letsGoInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "before", at(8));
    if (!letGo.c.madeAbove)
        makeAndDeclare();
    else if (letGo.c.declaredBelow)
        (*letGo.scratch)->variable(velktype_int, "declared_below", at(16));
    letItGo();
    self->variable(velktype_int, "after", at(12));
    if (letGo.c.stops) throw Stopped();
}
void aboveInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "above", at(8));
    if (letGo.c.madeAbove) makeAndDeclare();
    (*letGo.inner)->force_load();
    (*letGo.loaded)->variable(velktype_int, "declared_above", at(12));
    if (letGo.c.aboveStops) throw Stopped();
}

// Runs the case's type-inits, fresh, and checks what they leave.
void runLetGo(const LetGo& c) {
    SCOPED_TRACE(std::string(c.where == LetGo::InTheRun ? "let go in the run's thread" : "let go in another thread") +
                 ", at depth " + std::to_string(c.depth) + (c.madeAbove ? ", made one level up" : "") +
                 (c.declaredBelow ? ", declared on at both levels" : "") + (c.stops ? ", then it stops" : ", then it ends") +
                 (c.aboveStops ? ", and the run above stops" : ""));
    letGo = LetGoState();
    letGo.c = c;
    letGo.scratchOf = newType("let_go_scratch_of", scratchOfInit);
    letGo.loaded = newType("let_go_loaded", lInit);
    (*letGo.loaded)->force_load();
    VelkTypePtr* letting = newType("let_go_letting", letsGoInit);
    letGo.inner = letting;
    VelkTypePtr* top = c.depth == 1 ? letting : newType("let_go_above", aboveInit);
    const bool topStops = c.stops || c.aboveStops;
    if (topStops)
        EXPECT_THROW((*top)->force_load(), Stopped);
    else
        (*top)->force_load();
    EXPECT_EQ(letGo.scratch, nullptr);
    EXPECT_EQ((*letting)->isLoaded(), c.stops ? 0 : 1);
    EXPECT_EQ(attributesOf(letting->record()), c.stops ? "" : "before after");
    if (c.depth == 2) {
        EXPECT_EQ((*top)->isLoaded(), topStops ? 0 : 1);
        EXPECT_EQ(attributesOf(top->record()), topStops ? "" : "above");
    }
    EXPECT_EQ(attributesOf(letGo.loaded->record()), c.depth == 2 && !topStops ? "l_own declared_above" : "l_own");
    // The records made after it are whole, where the freed one was.
    VelkScratchTypePtr again(*letGo.scratchOf);
    again->force_load();
    EXPECT_EQ(attributesOf(again.record()), "its_own");
    // And the runs after it run as the first did.
    letGo.c.madeAbove = false;
    letGo.c.stops = false;
    VelkTypePtr* next = newType("let_go_next", letsGoInit);
    (*next)->force_load();
    EXPECT_EQ(attributesOf(next->record()), "before after");
}

TEST(RunsLettingGoOfRecords, ARecordLetGoInARunLeavesNothingOfItToTheRun) {
    const LetGo cases[] = {
        {LetGo::InTheRun, 1, false, false, false, false}, {LetGo::InAnotherThread, 1, false, false, false, false},
        {LetGo::InTheRun, 1, false, true, false, false},  {LetGo::InAnotherThread, 1, false, true, false, false},
        {LetGo::InTheRun, 2, false, false, false, false}, {LetGo::InAnotherThread, 2, false, false, false, false},
        {LetGo::InTheRun, 2, false, true, false, false},  {LetGo::InAnotherThread, 2, false, true, false, false},
        {LetGo::InTheRun, 2, false, false, false, true},  {LetGo::InAnotherThread, 2, false, false, false, true},
        {LetGo::InTheRun, 2, true, false, false, false},  {LetGo::InAnotherThread, 2, true, false, false, false},
        {LetGo::InTheRun, 2, true, true, false, false},   {LetGo::InAnotherThread, 2, true, true, false, false},
        {LetGo::InTheRun, 2, true, false, false, true},   {LetGo::InAnotherThread, 2, true, false, false, true},
    };
    for (const LetGo& c : cases) runLetGo(c);
}

// Made and declared on by the outer run, then declared on by the nested one,
// which lets it go: both runs hold a mark on it, and both let go of it. (With
// only the innermost run's mark let go with the record, the outer run read
// and wrote it, freed, as it ended, whether it finished or stopped: a use
// after free under the address sanitizer, a segmentation fault in the plain
// build.)
TEST(RunsLettingGoOfRecords, ARecordLetGoInANestedRunThatDeclaredOnItLeavesNothingOfItToTheRunsAround) {
    const LetGo cases[] = {
        {LetGo::InTheRun, 2, true, false, true, false}, {LetGo::InAnotherThread, 2, true, false, true, false},
        {LetGo::InTheRun, 2, true, false, true, true},  {LetGo::InAnotherThread, 2, true, false, true, true},
        {LetGo::InTheRun, 2, true, true, true, false},  {LetGo::InAnotherThread, 2, true, true, true, false},
    };
    for (const LetGo& c : cases) runLetGo(c);
}

// ---------------------------------------------------------------------------
// A record let go in another thread just as the run that declared on it
// ends: the run's end takes its bit away as the other thread marks the
// record gone, and whichever of the two comes second frees the record, once.
//
// Each round makes a scratch record and a run that declares on it: the
// record's own type-init; or, as a scratch record's run declares on that
// record alone, a type-init run in another scratch record's, which declares
// on the record and stops (and so runs again in the next round). The
// outermost type-init returns at a time it names, and a second thread,
// waiting all along, lets the record go at that time give or take a wait. A
// thread that lets the record go after the run's end frees it itself, one
// that comes before leaves it to the run: each round moves the wait a
// nanosecond toward the other side, so that the rounds keep to the point
// where the two meet on the record's bits. After the rounds, every block
// they made is freed.
//
// The round's state: each thread writes its part before the store that
// hands the round to the other (letGo, gone), which reads it after that.
struct AtTheEnd {
    int round;
    VelkScratchTypePtr* record;  // the round's
    VelkTypePtr* declaring;      // declares on the record and stops
    long long end;               // when the outermost type-init returns, on the steady clock (ns)
    long long wait;              // the other thread's after `end` before it lets go; the run's, when negative
    std::atomic<int> letGo;      // the round whose record the other thread lets go
    std::atomic<int> gone;       // the last round whose record it let go
    bool freedThere;             // the record, by the other thread
    bool late;                   // the other thread came after its time
} atTheEnd;

long long now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void waitUntil(long long t) {
    while (now() < t) {
    }
}
// The outermost type-init's end, two microseconds on: time enough for the
// other thread to see the round, in most rounds.
void ending() {
    atTheEnd.end = now() + 2000;
    atTheEnd.letGo.store(atTheEnd.round, std::memory_order_release);
    waitUntil(atTheEnd.end + std::max(-atTheEnd.wait, 0ll));
}
void endsInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "its_own", at(8));
    ending();
}
void declaresAndStopsInit(VelkTypePtr&) {
    (*atTheEnd.record)->variable(velktype_int, "declared_on_it", at(8));
    throw Stopped();
}
void runsTheDeclaringInit(VelkTypePtr&) {
    try {
        (*atTheEnd.declaring)->force_load();
    } catch (const Stopped&) {
    }
    ending();
}

// (With the gone bit set by a load and a store in place of the exchange,
// neither thread freed the record in 2 to 600 rounds of 200,000 in the
// plain build, 20 to 1,600 of 30,000 under the address sanitizer and
// thousands of 30,000 under the thread sanitizer.)
TEST(RunsLettingGoOfRecords, ARecordLetGoInAnotherThreadAsTheRunThatDeclaredOnItEndsIsFreedOnce) {
#if defined(_WIN32)
    GTEST_SKIP() << "the runtime's blocks are counted where the program's operator new is replaced";
#endif
#if defined(VELK_TEST_ASAN) || defined(VELK_TEST_TSAN)
    const int rounds = 30000;
#else
    const int rounds = 200000;
#endif
    VelkTypePtr* like = newType("at_the_end", endsInit);
    VelkTypePtr* running = newType("at_the_end_running", runsTheDeclaringInit);
    atTheEnd.declaring = newType("at_the_end_declaring", declaresAndStopsInit);
    for (bool itsOwn : {true, false}) {
        SCOPED_TRACE(itsOwn ? "declared on by its own run" : "declared on by a run in another record's, which stops");
        atTheEnd.letGo = -1;
        atTheEnd.gone = -1;
        std::thread other([] {
            for (int last = -1;;) {
                int r;
                while ((r = atTheEnd.letGo.load(std::memory_order_acquire)) == last) {
                }
                if (r == rounds) return;
                last = r;
                long long time = atTheEnd.end + std::max(atTheEnd.wait, 0ll);
                atTheEnd.late = now() > time;
                waitUntil(time);
                long freed = failing_allocations::blocksFreed;
                delete atTheEnd.record;
                // More than the handle's block: the record's too.
                atTheEnd.freedThere = failing_allocations::blocksFreed - freed > 1;
                atTheEnd.gone.store(r, std::memory_order_release);
            }
        });
        // The first round makes what the runtime keeps for the runs after
        // it.
        long before = 0;
        atTheEnd.wait = 0;
        for (int r = 0; r < rounds; ++r) {
            if (r == 1) before = failing_allocations::liveBlocks.load();
            atTheEnd.round = r;
            atTheEnd.record = new VelkScratchTypePtr(*like);
            if (itsOwn) {
                (*atTheEnd.record)->force_load();
            } else {
                VelkScratchTypePtr run(*running);
                run->force_load();
            }
            while (atTheEnd.gone.load(std::memory_order_acquire) != r) {
            }
            if (!atTheEnd.late) atTheEnd.wait += atTheEnd.freedThere ? -1 : 1;
        }
        long after = failing_allocations::liveBlocks.load();
        atTheEnd.letGo.store(rounds, std::memory_order_release);
        other.join();
        EXPECT_EQ(after, before) << "blocks left by " << rounds - 1 << " rounds";
    }
}

// ---------------------------------------------------------------------------
// A stop across nested runs withdraws exactly what the stopped run declared,
// on any record, and keeps what the runs nested in it that finished
// declared.
//
// The run that stops (depth 1 to 3; the run above it, if any, catches the
// stop) declares `p` on a target record, before or after a nested run that
// finishes. The target is L, loaded before the runs, on which the nested
// run Q declares `q`; or X, which the nested run loads (X's type-init
// declares `x_own`). Between them there may be a run W that only loads the
// nested one, or one that also declares `w` on the target first.
struct Nested {
    enum Target { L, X } target;
    bool before;  // p before the nested run; after it otherwise
    int depth;    // of the run that stops
    enum Between { None, Plain, Declaring } between;
};
struct NestedState {
    Nested c;
    VelkTypePtr* target;  // L or X
    VelkTypePtr* q;       // Q (for L) or X itself
    VelkTypePtr* w;       // or null
    VelkTypePtr* stopping;
    std::vector<VelkTypePtr*> above;  // the runs above the stopping one, outermost first
    int stoppingRuns;
    bool stops;  // the stopping run throws on its first run
} nested;

void qInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "q_own", at(8));
    (*nested.target)->variable(velktype_int, "q", at(16));
}
void wInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    if (nested.c.between == Nested::Declaring) (*nested.target)->variable(velktype_int, "w", at(20));
    (*nested.q)->force_load();
}
void stoppingInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "its_own", at(8));
    if (nested.c.before) (*nested.target)->variable(velktype_int, "p", at(24));
    (nested.w ? *nested.w : *nested.q)->force_load();
    if (!nested.c.before) (*nested.target)->variable(velktype_int, "p", at(24));
    if (++nested.stoppingRuns == 1 && nested.stops) throw Stopped();
}
void aboveStoppingInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    size_t level;
    for (level = 0; level < nested.above.size(); ++level)
        if (nested.above[level]->record() == self.record()) break;
    VelkTypePtr* next = level + 1 < nested.above.size() ? nested.above[level + 1] : nested.stopping;
    if (level + 1 == nested.above.size()) {
        try {
            (*next)->force_load();
        } catch (const Stopped&) {
        }
    } else {
        (*next)->force_load();
    }
}

// Sets up the case's types, fresh, and runs the outermost run.
void runNested(const Nested& c, bool stops) {
    nested = NestedState();
    nested.c = c;
    nested.stops = stops;
    if (c.target == Nested::L) {
        nested.target = newType("nested_l", lInit);
        (*nested.target)->force_load();
        nested.q = newType("nested_q", qInit);
    } else {
        nested.target = newType("nested_x", xInit);
        nested.q = nested.target;
    }
    nested.w = c.between == Nested::None ? nullptr : newType("nested_w", wInit);
    nested.stopping = newType("nested_stopping", stoppingInit);
    for (int d = 1; d < c.depth; ++d) nested.above.push_back(newType("nested_above", aboveStoppingInit));
    VelkTypePtr* top = nested.above.empty() ? nested.stopping : nested.above.front();
    if (stops && c.depth == 1)
        EXPECT_THROW((*top)->force_load(), Stopped);
    else
        (*top)->force_load();
}

// The target's attributes: what it had before, then those of the runs in
// the order they were declared, but that X's own come first.
std::string expected(const Nested& c, bool withP) {
    std::vector<std::string> pending;  // declared by the runs, in order
    std::string own = c.target == Nested::L ? "l_own" : "x_own";
    if (withP && c.before) pending.push_back("p");
    if (c.between == Nested::Declaring) pending.push_back("w");
    if (c.target == Nested::L) pending.push_back("q");
    if (withP && !c.before) pending.push_back("p");
    std::string out = own;
    for (const std::string& n : pending) out += " " + n;
    return out;
}

TEST(RunsStopping, AStopWithdrawsWhatItsRunDeclaredAndKeepsWhatFinishedNestedRunsDeclared) {
    for (Nested::Target target : {Nested::L, Nested::X})
        for (bool before : {true, false})
            for (int depth = 1; depth <= 3; ++depth)
                for (Nested::Between between : {Nested::None, Nested::Plain, Nested::Declaring}) {
                    const Nested c = {target, before, depth, between};
                    SCOPED_TRACE(std::string(target == Nested::L ? "on L, loaded before" : "on X, loaded in the run") +
                                 (before ? ", p before the nested run" : ", p after it") + ", stop at depth " +
                                 std::to_string(depth) +
                                 (between == Nested::None    ? ""
                                  : between == Nested::Plain ? ", through W"
                                                             : ", through W declaring w"));
                    // One whole run, no stop.
                    runNested(c, false);
                    VelkType* t = nested.target->record();
                    EXPECT_EQ(attributesOf(t), expected(c, true)) << "after a whole run";
                    // A stop: the stopping run's `p` is withdrawn, the
                    // finished runs' declarations stay; they read as loaded.
                    runNested(c, true);
                    t = nested.target->record();
                    EXPECT_EQ(attributesOf(t), expected(c, false)) << "after the stop";
                    EXPECT_FALSE((*nested.stopping)->isLoaded());
                    EXPECT_TRUE((*nested.q)->isLoaded());
                    if (nested.w) EXPECT_TRUE((*nested.w)->isLoaded());
                    for (const char* name : {"q", "w", "x_own", "l_own"}) {
                        bool there = (" " + expected(c, false) + " ").find(std::string(" ") + name + " ") !=
                                     std::string::npos;
                        EXPECT_EQ(t->findAttribute(name) != nullptr, there) << name;
                    }
                    EXPECT_EQ(t->findAttribute("p"), nullptr);
                    std::string inAnotherThread;
                    std::thread([&] { inAnotherThread = attributesOf(t); }).join();
                    EXPECT_EQ(inAnotherThread, expected(c, false)) << "in another thread, after the stop";
                    // The stopping run again, to its end: `p` once, after
                    // what the finished runs kept.
                    (*nested.stopping)->force_load();
                    EXPECT_TRUE((*nested.stopping)->isLoaded());
                    EXPECT_EQ(nested.stoppingRuns, 2);
                    std::string rerun = expected(c, false) + " p";
                    EXPECT_EQ(attributesOf(t), rerun) << "after the run again";
                    ASSERT_NE(t->findAttribute("p"), nullptr);
                    EXPECT_EQ(t->findAttribute("p")->owner(), t);
                }
}

// ---------------------------------------------------------------------------
// What other threads read of a record while runs that declared on it go on:
// a run that finishes shows its own record up to what it declared there, and
// none of what the runs around it declared there before its load, which
// they may still withdraw.
//
// O runs P and catches its stop. P declares `p` on X, not loaded yet, then
// uses X (whose type-init declares `x_own`, which goes before `p`), then
// stops. Another thread reads X after X's load, and after the stop while O
// still runs.
struct ShownAround {
    VelkTypePtr* x;
    VelkTypePtr* p;
    std::string afterTheLoad;  // X's attributes, read in another thread
    // Read in another thread after the stop: the lengths of X's lists, and
    // the first attribute (past it, lists that show too much may hold what
    // the stop deleted).
    unsigned attributes, declarations;
    std::string first;
} shownAround;

void declaresOnXUsesItAndStopsInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    (*shownAround.x)->variable(velktype_int, "p", at(24));
    (*shownAround.x)->force_load();
    std::thread([] { shownAround.afterTheLoad = attributesOf(shownAround.x->record()); }).join();
    throw Stopped();
}
void catchesPInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    try {
        (*shownAround.p)->force_load();
    } catch (const Stopped&) {
    }
    std::thread([] {
        VelkType* x = shownAround.x->record();
        shownAround.attributes = x->attributeCount();
        shownAround.declarations = x->declarationCount();
        shownAround.first = shownAround.attributes ? x->attribute(0)->name() : "";
    }).join();
}

// (With the whole lists shown as a run finishes, the other thread read `p`
// after X's load, and two attributes after the stop, the second one
// deleted. Reads after the outermost run do not tell: its end shows the
// record again, as it stands.)
TEST(RunsStopping, AnotherThreadReadsOfARecordWhatItsOwnRunDeclaredAndNothingThatAStopWithdraws) {
    shownAround = ShownAround();
    shownAround.x = newType("shown_around_x", xInit);
    shownAround.p = newType("shown_around_p", declaresOnXUsesItAndStopsInit);
    VelkTypePtr* o = newType("shown_around_o", catchesPInit);
    (*o)->force_load();
    EXPECT_TRUE((*o)->isLoaded());
    EXPECT_FALSE((*shownAround.p)->isLoaded());
    EXPECT_TRUE((*shownAround.x)->isLoaded());
    EXPECT_EQ(shownAround.afterTheLoad, "x_own") << "after X's load, before the stop";
    EXPECT_EQ(shownAround.attributes, 1u) << "after the stop";
    EXPECT_EQ(shownAround.declarations, 2u) << "after the stop";
    EXPECT_EQ(shownAround.first, "x_own") << "after the stop";
    VelkType* x = shownAround.x->record();
    EXPECT_EQ(attributesOf(x), "x_own");
    std::string inAnotherThread;
    std::thread([&] { inAnotherThread = attributesOf(x); }).join();
    EXPECT_EQ(inAnotherThread, "x_own") << "after the outermost run";
}

// ---------------------------------------------------------------------------
// A stop on a record gives it back the schema, family, complexity and
// supertypes that the declarations it keeps gave as they were made, without
// reading again the descriptors that they name: a descriptor may not have
// been made yet when a base was declared (a static initialiser may run a
// type-init before the base's descriptor is constructed, in another file),
// or it may be gone since.

// What a record holds, in a few words (VelkType::Declaration's kinds).
std::string heldBy(VelkType* t) {
    std::string out = std::string("schema ") + (t->schemaName() ? t->schemaName() : "-") + ", family " +
                      std::to_string(t->family()) + (t->isComplex() ? ", complex" : "") + ", declarations";
    for (unsigned i = 0; i < t->declarationCount(); ++i) out += " " + std::to_string(t->declaration(i).kind);
    return out + ", attributes " + attributesOf(t);
}

// R's type-init declares as a base a descriptor whose storage is still zero
// (whose record is null), and possibly a base that is there; then the
// descriptor is made in that storage; then S's type-init declares on R and
// stops.
struct NotYetMade {
    VelkTypePtr* base;  // zero until made
    VelkTypePtr* made;  // or null
    VelkTypePtr* r;
} notYetMade;

void notYetMadeBaseInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "base_own", at(8));
}
void madeBaseInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "made_own", at(8));
}
void declaresBothBasesInit(VelkTypePtr& self) {
    self->schema("r_schema").virtual_super(*notYetMade.base);
    if (notYetMade.made) self->virtual_super(*notYetMade.made);
    self->variable(velktype_int, "r_own", at(16));
}
void declaresOnRAndStopsInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    (*notYetMade.r)->make_complex().schema("s_schema").variable(velktype_int, "s", at(20));
    throw Stopped();
}

// (A stop that read the descriptors again wrote the base made since past
// the supertypes: alone, a segmentation fault in the stop; beside a base
// that was there, a null supertype that a read by name met.)
TEST(RunsStopping, AStopLeavesWhatABaseDeclaredBeforeItsDescriptorWasMadeGaveThen) {
    for (bool alsoMade : {false, true}) {
        SCOPED_TRACE(alsoMade ? "beside a base that was there" : "alone");
        notYetMade = NotYetMade();
        // Zero, as a descriptor's static storage is before its constructor
        // runs; never freed, as a library's descriptors.
        void* storage = ::operator new(sizeof(VelkTypePtr));
        std::memset(storage, 0, sizeof(VelkTypePtr));
        notYetMade.base = static_cast<VelkTypePtr*>(storage);
        ASSERT_EQ(notYetMade.base->record(), nullptr);
        if (alsoMade) {
            notYetMade.made = newType("made_base", madeBaseInit);
            (*notYetMade.made)->force_load();
        }
        notYetMade.r = newType("declares_a_base_not_yet_made", declaresBothBasesInit);
        (*notYetMade.r)->force_load();
        VelkType* r = notYetMade.r->record();
        const std::string declared = std::string("schema r_schema, family 1, declarations 3 2") +
                                     (alsoMade ? " 2" : "") + " 4, attributes r_own";
        EXPECT_EQ(heldBy(r), declared) << "as its type-init declared it";
        new (storage) VelkTypePtr("made_after_its_use", 32, nullptr, nullptr, notYetMadeBaseInit, nullptr);
        ASSERT_NE(notYetMade.base->record(), nullptr);
        VelkTypePtr* s = newType("stops_on_r", declaresOnRAndStopsInit);
        EXPECT_THROW((*s)->force_load(), Stopped);
        EXPECT_EQ(heldBy(r), declared) << "after the stop";
        EXPECT_NE(r->findAttribute("r_own"), nullptr);
        EXPECT_EQ(r->findAttribute("s"), nullptr);
        // Its supertypes are those there when they were declared.
        EXPECT_EQ(r->findAttribute("base_own"), nullptr);
        VelkAttribute* a = r->findAttribute("made_own");
        EXPECT_EQ(a ? a->owner() : nullptr, alsoMade ? notYetMade.made->record() : nullptr);
    }
}

// O declares on L, loaded before, then runs N, which makes a scratch
// descriptor, declares it on L as a base, lets it go and finishes; then O
// declares L's schema and stops. The block of the handle that N let go is
// most likely the next that this thread gets, for one that holds the
// select's record: a stop that read the handle again would give L the
// family of a select. (L's supertypes hold the record that N let go, after
// a virtual base: L is not read by name after it.)
struct LetGoBase {
    bool isVirtual;
    VelkTypePtr* l;
    VelkTypePtr* n;
    VelkTypePtr* scratchOf;
    VelkType** reused;  // in the block that the handle left, most likely
} letGoBase;

void lWithASchemaInit(VelkTypePtr& self) {
    self->schema("l_schema").virtual_super(velktype_VelkStructure).variable(velktype_int, "l_own", at(8));
}
void declaresAScratchBaseOnLInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    VelkScratchTypePtr* scratch = new VelkScratchTypePtr(*letGoBase.scratchOf);
    if (letGoBase.isVirtual)
        (*letGoBase.l)->virtual_super(*scratch);
    else
        (*letGoBase.l)->super(*scratch);
    delete scratch;
    letGoBase.reused = new VelkType*(velktype_VelkUnion.record());
}
void declaresOnLRunsNAndStopsInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    (*letGoBase.l)->variable(velktype_int, "o", at(20));
    (*letGoBase.n)->force_load();
    (*letGoBase.l)->schema("o_schema");
    throw Stopped();
}

// (A stop that read the descriptors again read the handle that N let go: a
// use after free under the address sanitizer, the family of a select in
// the plain build.)
TEST(RunsStopping, AStopLeavesWhatABaseDeclaredOnADescriptorLetGoSinceGaveThen) {
    for (bool isVirtual : {false, true}) {
        SCOPED_TRACE(isVirtual ? "a virtual base" : "a base");
        letGoBase = LetGoBase();
        letGoBase.isVirtual = isVirtual;
        letGoBase.l = newType("l_of_a_let_go_base", lWithASchemaInit);
        (*letGoBase.l)->force_load();
        letGoBase.n = newType("declares_a_let_go_base", declaresAScratchBaseOnLInit);
        letGoBase.scratchOf = newType("let_go_base", xInit);
        VelkTypePtr* o = newType("stops_around_n", declaresOnLRunsNAndStopsInit);
        EXPECT_THROW((*o)->force_load(), Stopped);
        EXPECT_FALSE((*o)->isLoaded());
        EXPECT_TRUE((*letGoBase.n)->isLoaded());
        // Aggregate for a base, entity for a virtual one, as N's
        // declaration gave it.
        const std::string kept = std::string("schema l_schema, family ") + (isVirtual ? "1" : "3") +
                                 ", declarations 3 2 4 " + (isVirtual ? "2" : "1") + ", attributes l_own";
        VelkType* l = letGoBase.l->record();
        EXPECT_EQ(heldBy(l), kept);
        std::string inAnotherThread;
        std::thread([&] { inAnotherThread = heldBy(l); }).join();
        EXPECT_EQ(inAnotherThread, kept) << "in another thread";
        if (!isVirtual) {
            EXPECT_NE(l->findAttribute("l_own"), nullptr);
            EXPECT_EQ(l->findAttribute("o"), nullptr);
        }
        delete letGoBase.reused;
    }
}

// A complex type's record across a stop of a run that declared on it: a
// schema, a base or a virtual base. The record is loaded before the run
// (X), or declared on first and then used in the run (Y): its own
// declarations go first as its run finishes, and the stop withdraws the
// other run's. Either way it holds after the stop what a twin of it, loaded
// alone, holds: its schema, its family and its complexity among them.
struct ComplexAcross {
    enum Declared { Schema, Base, VirtualBase } declared;
    bool loadedBefore;
    VelkTypePtr* complex;
    VelkTypePtr* base;
} complexAcross;

void complexInit(VelkTypePtr& self) {
    self->schema("c_schema").virtual_super(velktype_VelkStructure).variable(velktype_int, "c_own", at(8));
    self->make_complex();
}
void declaresOnTheComplexOneAndStopsInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    VelkType& c = *complexAcross.complex->record();
    switch (complexAcross.declared) {
    case ComplexAcross::Schema:
        c.schema("p");
        break;
    case ComplexAcross::Base:
        c.super(*complexAcross.base);
        break;
    case ComplexAcross::VirtualBase:
        c.virtual_super(*complexAcross.base);
        break;
    }
    if (!complexAcross.loadedBefore) (*complexAcross.complex)->force_load();
    throw Stopped();
}

// (With the stop's refresh of the record counting no make_complex left on
// it, it read as not complex after the stop, in every case.)
TEST(RunsStopping, AComplexRecordDeclaredOnByARunThatStopsStaysAsItsOwnTypeInitLeftIt) {
    VelkTypePtr* twin = newType("complex_twin", complexInit);
    (*twin)->force_load();
    const std::string alone = heldBy(twin->record());
    ASSERT_TRUE((*twin)->isComplex());
    for (bool loadedBefore : {true, false})
        for (ComplexAcross::Declared declared :
             {ComplexAcross::Schema, ComplexAcross::Base, ComplexAcross::VirtualBase}) {
            SCOPED_TRACE(std::string(loadedBefore ? "loaded before the run" : "declared on, then loaded in the run") +
                         (declared == ComplexAcross::Schema ? ", a schema"
                          : declared == ComplexAcross::Base ? ", a base"
                                                            : ", a virtual base"));
            complexAcross = ComplexAcross();
            complexAcross.declared = declared;
            complexAcross.loadedBefore = loadedBefore;
            complexAcross.complex = newType("complex_across", complexInit);
            complexAcross.base = newType("complex_across_base", lInit);
            (*complexAcross.base)->force_load();
            if (loadedBefore) (*complexAcross.complex)->force_load();
            VelkTypePtr* stopping = newType("stops_on_the_complex_one", declaresOnTheComplexOneAndStopsInit);
            EXPECT_THROW((*stopping)->force_load(), Stopped);
            VelkType* c = complexAcross.complex->record();
            EXPECT_TRUE((*complexAcross.complex)->isLoaded());
            EXPECT_EQ(heldBy(c), alone);
            std::string inAnotherThread;
            std::thread([&] { inAnotherThread = heldBy(c); }).join();
            EXPECT_EQ(inAnotherThread, alone) << "in another thread";
            EXPECT_EQ(c->findAttribute("l_own"), nullptr);
        }
}

// ---------------------------------------------------------------------------
// The record's inline reads beside another thread's run: a thread that waits
// until a new type reads as loaded then reads all that its type-init
// declared.
const int waitedAttributes = 20;
const char* const waitedNames[waitedAttributes] = {"w0",  "w1",  "w2",  "w3",  "w4",  "w5",  "w6",
                                                  "w7",  "w8",  "w9",  "w10", "w11", "w12", "w13",
                                                  "w14", "w15", "w16", "w17", "w18", "w19"};
void twentyInit(VelkTypePtr& self) {
    self->schema("waited").virtual_super(velktype_VelkStructure);
    for (int i = 0; i < waitedAttributes; ++i) self->variable(velktype_int, waitedNames[i], at(8 + 4 * i));
    self->make_complex();
}

// Each round makes a new type and loads it while waiting threads spin on
// its isLoaded(), then read its lists and fields. (With the record marked
// loaded before its lists were shown, a waiter read 0 attributes in a few
// rounds of 50,000; with plain reads, an optimizing compiler reads
// isLoaded() once, before the loop.)
TEST(RunsBesideReads, AThreadThatWaitsUntilATypeReadsAsLoadedReadsAllItsTypeInitDeclared) {
#if defined(VELK_TEST_ASAN) || defined(VELK_TEST_TSAN)
    const int rounds = 6000;
#else
    const int rounds = 50000;
#endif
    const int waiters = 3;
    struct Seen {
        unsigned attributes, declarations;
        const char* schema;
        VelkType::Family family;
        char complex;
    };
    // The round's record and its number; `rounds` ends the waiters.
    std::atomic<VelkType*> current(nullptr);
    std::atomic<int> round(-1);
    std::atomic<int> done(0);
    std::vector<Seen> seen(waiters);
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w)
        threads.emplace_back([&, w] {
            for (int last = -1;;) {
                int r;
                while ((r = round.load()) == last) std::this_thread::yield();
                if (r == rounds) return;
                last = r;
                VelkType* t = current.load();
                while (!t->isLoaded()) {
                }
                Seen s = {t->attributeCount(), t->declarationCount(), t->schemaName(), t->family(), t->isComplex()};
                seen[w] = s;
                done.fetch_add(1);
            }
        });
    VelkTypePtr* like = newType("waited_for", twentyInit);
    // The records of the last rounds stay, so that each round reads one at
    // an address of its own, whose lists the waiters have not read before.
    std::vector<std::unique_ptr<VelkScratchTypePtr>> kept(256);
    int wrong = 0;
    for (int r = 0; r < rounds; ++r) {
        std::unique_ptr<VelkScratchTypePtr>& scratch = kept[r % kept.size()];
        scratch.reset(new VelkScratchTypePtr(*like));
        done = 0;
        current = scratch->record();
        round = r;
        (*scratch)->force_load();
        while (done.load() < waiters) std::this_thread::yield();
        for (const Seen& s : seen)
            if (s.attributes != waitedAttributes || s.declarations != waitedAttributes + 3 || !s.schema ||
                s.family != VelkType::Entity || !s.complex) {
                if (wrong++ < 5)
                    ADD_FAILURE() << "round " << r << ": " << s.attributes << " attributes, " << s.declarations
                                  << " declarations, schema " << (s.schema ? s.schema : "none") << ", family "
                                  << s.family << ", complex " << int(s.complex);
            }
    }
    round = rounds;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// Random programs of nested runs that declare on their own records and on
// others, use other types (catching their stops or not) and stop at their
// first run, each from a fixed seed; after every step, in the runs and at
// the top level, every record's attributes are checked against a plain
// model that tags each declaration with the run that made it:
// - a run that finishes keeps what it declared (tagged as kept), and puts
//   what it declared on its own record before what was declared there
//   since it was last shown;
// - a run that stops withdraws what it declared itself;
// - a record is shown whole when its own run finishes (its part) and when
//   the outermost run ends.
// Some declarations name one of three bases loaded before (virtual_super):
// the records' supertypes and family follow what is left of them, also
// after stops and moves. Two bases have an attribute of the same name, so
// that the order of the supertypes shows in whose it is.
namespace model {

const int types = 6;
const int steps = 10;  // at most, per type-init
const int bases = 3;

struct Step {
    enum Kind { Declare, DeclareBase, Use, Stop, Check } kind;
    int on;       // Declare, DeclareBase: a type, -1 for its own record; Use: a type
    bool catches; // Use: catches a stop of the type-init it runs
    int base;     // DeclareBase
};

void base0Init(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "base0", at(8)).variable(velktype_int, "shared", at(12));
}
void base1Init(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "base1", at(8)).variable(velktype_int, "shared", at(12));
}
void base2Init(VelkTypePtr& self) { self->virtual_super(velktype_VelkStructure).variable(velktype_int, "base2", at(8)); }
VelkTypePtr* baseTypes[bases];
const char* const baseNames[bases] = {"^base0", "^base1", "^base2"};

// The record's declarations of attributes and of the bases above, in order.
std::string declarationsOf(VelkType* t) {
    std::string out;
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const VelkType::Declaration& d = t->declaration(i);
        const char* name = 0;
        if (d.kind == VelkType::Declaration::Variable) name = d.name;
        for (int b = 0; b < bases; ++b)
            if (d.kind == VelkType::Declaration::VirtualSuper && d.type == baseTypes[b]) name = baseNames[b];
        if (name) out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
}

// The names declared: type k's i-th step declares names[k][i].
struct Names {
    std::string text[types][steps];
    Names() {
        for (int k = 0; k < types; ++k)
            for (int i = 0; i < steps; ++i) text[k][i] = "t" + std::to_string(k) + "_" + std::to_string(i);
    }
} names;

struct Entry {
    const char* name;
    int run;   // the run that declared it, 0 once kept
    int base;  // the base a virtual_super named, or -1 for an attribute
};
struct Run {
    int id;
    int type;
    size_t start;  // the length of its own record's list as it began
};

struct Program {
    std::mt19937 random;
    std::vector<Step> inits[types];
    VelkTypePtr* descriptors[types];
    std::vector<Entry> lists[types];  // declarations; attributes among them
    size_t shown[types] = {};  // of the declarations
    VelkType::Family families[types];  // before any declaration
    bool loaded[types] = {};
    int runs[types] = {};
    std::vector<Run> running;
    int lastRun = 0;
    std::string wrong;

    explicit Program(unsigned seed) : random(seed) {
        for (int k = 0; k < types; ++k) {
            int n = 1 + below(steps);
            for (int i = 0; i < n; ++i) {
                int roll = below(100);
                Step s = {Step::Declare, -1, false, 0};
                if (roll < 25)
                    s.on = -1;
                else if (roll < 45)
                    s.on = below(types);
                else if (roll < 55) {
                    s.kind = Step::DeclareBase;
                    s.on = below(2) ? -1 : below(types);
                    s.base = below(bases);
                } else if (roll < 80) {
                    s.kind = Step::Use;
                    s.on = below(types);
                    s.catches = below(2) == 0;
                } else if (roll < 90) {
                    s.kind = Step::Stop;
                } else {
                    s.kind = Step::Check;
                }
                inits[k].push_back(s);
            }
        }
    }
    int below(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }

    int typeOf(VelkType* t) const {
        for (int k = 0; k < types; ++k)
            if (descriptors[k]->record() == t) return k;
        return -1;
    }
    // Every record as the model has it, against the runtime's answers; by
    // name too where `byName` (outside the runs: a read by name loads the
    // records it meets).
    void check(const char* where, bool byName = false) {
        if (!wrong.empty()) return;
        for (int k = 0; k < types; ++k) {
            VelkType* t = descriptors[k]->record();
            std::string want, wantAll, got = attributesOf(t), gotAll = declarationsOf(t);
            bool based[bases] = {};
            int firstShared = -1;
            for (const Entry& e : lists[k]) {
                if (e.base < 0) want += std::string(want.empty() ? "" : " ") + e.name;
                wantAll += std::string(wantAll.empty() ? "" : " ") + e.name;
                if (e.base >= 0) based[e.base] = true;
                if (e.base >= 0 && e.base < 2 && firstShared < 0) firstShared = e.base;
            }
            bool anyBase = based[0] || based[1] || based[2];
            std::string by;
            if (t->family() != (anyBase ? VelkType::Entity : families[k])) by = "family " + std::to_string(t->family());
            if (byName && loaded[k]) {
                for (int b = 0; b < bases; ++b)
                    if ((t->findAttribute(baseNames[b] + 1) != nullptr) != based[b]) by += std::string(" ") + baseNames[b];
                VelkAttribute* shared = t->findAttribute("shared");
                VelkType* owner = firstShared < 0 ? nullptr : baseTypes[firstShared]->record();
                if ((shared ? shared->owner() : nullptr) != owner) by += " shared";
            }
            if (got != want || gotAll != wantAll || !by.empty() || (t->isLoaded() != 0) != loaded[k]) {
                wrong = std::string(where) + ": type " + std::to_string(k) + " holds \"" + gotAll + "\"" +
                        (t->isLoaded() ? " (loaded)" : "") + (by.empty() ? "" : ", wrong: " + by) + ", the model \"" +
                        wantAll + "\"" + (loaded[k] ? " (loaded)" : "");
                return;
            }
        }
    }
    void begin(int k) {
        Run r = {++lastRun, k, lists[k].size()};
        running.push_back(r);
        ++runs[k];
    }
    void finish() {
        Run r = running.back();
        running.pop_back();
        for (std::vector<Entry>& l : lists)
            for (Entry& e : l)
                if (e.run == r.id) e.run = 0;
        std::vector<Entry>& own = lists[r.type];
        std::rotate(own.begin() + static_cast<ptrdiff_t>(shown[r.type]),
                    own.begin() + static_cast<ptrdiff_t>(r.start), own.end());
        shown[r.type] += own.size() - r.start;
        loaded[r.type] = true;
        if (running.empty()) endAll();
    }
    void stop() {
        Run r = running.back();
        running.pop_back();
        for (std::vector<Entry>& l : lists) {
            size_t n = 0;
            for (const Entry& e : l)
                if (e.run != r.id) l[n++] = e;
            l.resize(n);
        }
        if (running.empty()) endAll();
    }
    void endAll() {
        for (int k = 0; k < types; ++k) shown[k] = lists[k].size();
    }
    bool usable(int k) const {
        if (loaded[k]) return false;
        for (const Run& r : running)
            if (r.type == k) return false;
        return true;
    }
};
Program* program;

void init(VelkTypePtr& self) {
    Program& p = *program;
    int k = p.typeOf(self.record());
    p.begin(k);
    struct Guard {
        Program& p;
        bool finished = false;
        ~Guard() {
            if (!finished) p.stop();
        }
    } guard{p};
    const std::vector<Step>& steps = p.inits[k];
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        switch (s.kind) {
        case Step::Declare: {
            int on = s.on < 0 ? k : s.on;
            (*p.descriptors[on])->variable(velktype_int, names.text[k][i].c_str(), at(8));
            Entry e = {names.text[k][i].c_str(), p.running.back().id, -1};
            p.lists[on].push_back(e);
            break;
        }
        case Step::DeclareBase: {
            int on = s.on < 0 ? k : s.on;
            (*p.descriptors[on])->virtual_super(*baseTypes[s.base]);
            Entry e = {baseNames[s.base], p.running.back().id, s.base};
            p.lists[on].push_back(e);
            break;
        }
        case Step::Use:
            if (s.catches) {
                try {
                    (*p.descriptors[s.on])->force_load();
                } catch (const Stopped&) {
                }
            } else {
                (*p.descriptors[s.on])->force_load();
            }
            break;
        case Step::Stop:
            if (p.runs[k] == 1) throw Stopped();
            break;
        case Step::Check:
            p.check(("in type " + std::to_string(k) + "'s type-init, step " + std::to_string(i)).c_str());
            break;
        }
    }
    guard.finished = true;
    p.finish();
}

}  // namespace model

TEST(RunsStopping, RandomProgramsOfNestedRunsLeaveWhatAPlainModelOfTheirDeclarationsGives) {
    const unsigned programs = 1500;
    unsigned failed = 0;
    const VelkTypeInit baseInits[model::bases] = {model::base0Init, model::base1Init, model::base2Init};
    for (int b = 0; b < model::bases; ++b) {
        model::baseTypes[b] = newType("model_base", baseInits[b]);
        (*model::baseTypes[b])->force_load();
    }
    for (unsigned seed = 1; seed <= programs; ++seed) {
        model::Program p(seed);
        model::program = &p;
        for (int k = 0; k < model::types; ++k) {
            p.descriptors[k] = newType("model_type", model::init);
            p.families[k] = (*p.descriptors[k])->family();
        }
        // The top level uses types in an order of its own, then each until
        // it has loaded (each type-init stops only at its first run).
        for (int round = 0; round < 2 * model::types; ++round) {
            int k = round < model::types ? p.below(model::types) : round - model::types;
            while (!(*p.descriptors[k])->isLoaded()) {
                try {
                    (*p.descriptors[k])->force_load();
                } catch (const Stopped&) {
                }
                p.check(("after the top level used type " + std::to_string(k)).c_str(), true);
                if (!p.wrong.empty()) break;
            }
            if (!p.wrong.empty()) break;
        }
        if (p.wrong.empty()) {
            std::string inAnother;
            std::thread([&] {
                for (int k = 0; k < model::types; ++k) inAnother += attributesOf(p.descriptors[k]->record()) + ";";
            }).join();
            std::string here;
            for (int k = 0; k < model::types; ++k) here += attributesOf(p.descriptors[k]->record()) + ";";
            if (inAnother != here) p.wrong = "another thread reads \"" + inAnother + "\", this one \"" + here + "\"";
        }
        if (!p.wrong.empty() && failed++ < 5) ADD_FAILURE() << "seed " << seed << ": " << p.wrong;
    }
    model::program = nullptr;
    EXPECT_EQ(failed, 0u);
}

}  // namespace
