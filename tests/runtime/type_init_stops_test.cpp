// Type-inits that do not finish, nested in others or around others, and
// declarations made by hand whose allocations fail: the records they
// declared on and what reads by name find afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "velk/velk.h"
#include "velk/hooks.h"

#include "failing_allocations.h"
#include "hand_made_types.h"

using namespace failing_allocations;

namespace {

struct Stopped {};  // thrown by the type-inits below

// What a record holds, in a few words.
std::string held(VelkType* t) {
    std::string out = std::string("schema ") + (t->schemaName() ? t->schemaName() : "-") + " family " +
                      std::to_string(t->family()) + " declarations";
    for (unsigned i = 0; i < t->declarationCount(); ++i) out += " " + std::to_string(t->declaration(i).kind);
    out += " attributes";
    for (unsigned i = 0; i < t->attributeCount(); ++i) out += std::string(" ") + t->attribute(i)->name();
    return out;
}

// Two levels of nesting: the outer type-init declares on a record not yet
// loaded, then loads a type whose type-init loads that record, then throws.
struct TwoLevels {
    VelkTypePtr* used;    // loaded two levels down
    VelkTypePtr* loader;  // its type-init loads `used`
} twoLevels;

void usedInit(VelkTypePtr& self) {
    self->schema("used_whole").virtual_super(velktype_VelkStructure).variable(velktype_int, "own",
                                                                              reinterpret_cast<void*>(8));
}
void loaderInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    (*twoLevels.used)->force_load();
}
void declaresOnTheUsedOneAndThrows(VelkTypePtr& self) {
    (*twoLevels.used)->variable(velktype_int, "before_its_load", reinterpret_cast<void*>(12));
    self->schema("stopped");
    (*twoLevels.loader)->force_load();
    throw Stopped();
}

// A type loaded two type-inits down from one that throws stays loaded and
// whole, without what the outer one declared on it before its load, which
// its lists keep after its own declarations until the stop withdraws it.
TEST(TypeInitStops, ATypeLoadedTwoLevelsDownStaysLoadedAndWhole) {
    twoLevels.used = newType("stops_used", usedInit);
    twoLevels.loader = newType("stops_loader", loaderInit);
    VelkTypePtr* outer = newType("stops_outer", declaresOnTheUsedOneAndThrows);
    ObjectOf<1>::type = twoLevels.used;
    EXPECT_THROW((*outer)->force_load(), Stopped);
    EXPECT_FALSE((*outer)->isLoaded());
    EXPECT_EQ(held(outer->record()), "schema - family 0 declarations attributes");
    EXPECT_TRUE((*twoLevels.loader)->isLoaded());
    EXPECT_EQ(held(twoLevels.loader->record()), "schema - family 1 declarations 2 attributes");
    VelkType* used = twoLevels.used->record();
    ASSERT_TRUE(used->isLoaded());
    EXPECT_EQ(held(used), "schema used_whole family 1 declarations 3 2 4 attributes own");
    ObjectOf<1> object;
    VelkAttribute* a = used->findAttribute("own");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->owner(), used);
    EXPECT_EQ(object.getAttribute("own"), a);
    EXPECT_EQ(used->findAttribute("before_its_load"), nullptr);
    EXPECT_EQ(object.getAttribute("before_its_load"), nullptr);
}

// A nested type-init that declares an attribute on its own record, reads
// its record by name (lookups built from the run's declarations), and is
// stopped; the type-init around it catches that and runs it again to the
// end. Only the stopped run declares "withdrawn".
const char* const withdrawnName = "withdrawn";
const char* const keptName = "kept";
struct Reads {
    VelkAttribute* kept;
    VelkAttribute* withdrawn;
    VelkAttribute* keptOnObject;
    VelkAttribute* withdrawnOnObject;
    long keptAt;  // where the object's field lies, from the object's start; -1 for none
    long withdrawnAt;
};
long fieldAt(VelkObject& object, VelkAttribute* a) {
    return a ? static_cast<long>(static_cast<char*>(object.slotAddress(a, 0).ptr) - reinterpret_cast<char*>(&object))
             : -1;
}
Reads readByName(VelkTypePtr& type) {
    ObjectOf<2> object;
    Reads r = {type->findAttribute(keptName), type->findAttribute(withdrawnName), object.getAttribute(keptName),
               object.getAttribute(withdrawnName), -1, -1};
    // The runtime reads what it found.
    r.keptAt = fieldAt(object, r.keptOnObject);
    r.withdrawnAt = fieldAt(object, r.withdrawnOnObject);
    return r;
}
struct CaughtInside {
    VelkTypePtr* nested;
    int runs;
    bool caught;
    Reads inTheStoppedRun;
    Reads inTheOuterRun;  // after the nested one ran again
} caughtInside;

