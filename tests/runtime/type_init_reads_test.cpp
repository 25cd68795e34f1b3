// Reads by name inside type-inits: of the record being declared, of its
// supertypes and bases declared later in the run, in nested runs; and what
// the run's own lookups leave once the run is over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velk/velk.h"
#include "velk/hooks.h"

#include "hand_made_types.h"
#include "sanitizers.h"

#if !defined(_WIN32)
#  include <malloc.h>
#endif
#if defined(VELK_TEST_TSAN) || defined(VELK_TEST_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Where an object's field of `a` lies, from the object's start; -1 for none.
long fieldAt(VelkObject& object, VelkAttribute* a) {
    return a ? static_cast<long>(static_cast<char*>(object.slotAddress(a, 0).ptr) - reinterpret_cast<char*>(&object))
             : -1;
}

// What a read of one name inside a type-init found: on the record, on an
// object of its class, and where the object's field lies.
struct Read {
    VelkAttribute* onRecord;
    VelkAttribute* onObject;
    long fieldAt;
};
template <int Test>
Read readName(VelkTypePtr& type, const char* name) {
    ObjectOf<Test> object;
    VelkAttribute* onObject = object.getAttribute(name);
    Read r = {type->findAttribute(name), onObject, fieldAt(object, onObject)};
    return r;
}

// The read found `a` both ways, its field at `offset`.
void found(const Read& r, VelkAttribute* a, long offset) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r.onRecord, a);
    EXPECT_EQ(r.onObject, a);
    EXPECT_EQ(r.fieldAt, offset);
}

// A type-init that declares one attribute, reads it by name, declares a
// second and reads that.
struct TwoInTurn {
    Read first, second;
    Read firstAgain;
} twoInTurn;

void declaresAndReadsInTurn(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "sr_a", at(8));
    twoInTurn.first = readName<1>(self, "sr_a");
    self->variable(velktype_int, "sr_b", at(12));
    twoInTurn.second = readName<1>(self, "sr_b");
    twoInTurn.firstAgain = readName<1>(self, "sr_a");
}

TEST(TypeInitReads, AReadOfTheRecordBeingDeclaredFindsWhatWasDeclaredAfterTheFirstRead) {
    twoInTurn = TwoInTurn();
    VelkTypePtr* type = newType("reads_in_turn", declaresAndReadsInTurn);
    ObjectOf<1>::type = type;
    (*type)->force_load();
    VelkType* t = type->record();
    ASSERT_EQ(t->attributeCount(), 2u);
    {
        SCOPED_TRACE("sr_a, in the type-init");
        found(twoInTurn.first, t->attribute(0), 8);
    }
    {
        SCOPED_TRACE("sr_b, in the type-init after sr_a was read");
        found(twoInTurn.second, t->attribute(1), 12);
    }
    {
        SCOPED_TRACE("sr_a again, in the type-init");
        found(twoInTurn.firstAgain, t->attribute(0), 8);
    }
    ObjectOf<1> object;
    EXPECT_EQ(t->findAttribute("sr_b"), t->attribute(1)) << "after the type-init";
    EXPECT_EQ(object.getAttribute("sr_b"), t->attribute(1)) << "after the type-init";
}

// A type-init that declares a name only where a read by name does not find
// it: each name once, however many times the type-init asks.
void declaresWhatItDoesNotFind(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    long offset = 8;
    for (const char* name : {"x", "y", "x", "y", "x"}) {
        if (!self->findAttribute(name)) self->variable(velktype_int, name, at(offset));
        offset += 4;
    }
}

TEST(TypeInitReads, ATypeInitThatDeclaresWhatItDoesNotFindDeclaresEachNameOnce) {
    VelkTypePtr* type = newType("reads_before_declaring", declaresWhatItDoesNotFind);
    (*type)->force_load();
    VelkType* t = type->record();
    ASSERT_EQ(t->attributeCount(), 2u);
    EXPECT_STREQ(t->attribute(0)->name(), "x");
    EXPECT_STREQ(t->attribute(1)->name(), "y");
    EXPECT_EQ(t->findAttribute("x"), t->attribute(0));
    EXPECT_EQ(t->findAttribute("y"), t->attribute(1));
}

// Supertypes (each the base of a part) declared after a read of the record
// inside its type-init: the next read answers them, the record's own
// attributes declared meanwhile, and the parts' places.
VelkTypePtr* firstSuper;
VelkTypePtr* secondSuper;
struct LaterSupers {
    Read ofTheFirst, ofTheSecond, own;
    unsigned firstOffset, secondOffset;
} laterSupers;

void firstSuperInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "of_the_first", at(8));
}
void secondSuperInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "of_the_second", at(12));
}
void declaresSupersInTurn(VelkTypePtr& self) {
    self->virtual_super(*firstSuper).superOffset(self, *firstSuper, 4);
    laterSupers.ofTheFirst = readName<2>(self, "of_the_first");
    laterSupers.firstOffset = self->baseOffset(firstSuper->record());
    self->virtual_super(*secondSuper).superOffset(self, *secondSuper, 16).variable(velktype_int, "own", at(20));
    laterSupers.ofTheSecond = readName<2>(self, "of_the_second");
    laterSupers.own = readName<2>(self, "own");
    laterSupers.secondOffset = self->baseOffset(secondSuper->record());
}

TEST(TypeInitReads, ReadsAnswerSupertypesAndBasesDeclaredAfterAnEarlierRead) {
    laterSupers = LaterSupers();
    firstSuper = newType("reads_first_super", firstSuperInit);
    secondSuper = newType("reads_second_super", secondSuperInit);
    VelkTypePtr* type = newType("reads_later_supers", declaresSupersInTurn);
    ObjectOf<2>::type = type;
    (*type)->force_load();
    VelkType* t = type->record();
    ASSERT_EQ(t->attributeCount(), 1u);
    for (VelkTypePtr* super : {firstSuper, secondSuper}) {
        (*super)->force_load();  // also where no read in the run loaded it
        ASSERT_EQ((*super)->attributeCount(), 1u);
    }
    EXPECT_EQ(laterSupers.firstOffset, 4u);
    EXPECT_EQ(laterSupers.secondOffset, 16u) << "a base declared after a read of the bases";
    {
        SCOPED_TRACE("the first supertype's, read first");
        found(laterSupers.ofTheFirst, (*firstSuper)->attribute(0), 4 + 8);
    }
    {
        SCOPED_TRACE("the second supertype's, declared after that read");
        found(laterSupers.ofTheSecond, (*secondSuper)->attribute(0), 16 + 12);
    }
    {
        SCOPED_TRACE("its own, declared after that read");
        found(laterSupers.own, t->attribute(0), 20);
    }
    EXPECT_EQ(t->baseOffset(secondSuper->record()), 16u) << "after the type-init";
}

// A nested run: the outer type-init declares on its record, loads a subtype
// of it whose type-init reads both by name, then declares more on its own
// record and reads the subtype and itself again.
VelkTypePtr* nestedSub;
VelkTypePtr* nestingSuper;
struct Nested {
    Read subFindsEarly;           // in the subtype's run
    Read subFindsLate, superFindsLate;  // in the outer run, after the nested one
} nested;

void subInit(VelkTypePtr& self) {
    self->virtual_super(*nestingSuper).superOffset(self, *nestingSuper, 0).variable(velktype_int, "sub_own", at(24));
    nested.subFindsEarly = readName<3>(self, "super_early");
}
void superInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "super_early", at(8));
    (*nestedSub)->force_load();
    self->variable(velktype_int, "super_late", at(12));
    nested.subFindsLate = readName<3>(*nestedSub, "super_late");
    nested.superFindsLate = readName<4>(self, "super_late");
}

TEST(TypeInitReads, AReadInANestedRunDoesNotHideWhatTheOuterRunDeclaresAfterIt) {
    nested = Nested();
    nestingSuper = newType("reads_nesting_super", superInit);
    nestedSub = newType("reads_nested_sub", subInit);
    ObjectOf<3>::type = nestedSub;
    ObjectOf<4>::type = nestingSuper;
    (*nestingSuper)->force_load();
    VelkType* super = nestingSuper->record();
    ASSERT_EQ(super->attributeCount(), 2u);
    {
        SCOPED_TRACE("the supertype's first attribute, read in the subtype's run");
        found(nested.subFindsEarly, super->attribute(0), 8);
    }
    {
        SCOPED_TRACE("the supertype's later attribute, read on the subtype in the outer run");
        found(nested.subFindsLate, super->attribute(1), 12);
    }
    {
        SCOPED_TRACE("the supertype's later attribute, read on itself in the outer run");
        found(nested.superFindsLate, super->attribute(1), 12);
    }
    ObjectOf<3> object;
    EXPECT_EQ(object.getAttribute("super_late"), super->attribute(1)) << "after the runs";
}

// A read by name whose build runs a supertype's type-init that declares on
// the record being read, after the build has read that record's attributes.
VelkTypePtr* declaringSuper;
VelkTypePtr* declaredOn;
struct DuringTheBuild {
    Read late, own;
} duringTheBuild;