void stopsOnItsFirstRun(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, keptName, reinterpret_cast<void*>(8));
    if (++caughtInside.runs > 1) return;
    self->variable(velktype_int, withdrawnName, reinterpret_cast<void*>(12));
    caughtInside.inTheStoppedRun = readByName(self);
    throw Stopped();
}
void catchesTheNestedStop(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    try {
        (*caughtInside.nested)->force_load();
    } catch (const Stopped&) {
        caughtInside.caught = true;
    }
    (*caughtInside.nested)->force_load();
    caughtInside.inTheOuterRun = readByName(*caughtInside.nested);
}

// What a read finds once the nested type has loaded: its own attribute as
// the finished run declared it, and nothing of the stopped run.
void findsOnlyTheFinishedRun(const Reads& r, VelkType* nested) {
    ASSERT_EQ(nested->attributeCount(), 1u);
    VelkAttribute* kept = nested->attribute(0);
    EXPECT_EQ(r.kept, kept);
    EXPECT_EQ(r.keptOnObject, kept);
    EXPECT_EQ(r.withdrawn, nullptr);
    EXPECT_EQ(r.withdrawnOnObject, nullptr);
    EXPECT_EQ(r.keptAt, 8);
}

TEST(TypeInitStops, ReadsByNameAfterANestedStopCaughtInsideFindNothingOfTheStoppedRun) {
    caughtInside = CaughtInside();
    caughtInside.nested = newType("stops_nested", stopsOnItsFirstRun);
    VelkTypePtr* outer = newType("stops_catching", catchesTheNestedStop);
    ObjectOf<2>::type = caughtInside.nested;
    (*outer)->force_load();
    ASSERT_TRUE(caughtInside.caught);
    EXPECT_EQ(caughtInside.runs, 2);
    EXPECT_TRUE((*outer)->isLoaded());
    VelkType* nested = caughtInside.nested->record();
    ASSERT_TRUE(nested->isLoaded());
    EXPECT_EQ(held(nested), "schema - family 1 declarations 2 4 attributes kept");
    // The stopped run found its own declarations.
    EXPECT_NE(caughtInside.inTheStoppedRun.withdrawn, nullptr);
    EXPECT_EQ(caughtInside.inTheStoppedRun.withdrawnOnObject, caughtInside.inTheStoppedRun.withdrawn);
    EXPECT_EQ(caughtInside.inTheStoppedRun.withdrawnAt, 12);
    {
        SCOPED_TRACE("in the outer type-init, after the nested one ran again");
        findsOnlyTheFinishedRun(caughtInside.inTheOuterRun, nested);
    }
    {
        SCOPED_TRACE("after the outer type-init");
        findsOnlyTheFinishedRun(readByName(*caughtInside.nested), nested);
    }
    {
        SCOPED_TRACE("in another thread");
        Reads there = {};
        std::thread([&] { there = readByName(*caughtInside.nested); }).join();
        findsOnlyTheFinishedRun(there, nested);
    }
}

// A type-init whose first run declares one supertype, reads its record by
// name and throws, and whose next run declares another.
struct TwoSupertypes {
    VelkTypePtr* first;
    VelkTypePtr* second;
    int runs;
    VelkAttribute* foundInTheStoppedRun;
} twoSupertypes;

void firstSupertypeInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "of_the_first", reinterpret_cast<void*>(8));
}
void secondSupertypeInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "of_the_second", reinterpret_cast<void*>(8));
}
void changesItsSupertype(VelkTypePtr& self) {
    if (++twoSupertypes.runs == 1) {
        self->virtual_super(*twoSupertypes.first);
        twoSupertypes.foundInTheStoppedRun = self->findAttribute("of_the_first");
        throw Stopped();
    }
    self->virtual_super(*twoSupertypes.second).variable(velktype_int, "own", reinterpret_cast<void*>(16));
}

TEST(TypeInitStops, ASupertypeOfAStoppedRunLendsNoAttributes) {
    twoSupertypes = TwoSupertypes();
    twoSupertypes.first = newType("stops_first_super", firstSupertypeInit);
    twoSupertypes.second = newType("stops_second_super", secondSupertypeInit);
    VelkTypePtr* type = newType("stops_changing", changesItsSupertype);
    ObjectOf<3>::type = type;
    EXPECT_THROW((*type)->force_load(), Stopped);
    EXPECT_FALSE((*type)->isLoaded());
    EXPECT_NE(twoSupertypes.foundInTheStoppedRun, nullptr);
    ObjectOf<3> object;
    VelkType* t = type->record();
    EXPECT_EQ(t->findAttribute("of_the_first"), nullptr);
    EXPECT_EQ(object.getAttribute("of_the_first"), nullptr);
    EXPECT_EQ(twoSupertypes.runs, 2);
    ASSERT_TRUE(t->isLoaded());
    EXPECT_EQ(held(t), "schema - family 1 declarations 2 4 attributes own");
    const struct {
        const char* name;
        VelkType* owner;
    } found[] = {{"own", t}, {"of_the_second", twoSupertypes.second->record()}};
    for (const auto& f : found) {
        SCOPED_TRACE(f.name);
        VelkAttribute* a = t->findAttribute(f.name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->owner(), f.owner);
        EXPECT_EQ(object.getAttribute(f.name), a);
    }
    std::thread([&] {
        ObjectOf<3> there;
        EXPECT_EQ(there.getAttribute("of_the_first"), nullptr) << "in another thread";
        EXPECT_EQ(there.getAttribute("own"), t->attribute(0)) << "in another thread";
    }).join();
}

// A nested type-init that declares an attribute by hand on a loaded record,
// reads that record by name, on it and on an object of its class, and is
// stopped; the type-init around it catches that and reads the loaded
// record again before it declares anything. The stop withdrew the
// attribute: the reads after it find nothing of it.
const char* const byTheStoppedRun = "by_the_stopped_run";
struct OnALoadedOne {
    VelkTypePtr* loaded;
    VelkTypePtr* nested;
    bool caught;
    VelkAttribute* inTheStoppedRun;
    VelkAttribute* onObjectInTheStoppedRun;
    VelkAttribute* afterTheStop;
    VelkAttribute* onObjectAfterTheStop;
} onALoadedOne;

void loadedOneInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "its_own", reinterpret_cast<void*>(8));
}
void declaresOnTheLoadedOneAndStops(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    (*onALoadedOne.loaded)->variable(velktype_int, byTheStoppedRun, reinterpret_cast<void*>(12));
    onALoadedOne.inTheStoppedRun = (*onALoadedOne.loaded)->findAttribute(byTheStoppedRun);
    ObjectOf<4> object;
    onALoadedOne.onObjectInTheStoppedRun = object.getAttribute(byTheStoppedRun);
    throw Stopped();
}
void readsTheLoadedOneAfterTheStop(VelkTypePtr& self) {
    try {
        (*onALoadedOne.nested)->force_load();
    } catch (const Stopped&) {
        onALoadedOne.caught = true;
    }
    ObjectOf<4> object;
    onALoadedOne.afterTheStop = (*onALoadedOne.loaded)->findAttribute(byTheStoppedRun);
    onALoadedOne.onObjectAfterTheStop = object.getAttribute(byTheStoppedRun);
    self->virtual_super(velktype_VelkStructure);
}