void declaresOnItsSubtype(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    (*declaredOn)->variable(velktype_int, "by_the_supertype", at(16));
}
void readsWhatItsSupertypeDeclares(VelkTypePtr& self) {
    self->variable(velktype_int, "own", at(8)).virtual_super(*declaringSuper);
    duringTheBuild.own = readName<5>(self, "own");
    duringTheBuild.late = readName<5>(self, "by_the_supertype");
}

TEST(TypeInitReads, AReadAnswersWhatATypeInitThatItRanDeclaredOnTheRecord) {
    duringTheBuild = DuringTheBuild();
    declaringSuper = newType("reads_declaring_super", declaresOnItsSubtype);
    declaredOn = newType("reads_declared_on", readsWhatItsSupertypeDeclares);
    ObjectOf<5>::type = declaredOn;
    (*declaredOn)->force_load();
    VelkType* t = declaredOn->record();
    ASSERT_EQ(t->attributeCount(), 2u);
    EXPECT_TRUE((*declaringSuper)->isLoaded());
    {
        SCOPED_TRACE("its own");
        found(duringTheBuild.own, t->attribute(0), 8);
    }
    {
        SCOPED_TRACE("declared by the supertype's type-init that the read ran");
        found(duringTheBuild.late, t->attribute(1), 16);
    }
}

// A type loaded and read by name, on which another type's type-init
// declares an attribute by hand: reads find it in that run and after it,
// in any thread.
VelkTypePtr* loadedBefore;
Read foundInTheOtherRun;

void loadedBeforeInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "first_own", at(8));
}
void declaresOnALoadedType(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    (*loadedBefore)->variable(velktype_int, "late", at(12));
    foundInTheOtherRun = readName<8>(*loadedBefore, "late");
}

TEST(TypeInitReads, ReadsFindWhatAnotherTypesRunDeclaredOnALoadedRecord) {
    foundInTheOtherRun = Read();
    loadedBefore = newType("reads_loaded_before", loadedBeforeInit);
    // (Made before the reads: a new descriptor renews every lookup.)
    VelkTypePtr* declaring = newType("reads_declaring_on_a_loaded_one", declaresOnALoadedType);
    ObjectOf<8>::type = loadedBefore;
    VelkType* t = loadedBefore->record();
    t->force_load();
    found(readName<8>(*loadedBefore, "first_own"), t->attribute(0), 8);
    EXPECT_EQ(readName<8>(*loadedBefore, "late").onObject, nullptr);
    (*declaring)->force_load();
    ASSERT_EQ(t->attributeCount(), 2u);
    {
        SCOPED_TRACE("in the run that declared it");
        found(foundInTheOtherRun, t->attribute(1), 12);
    }
    {
        SCOPED_TRACE("after the run");
        found(readName<8>(*loadedBefore, "late"), t->attribute(1), 12);
    }
    {
        SCOPED_TRACE("in another thread");
        Read there = {};
        std::thread([&] { there = readName<8>(*loadedBefore, "late"); }).join();
        found(there, t->attribute(1), 12);
    }
}

// Blocks of the heap of every size up to `largest`, several of each, zeroed:
// made in the thread that freed a block, they take its place again (the
// heap hands a thread the blocks it freed last first), so that a read of
// the freed block finds zeros in place of what it held.
struct ZeroedBlocks {
    std::vector<void*> blocks;
    explicit ZeroedBlocks(size_t largest) {
        for (size_t size = 16; size <= largest; size += 16)
            for (int i = 0; i < 4; ++i) {
                void* p = std::malloc(size);
                std::memset(p, 0, size);
                blocks.push_back(p);
            }
    }
    ~ZeroedBlocks() {
        for (void* p : blocks) std::free(p);
    }
};

// Reads whose build of the record's lookups loads a supertype first, whose
// type-init reads the record by name or declares on it.
VelkTypePtr* notYetLoaded;  // the supertype
VelkTypePtr* loadedFirst;   // its subtype, loaded before it
VelkAttribute* foundByTheSupertype;

void readsItsLoadedSubtype(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "s_a", at(16));
    ObjectOf<9> object;
    foundByTheSupertype = object.getAttribute("t_a");
}
void declaresOnItsLoadedSubtype(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "s_a", at(16));
    (*loadedFirst)->variable(velktype_int, "late", at(20));
}
void subtypeOfTheUnloaded(VelkTypePtr& self) {
    self->virtual_super(*notYetLoaded).superOffset(self, *notYetLoaded, 0).variable(velktype_int, "t_a", at(8));
}
// Reads the subtype on its record, then through an object of its class a
// name that no read remembered, over heap blocks cleared where the record's
// lookups of the supertype's run were.
Read foundInTheOuterRun;
void readsTheSubtypeTwice(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    if (!(*loadedFirst)->findAttribute("t_a")) std::abort();
    ZeroedBlocks reuse(4096);
    foundInTheOuterRun = readName<9>(*loadedFirst, "s_a");
}

TEST(TypeInitReads, ARunReadsALoadedRecordWhoseSupertypesRunReadItByName) {
    foundByTheSupertype = nullptr;
    foundInTheOuterRun = Read();
    notYetLoaded = newType("reads_not_yet_loaded", readsItsLoadedSubtype);
    loadedFirst = newType("reads_loaded_first", subtypeOfTheUnloaded);
    VelkTypePtr* outer = newType("reads_the_subtype_twice", readsTheSubtypeTwice);
    ObjectOf<9>::type = loadedFirst;
    (*loadedFirst)->force_load();
    ASSERT_FALSE((*notYetLoaded)->isLoaded());
    (*outer)->force_load();
    VelkType* t = loadedFirst->record();
    EXPECT_EQ(foundByTheSupertype, t->attribute(0)) << "in the supertype's run";
    found(foundInTheOuterRun, (*notYetLoaded)->attribute(0), 16);
}

TEST(TypeInitReads, ReadsThroughObjectsFindWhatASupertypeLoadedByTheFirstReadDeclaredOnTheRecord) {
    notYetLoaded = newType("reads_declaring_when_loaded", declaresOnItsLoadedSubtype);
    loadedFirst = newType("reads_declared_on_when_read", subtypeOfTheUnloaded);
    ObjectOf<10>::type = loadedFirst;
    (*loadedFirst)->force_load();
    ASSERT_FALSE((*notYetLoaded)->isLoaded());
    ObjectOf<10> object;
    VelkType* t = loadedFirst->record();
    EXPECT_EQ(object.getAttribute("t_a"), t->attribute(0));  // loads the supertype
    ASSERT_EQ(t->attributeCount(), 2u);
    VelkAttribute* late = t->attribute(1);
    EXPECT_EQ(object.getAttribute("late"), late) << "through an object";
    EXPECT_EQ(fieldAt(object, object.getAttribute("late")), 20);
    EXPECT_EQ(t->findAttribute("late"), late) << "on the record";
    VelkAttribute* there = nullptr;
    std::thread([&] { there = ObjectOf<10>().getAttribute("late"); }).join();
    EXPECT_EQ(there, late) << "in another thread";
}

// A chain of supertypes none of which is loaded, each the supertype of the
// next: the first read of the last by name loads them all. One of them, as
// it loads, reads another further up the chain by name (a build of its own
// in the middle of the first read's) and declares on the record below it,
// which that read has looked at already.
struct Chain {
    static const int length = 400;
    static const int readingOne = 200, readByIt = 100;
    std::vector<VelkTypePtr*> types;
    std::vector<const char*> names;  // "chain_<i>", each record's own attribute (kept, as the records are)
    std::vector<int> runs;           // of each type-init
    VelkAttribute* foundByTheReadingOne = nullptr;
} chain;

void chainInit(VelkTypePtr& self) {
    Chain& c = chain;
    int i = std::atoi(self->typeName() + std::strlen("reads_chain_"));
    ++c.runs[i];
    self->virtual_super(i ? *c.types[i - 1] : velktype_VelkStructure)
        .variable(velktype_int, c.names[i], at(8))
        .variable(velktype_int, "chain_shared", at(12));
    if (i == Chain::readingOne) {
        c.foundByTheReadingOne = (*c.types[Chain::readByIt])->findAttribute("chain_shared");
        (*c.types[i + 1])->variable(velktype_int, "chain_late", at(16));
    }
}

TEST(TypeInitReads, TheFirstReadOfALongChainOfSupertypesLoadsEachOnceAndAnswersWhatTheyDeclared) {
    Chain& c = chain;
    c = Chain();
    for (int i = 0; i < Chain::length; ++i) {
        c.names.push_back((new std::string("chain_" + std::to_string(i)))->c_str());
        c.types.push_back(newType((new std::string("reads_chain_" + std::to_string(i)))->c_str(), chainInit));
    }
    c.runs.assign(Chain::length, 0);
    VelkType* last = c.types.back()->record();
    VelkAttribute* first = last->findAttribute("chain_0");  // the first read
    EXPECT_EQ(first, (*c.types[0])->attribute(0));
    for (int i = 0; i < Chain::length; ++i) EXPECT_EQ(c.runs[i], 1) << "the type-init of " << i;
    EXPECT_EQ(c.foundByTheReadingOne, (*c.types[Chain::readByIt])->attribute(1));
    VelkType* below = c.types[Chain::readingOne + 1]->record();
    ASSERT_EQ(below->attributeCount(), 3u);
    EXPECT_EQ(last->findAttribute("chain_late"), below->attribute(2));
    EXPECT_EQ(last->findAttribute("chain_shared"), last->attribute(1)) << "its own first";
    for (int i = 0; i < Chain::length; ++i) {
        VelkType* t = c.types[i]->record();
        EXPECT_EQ(last->findAttribute(c.names[i]), t->attribute(0)) << i;
        EXPECT_EQ(t->findAttribute("chain_shared"), t->attribute(1)) << i;
        EXPECT_EQ(t->findAttribute("chain_late"), i > Chain::readingOne ? below->attribute(2) : nullptr) << i;
    }
}