TEST(TypeInitStops, ReadsAfterACaughtStopFindNothingThatTheStoppedRunDeclaredOnALoadedRecord) {
    onALoadedOne = OnALoadedOne();
    onALoadedOne.loaded = newType("stops_loaded_one", loadedOneInit);
    onALoadedOne.nested = newType("stops_on_the_loaded_one", declaresOnTheLoadedOneAndStops);
    VelkTypePtr* outer = newType("stops_reading_after", readsTheLoadedOneAfterTheStop);
    ObjectOf<4>::type = onALoadedOne.loaded;
    VelkType* loaded = onALoadedOne.loaded->record();
    ASSERT_NE(loaded->findAttribute("its_own"), nullptr);  // loaded, and read by name
    (*outer)->force_load();
    ASSERT_TRUE(onALoadedOne.caught);
    EXPECT_TRUE((*outer)->isLoaded());
    EXPECT_NE(onALoadedOne.inTheStoppedRun, nullptr);
    EXPECT_EQ(onALoadedOne.onObjectInTheStoppedRun, onALoadedOne.inTheStoppedRun);
    EXPECT_EQ(onALoadedOne.afterTheStop, nullptr) << "on the record, in the run that caught the stop";
    EXPECT_EQ(onALoadedOne.onObjectAfterTheStop, nullptr) << "on an object, in the run that caught the stop";
    EXPECT_EQ(held(loaded), "schema - family 1 declarations 2 4 attributes its_own");
    ObjectOf<4> object;
    EXPECT_EQ(loaded->findAttribute(byTheStoppedRun), nullptr) << "after the runs";
    EXPECT_EQ(object.getAttribute(byTheStoppedRun), nullptr) << "after the runs";
}

#if !defined(_WIN32)
// Every variable declared on the record has its attribute, in the same
// order, and a read by name finds it where it was declared.
void everyVariableHasItsAttribute(VelkType* t, unsigned variables) {
    unsigned seen = 0;
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const VelkType::Declaration& d = t->declaration(i);
        if (d.kind != VelkType::Declaration::Variable) continue;
        SCOPED_TRACE(d.name);
        ASSERT_LT(seen, t->attributeCount()) << "a declaration without its attribute";
        VelkAttribute* a = t->attribute(seen++);
        EXPECT_EQ(a->name(), d.name);
        EXPECT_EQ(a->declaredAddress(), d.address);
        EXPECT_EQ(a->owner(), t);
        EXPECT_EQ(t->findAttribute(d.name), a);
    }
    EXPECT_EQ(seen, t->attributeCount()) << "an attribute without its declaration";
    EXPECT_EQ(seen, variables);
}

// A variable declared by hand, outside any type-init, with each of its
// allocations failing in turn (each on a record of its own, as the others
// were before: room a failed declaration made stays): it is declared with
// its attribute or not at all, and once allocations work it is declared.
TEST(TypeInitStops, AVariableDeclaredByHandWhoseAllocationFailsIsDeclaredWhole) {
    static const char* const names[] = {"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7"};
    const struct {
        const char* name;
        unsigned before;  // variables declared on the record first
    } cases[] = {
        {"the record's first declaration", 0},
        {"a record with room for more", 3},
        {"a record whose declarations and attributes fill their room", 8},
    };
    const char* const added = "added";
    void* const address = reinterpret_cast<void*>(64);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long points = -1, stopped = 0;
        for (long k = 0; points < 0; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k + 1) + " fails");
            VelkType* t = newType("stops_by_hand", nullptr)->record();
            for (unsigned i = 0; i < c.before; ++i)
                t->variable(velktype_int, names[i], reinterpret_cast<void*>(8 + 4 * i));
            bool threw = false;
            allocationsCounted = 0;
            allocationsBeforeFailure = k;
            try {
                t->variable(velktype_int, added, address);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            allocationsBeforeFailure = -1;
            if (threw) {
                ++stopped;
                ASSERT_NO_FATAL_FAILURE(everyVariableHasItsAttribute(t, c.before));
                ASSERT_EQ(t->findAttribute(added), nullptr);
                t->variable(velktype_int, added, address);  // allocations work again
            } else {
                points = allocationsCounted;
            }
            ASSERT_NO_FATAL_FAILURE(everyVariableHasItsAttribute(t, c.before + 1));
            VelkAttribute* a = t->findAttribute(added);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->declaredAddress(), address);
        }
        EXPECT_GT(points, 0) << "the declaration allocates";
        EXPECT_EQ(stopped, points) << "every allocation was made to fail";
    }
}
#endif

}  // namespace