// Reads in a run of lookups built again after a declaration on the record
// being declared dropped the run's: each record's come where another's
// were, and each answers for its own record.
VelkTypePtr* runReadFirst;
VelkTypePtr* runReadSecond;
struct RunAgain {
    VelkAttribute* first[2];
    VelkAttribute* second[2];
} runAgain;

void readsTwoDeclaresAndReadsThemInTheOtherOrder(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    runAgain.first[0] = (*runReadFirst)->findAttribute("run_first");
    runAgain.second[0] = (*runReadSecond)->findAttribute("run_first");
    self->variable(velktype_int, "run_own", at(8));  // drops the run's lookups
    runAgain.second[1] = (*runReadSecond)->findAttribute("run_first");
    runAgain.first[1] = (*runReadFirst)->findAttribute("run_first");
}

TEST(TypeInitReads, ReadsInARunAfterItsLookupsWentAnswerEachForItsOwnRecord) {
    runAgain = RunAgain();
    runReadFirst = newType("reads_run_first", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "run_first", at(8));
    });
    runReadSecond = newType("reads_run_second", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "run_second", at(8));
    });
    (*runReadFirst)->force_load();
    (*runReadSecond)->force_load();
    (*newType("reads_two_in_the_other_order", readsTwoDeclaresAndReadsThemInTheOtherOrder))->force_load();
    VelkAttribute* own = (*runReadFirst)->attribute(0);
    EXPECT_EQ(runAgain.first[0], own);
    EXPECT_EQ(runAgain.second[0], nullptr);
    EXPECT_EQ(runAgain.second[1], nullptr) << "after the run's lookups went";
    EXPECT_EQ(runAgain.first[1], own) << "after the run's lookups went";
}

// What the run's lookups leave once the outermost run has ended.

// A type-init that reads an object of its class by name, then declares
// another attribute.
void readsThenDeclares(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "first", at(8));
    ObjectOf<6> object;
    if (object.getAttribute("first") != self->attribute(0)) std::abort();
    self->variable(velktype_int, "second", at(12));
}

TEST(TypeInitReads, AfterTheRunReadsFindWhatItDeclaredAfterItsReads) {
    VelkTypePtr* type = newType("reads_then_declares", readsThenDeclares);
    ObjectOf<6>::type = type;
    (*type)->force_load();
    VelkType* t = type->record();
    ASSERT_EQ(t->attributeCount(), 2u);
    ObjectOf<6> object;
    EXPECT_EQ(object.getAttribute("second"), t->attribute(1));
    EXPECT_EQ(fieldAt(object, object.getAttribute("second")), 12);
    EXPECT_EQ(t->findAttribute("second"), t->attribute(1));
}

// A type-init whose last act is a read by name of an object of its class
// (a check of what it declared). Its thread reads other names on that
// object once the run is over, after a type-init in another thread has run
// and declared: the answers are the record's, from lookups of its own
// (those of the first run are gone with it; the other run's lookups are
// that thread's).
void declaresThenChecks(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure)
        .variable(velktype_int, "checked", at(8))
        .variable(velktype_int, "unread", at(12));
    ObjectOf<7> object;
    if (object.getAttribute("checked") != self->attribute(0)) std::abort();
}
void declaresAndReads(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "elsewhere", at(8));
    if (!self->findAttribute("elsewhere")) std::abort();
}

TEST(TypeInitReads, ReadsAfterARunDoNotUseLookupsThatAnotherThreadsRunDropped) {
    VelkTypePtr* type = newType("reads_checked_at_the_end", declaresThenChecks);
    VelkTypePtr* other = newType("reads_in_another_thread", declaresAndReads);
    ObjectOf<7>::type = type;
    std::promise<void> loaded, otherRan;
    VelkAttribute* unread = nullptr;
    long unreadAt = 0;
    std::thread reader([&] {
        ObjectOf<7> object;
        (*type)->force_load();
        loaded.set_value();
        otherRan.get_future().wait();
        unread = object.getAttribute("unread");
        unreadAt = fieldAt(object, unread);
    });
    loaded.get_future().wait();
    (*other)->force_load();
    {
        ZeroedBlocks reuse(4096);
        otherRan.set_value();
        reader.join();
    }
    VelkType* t = type->record();
    ASSERT_EQ(t->attributeCount(), 2u);
    EXPECT_EQ(unread, t->attribute(1));
    EXPECT_EQ(unreadAt, 12);
}

// A type-init that reads scratch records by name and lets them go: one of
// a type that declares `only_first`, then, once that record is gone, one of
// a type that declares nothing (nothing then renews the run's lookups). The
// second record is made where the first was, where the heap gives its
// memory back first.
struct GoneScratch {
    VelkTypePtr* first;
    VelkTypePtr* second;
    bool sameRecord;
    VelkAttribute* firstFound;
    VelkAttribute* secondFound;
} goneScratch;

void declaresOnlyFirst(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "only_first", at(8));
}
void readsScratchRecordsInTurn(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    VelkType* first = nullptr;
    {
        VelkScratchTypePtr scratch(*goneScratch.first);
        scratch->force_load();
        goneScratch.firstFound = scratch->findAttribute("only_first");
        first = scratch.record();
    }
    VelkScratchTypePtr scratch(*goneScratch.second);
    scratch->force_load();
    goneScratch.sameRecord = scratch.record() == first;
    goneScratch.secondFound = scratch->findAttribute("only_first");
}

// In rounds until the second lands where the first was (a heap that sorts
// blocks by size and thread does not always give a block back at once).
TEST(TypeInitReads, AScratchRecordMadeWhereAGoneOneWasInTheSameRunAnswersForItself) {
    bool sameRecord = false;
    for (int round = 0; round < 64 && !sameRecord; ++round) {
        goneScratch = GoneScratch();
        goneScratch.first = newType("reads_scratch_first", declaresOnlyFirst);
        goneScratch.second = newType("reads_scratch_second", nullptr);
        VelkTypePtr* type = newType("reads_scratch_records", readsScratchRecordsInTurn);
        (*type)->force_load();
        EXPECT_NE(goneScratch.firstFound, nullptr);
        EXPECT_EQ(goneScratch.secondFound, nullptr) << "the second scratch record answered with the first's lookup";
        sameRecord = goneScratch.sameRecord;
    }
#if !defined(VELK_TEST_ASAN)
    // (The address sanitizer keeps freed memory from its next use.)
    EXPECT_TRUE(sameRecord) << "the second record was never made where the first was: this shows nothing";
#endif
}

// A scratch record made by another thread before a run and read by name in
// it (the run's lookups hold it), let go by that thread outside any
// type-init while the run waits; that thread then makes scratch records of a
// type that declares nothing, kept, until one lands where the gone one was
// (a thread's heap gives it the memory it freed last back first). The run
// reads that one by name: it finds none of the gone one's attributes.
struct HandedOver {
    VelkTypePtr* declaring;
    VelkTypePtr* empty;
    // The handles live here, so that the heap holds only the records.
    std::optional<VelkScratchTypePtr> scratch;
    std::optional<VelkScratchTypePtr> made[256];
    VelkScratchTypePtr* next;
    bool landed;
    VelkAttribute* found[2];
    std::promise<void> letGo, madeAgain;
    void reset() {
        scratch.reset();
        for (auto& m : made) m.reset();
        next = nullptr;
        landed = false;
        found[0] = found[1] = nullptr;
        letGo = std::promise<void>();
        madeAgain = std::promise<void>();
    }
} handedOver;

// The other thread's part.
void makesLetsGoAndMakesAgain(std::promise<void>& made) {
    HandedOver& h = handedOver;
    h.scratch.emplace(*h.declaring);
    (*h.scratch)->force_load();
    VelkType* gone = h.scratch->record();
    made.set_value();
    h.letGo.get_future().wait();
    h.scratch.reset();
    for (auto& m : h.made) {
        h.next = &m.emplace(*h.empty);
        if ((h.landed = h.next->record() == gone)) break;
    }
    h.madeAgain.set_value();
}

void readsAScratchRecordThatAnotherThreadLetsGo(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    HandedOver& h = handedOver;
    if (!(*h.scratch)->findAttribute("handed_a") || !(*h.scratch)->findAttribute("handed_b")) std::abort();
    h.letGo.set_value();
    h.madeAgain.get_future().wait();
    (*h.next)->force_load();
    h.found[0] = (*h.next)->findAttribute("handed_a");
    h.found[1] = (*h.next)->findAttribute("handed_b");
}

// Rounds until one lands where the gone one was: a heap that sorts blocks
// by thread (Windows) does not always give them back to the thread that
// freed them.
TEST(TypeInitReads, AScratchRecordLetGoByAnotherThreadLeavesNothingThatAnswersForTheNextOneThere) {
    HandedOver& h = handedOver;
    bool landed = false;
    for (int round = 0; round < 64 && !landed; ++round) {
        h.reset();
        h.declaring = newType("reads_handed_over", [](VelkTypePtr& self) {
            self->virtual_super(velktype_VelkStructure)
                .variable(velktype_int, "handed_a", at(8))
                .variable(velktype_int, "handed_b", at(12));
        });
        h.empty = newType("reads_handed_over_empty", nullptr);
        VelkTypePtr* type = newType("reads_a_handed_over_scratch_record", readsAScratchRecordThatAnotherThreadLetsGo);
        std::promise<void> made;
        std::thread other(makesLetsGoAndMakesAgain, std::ref(made));
        made.get_future().wait();
        (*type)->force_load();
        other.join();
        EXPECT_EQ(h.found[0], nullptr) << "the next scratch record answered with the gone one's lookups";
        EXPECT_EQ(h.found[1], nullptr) << "the next scratch record answered with the gone one's lookups";
        landed = h.landed;
    }
#if !defined(VELK_TEST_ASAN)
    // (The address sanitizer keeps freed memory from its next use.)
    EXPECT_TRUE(landed) << "no next record was made where the gone one was: this shows nothing";
#endif
    h.reset();
}

#if !defined(_WIN32)
// The heap's bytes in use (the sanitizer's count where it keeps the heap).
size_t heapInUse() {
#  if defined(VELK_TEST_TSAN) || defined(VELK_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#  else
    return mallinfo2().uordblks;
#  endif
}

// A type-init that makes scratch records of a type that declares nothing
// (no declaration renews the run's lookups) one after another, reads each
// by name and lets it go: what the run keeps of them does not grow with
// their number (each keeps lookups of some 300 bytes while the run lasts,
// and each read searches those of the others, where the run keeps them
// all).
struct OneAfterAnother {
    VelkTypePtr* of;
    size_t early, late;
    bool noneFound;
} oneAfterAnother;

void readsScratchRecordsOneAfterAnother(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    OneAfterAnother& o = oneAfterAnother;
    o.noneFound = true;
    for (int i = 0; i < 2000; ++i) {
        if (i == 100) o.early = heapInUse();
        VelkScratchTypePtr scratch(*o.of);
        scratch->force_load();
        o.noneFound = o.noneFound && !scratch->findAttribute("only_first");
    }
    o.late = heapInUse();
}

TEST(TypeInitReads, ARunThatReadsScratchRecordsOneAfterAnotherKeepsNoneOfTheirLookups) {
    OneAfterAnother& o = oneAfterAnother;
    o = OneAfterAnother();
    o.of = newType("reads_one_after_another_of", nullptr);
    VelkTypePtr* type = newType("reads_scratch_records_one_after_another", readsScratchRecordsOneAfterAnother);
    (*type)->force_load();
    EXPECT_TRUE(o.noneFound);
    EXPECT_LT(o.late, o.early + 64 * 1024) << o.late - o.early << " bytes more after 1,900 scratch records";
}

// A type-init that, 1,000 times, declares on a record loaded before and
// reads a loaded type of 64 attributes by name: each declaration makes the
// run's lookups of that type old, so each read builds them again (some 6 KB)
// in place of the old ones, which go. What the run keeps is the record's
// 1,000 declarations and one build.
struct Renewed {
    VelkTypePtr* declaredOn;
    VelkTypePtr* wide;
    size_t before, after;
    bool allFound;
} renewed;

void declaresAndReadsAWideTypeInTurn(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    Renewed& r = renewed;
    r.allFound = (*r.wide)->findAttribute("wide_0") != nullptr;
    r.before = heapInUse();
    for (int i = 0; i < 1000; ++i) {
        (*r.declaredOn)->variable(velktype_int, "renewing", at(8));
        r.allFound = r.allFound && (*r.wide)->findAttribute("wide_63");
    }
    r.after = heapInUse();
}

TEST(TypeInitReads, LookupsThatARunBuildsAgainReplaceTheOldOnesWhichGo) {
    Renewed& r = renewed;
    r = Renewed();
    r.declaredOn = newType("reads_renewing_declared_on", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure);
    });
    static char names[64][8];
    r.wide = newType("reads_renewing_wide", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure);
        for (int i = 0; i < 64; ++i) {
            std::snprintf(names[i], sizeof names[i], "wide_%d", i);
            self->variable(velktype_int, names[i], at(8 + 4 * i));
        }
    });
    VelkTypePtr* type = newType("reads_renewing", declaresAndReadsAWideTypeInTurn);
    (*r.declaredOn)->force_load();
    (*r.wide)->force_load();
    (*type)->force_load();
    EXPECT_TRUE(r.allFound);
    EXPECT_LT(r.after, r.before + 1024 * 1024) << r.after - r.before << " bytes more after 1,000 builds";
}

// Rounds of a declaration by hand, outside type-inits, of one more name on
// a loaded record of 64 attributes, each followed by a read of it: each read
// builds the record's lookups again, bigger (some 6 KB at first, 200 KB by
// the end), in place of the old ones, which the next declaration frees. What
// the rounds keep is the record's 1,000 declarations and attributes and two
// builds, some 0.6 MB; keeping every build would be some 70 MB.
TEST(TypeInitReads, LookupsReplacedBeforeADeclarationByHandGoWithIt) {
    static char names[64][8];
    VelkTypePtr* wide = newType("reads_by_hand_wide", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure);
        for (int i = 0; i < 64; ++i) {
            std::snprintf(names[i], sizeof names[i], "wide_%d", i);
            self->variable(velktype_int, names[i], at(8 + 4 * i));
        }
    });
    static std::vector<std::string> declared(1000);
    for (int i = 0; i < 1000; ++i) declared[i] = "by_hand_" + std::to_string(i);
    bool allFound = (*wide)->findAttribute("wide_0") != nullptr;
    const size_t before = heapInUse();
    for (int i = 0; i < 1000; ++i) {
        (*wide)->variable(velktype_int, declared[i].c_str(), at(8));
        allFound = allFound && (*wide)->findAttribute(declared[i].c_str()) && (*wide)->findAttribute("wide_63");
    }
    const size_t after = heapInUse();
    EXPECT_TRUE(allFound);
    EXPECT_LT(after, before + 2 * 1024 * 1024) << after - before << " bytes more after 1,000 rounds";
}

// A type-init that declares on a record loaded before, then reads two
// loaded types by name in turn, 20,000 times each (its own name and the
// other's): the declaration makes the published lookups of both old, so the
// run builds lookups of each for itself, once, and each read finds them
// again by its record's place in the run's list. What the run keeps does not
// grow with the reads (a record that did not know its place would build
// them again at each read, some 300 bytes each).
struct ReadInTurn {
    VelkTypePtr* declaredOn;
    VelkTypePtr* read[2];
    VelkAttribute* own[2];
    size_t before, after;
    bool allFound;
} readInTurn;

const char* const readInTurnNames[2] = {"in_turn_first", "in_turn_second"};

void declaresAndReadsTwoLoadedTypesInTurn(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    ReadInTurn& r = readInTurn;
    (*r.declaredOn)->variable(velktype_int, "in_turn_late", at(8));
    r.allFound = true;
    for (int i = 0; i < 20000; ++i) {
        if (i == 1) r.before = heapInUse();
        for (int k = 0; k < 2; ++k)
            r.allFound = r.allFound && (*r.read[k])->findAttribute(readInTurnNames[k]) == r.own[k] &&
                         !(*r.read[k])->findAttribute(readInTurnNames[1 - k]);
    }
    r.after = heapInUse();
}

TEST(TypeInitReads, ARunThatReadsLoadedTypesInTurnBuildsTheLookupsOfEachOnce) {
    ReadInTurn& r = readInTurn;
    r = ReadInTurn();
    r.declaredOn = newType("reads_in_turn_declared_on", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure);
    });
    r.read[0] = newType("reads_in_turn_first", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, readInTurnNames[0], at(8));
    });
    r.read[1] = newType("reads_in_turn_second", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, readInTurnNames[1], at(8));
    });
    VelkTypePtr* type = newType("reads_two_in_turn", declaresAndReadsTwoLoadedTypesInTurn);
    (*r.declaredOn)->force_load();
    for (int k = 0; k < 2; ++k) {
        (*r.read[k])->force_load();
        r.own[k] = (*r.read[k])->attribute(0);
        ASSERT_EQ((*r.read[k])->findAttribute(readInTurnNames[k]), r.own[k]);  // published
    }
    (*type)->force_load();
    EXPECT_TRUE(r.allFound);
    EXPECT_LT(r.after, r.before + 1024 * 1024) << r.after - r.before << " bytes more after 80,000 reads";
}
#endif

}  // namespace
