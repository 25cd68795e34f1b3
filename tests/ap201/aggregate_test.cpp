// Aggregate classes: members by kind, element reads, copies.
#include <gtest/gtest.h>

#include <vector>

#include "ArrayOfstp_cartesian_point.h"
#include "BagOfstp_composite_curve.h"
#include "ListOfstp_direction.h"
#include "SetOfstp_person.h"
#include "stp_cartesian_point.h"
#include "stp_composite_curve.h"
#include "stp_direction.h"
#include "stp_person.h"
#include "trace.h"

namespace {

// Each add returns the aggregate it was called on, also when it adds nothing, which is what lets
// the calls be chained. The second add of `p` leaves the set at one element, while the bag takes
// `c` twice and declines it the third time, through addIfAbsent.
TEST(Aggregates, SetsAddOnlyAbsentElementsBagsAndListsAppend) {
    VelkDesign design;
    stp_person* p = new (&design) stp_person;
    SetOfstp_person* set = new (&design) SetOfstp_person;
    EXPECT_EQ(set->add(p)->add(p), set);
    EXPECT_EQ(set->size(), 1u);

    stp_composite_curve* c = new (&design) stp_composite_curve;
    BagOfstp_composite_curve* bag = new (&design) BagOfstp_composite_curve;
    bag->add(c)->add(c);
    EXPECT_EQ(bag->size(), 2u);
    bag->addIfAbsent(c);
    EXPECT_EQ(bag->size(), 2u);

    stp_direction* d = new (&design) stp_direction;
    ListOfstp_direction* list = new (&design) ListOfstp_direction;
    // insert takes the element first and then the position: from d, d the null goes in at 1 and
    // the second d moves up, giving d, null, d.
    list->add(d)->add(d)->insert(0, 1);
    EXPECT_EQ(list->size(), 3u);
    EXPECT_EQ(list->get(1), nullptr);
    EXPECT_EQ(list->get(2), d);
}

TEST(Aggregates, ReadsAreBoundedAndFindAnswersAllBitsWhenAbsent) {
    VelkDesign design;
    SetOfstp_person* set = new (&design) SetOfstp_person;
    EXPECT_EQ(set->first(), nullptr);
    EXPECT_EQ(set->last(), nullptr);
    stp_person* a = new (&design) stp_person;
    stp_person* b = new (&design) stp_person;
    set->add(a)->add(b);
    // With two elements, size() is the first index out of range and must answer null; the line
    // below reads index 1, the last one in range.
    EXPECT_EQ(set->get(set->size()), nullptr);
    EXPECT_EQ((*set)[set->size() - 1], set->last());
    EXPECT_EQ(set->first(), a);
    EXPECT_EQ(set->find(b), 1u);
    stp_person* absent = new (&design) stp_person;
    EXPECT_EQ(set->find(absent), ~0u);
    EXPECT_EQ(set->contains(absent), 0);
    // Removal closes the gap: b moves from index 1 to 0, in the raw array that _data() gives as
    // well.
    set->removeValue(a);
    EXPECT_EQ(set->first(), b);
    EXPECT_EQ(set->_data()[0], b);
}

// Two elements, then the first removed: the slot past the end still holds
// the second, and get() answers null for it.
template <class A, class E>
void getPastTheEnd(const char* name, A* (*fill)(A*, E*, E*)) {
    VelkDesign design;
    A* aggregate = new (&design) A;
    E* a = new (&design) E;
    E* b = new (&design) E;
    // The caller supplies the filling, since the set, bag and list take add while the array takes
    // put with a position.
    fill(aggregate, a, b);
    aggregate->removeValue(a);
    ASSERT_EQ(aggregate->size(), 1u) << name;
    EXPECT_EQ(aggregate->get(0), b) << name;
    EXPECT_EQ(aggregate->get(1), nullptr) << name;
    EXPECT_EQ((*aggregate)[1], nullptr) << name;
    EXPECT_EQ(aggregate->get(2), nullptr) << name;
    EXPECT_EQ(aggregate->last(), b) << name;
}

TEST(Aggregates, GetAnswersNullFromSizeOn) {
    // The types are written out because template deduction does not look through a lambda's
    // conversion to a function pointer.
    getPastTheEnd<SetOfstp_person, stp_person>(
        "set", [](SetOfstp_person* s, stp_person* a, stp_person* b) { return s->add(a)->add(b); });
    getPastTheEnd<BagOfstp_composite_curve, stp_composite_curve>(
        "bag", [](BagOfstp_composite_curve* s, stp_composite_curve* a, stp_composite_curve* b) {
            return s->add(a)->add(b);
        });
    getPastTheEnd<ListOfstp_direction, stp_direction>(
        "list", [](ListOfstp_direction* s, stp_direction* a, stp_direction* b) { return s->add(a)->add(b); });
    getPastTheEnd<ArrayOfstp_cartesian_point, stp_cartesian_point>(
        "array", [](ArrayOfstp_cartesian_point* s, stp_cartesian_point* a, stp_cartesian_point* b) {
            return s->put(a, 0)->put(b, 1);
        });
}

TEST(Aggregates, ArraysPlaceElementsWithPut) {
    VelkDesign design;
    stp_cartesian_point* p = new (&design) stp_cartesian_point;
    ArrayOfstp_cartesian_point* array = new (&design) ArrayOfstp_cartesian_point;
    // A put past the end grows the array up to that position: index 2 on an empty array gives size
    // 3, with the slots skipped over reading as null.
    EXPECT_EQ(array->put(p, 2), array);
    EXPECT_EQ(array->size(), 3u);
    EXPECT_EQ(array->get(0), nullptr);
    EXPECT_EQ(array->get(2), p);
}

TEST(Aggregates, ElementsHoldingTheMarkerAreResolvedOnRead) {
    VelkDesign design;
    stp_person* target = new (&design) stp_person;
    SetOfstp_person* set = new (&design) SetOfstp_person;
    set->add(static_cast<stp_person*>(VELK_UNRESOLVED));
    {
        // A failed resolution answers null but must leave the marker in its slot, or the get
        // further down would have nothing to resolve. The block ends `failing` before `resolving`
        // is set up.
        Resolving failing(design, nullptr);
        EXPECT_EQ(set->first(), nullptr);
    }
    Resolving resolving(design, target);
    Trace trace;
    EXPECT_EQ(set->get(0), target);
    EXPECT_EQ(trace.of(VelkEvent::ResolveExternal).size(), 1u);
    EXPECT_EQ(set->_data()[0], target);
}

TEST(Aggregates, LargeSetsFindResolvedElementsWhereTheyStand) {
    VelkDesign design;
    std::vector<stp_person*> people;
    SetOfstp_person* set = new (&design) SetOfstp_person;
    for (int i = 0; i < 100; ++i) {
        people.push_back(new (&design) stp_person);
        // The marker is offered ten times, at i = 3, 13, up to 93, and a set takes it once, so 90
        // persons and one marker make 91. Nine of the repeats come before people[99], which
        // therefore stands at 99 - 9 = 90.
        set->add(i % 10 == 3 ? static_cast<stp_person*>(VELK_UNRESOLVED) : people.back());
    }
    EXPECT_EQ(set->size(), 91u) << "the marker stands once";
    EXPECT_EQ(set->find(static_cast<stp_person*>(VELK_UNRESOLVED)), 3u);
    stp_person* target = new (&design) stp_person;
    Resolving resolving(design, target);
    // Resolving rewrites slot 3 behind the set's back, so to speak: find must then know the target
    // at 3 and no longer know the marker, and adding the target must count as a duplicate.
    EXPECT_EQ(set->get(3), target);
    EXPECT_EQ(set->find(target), 3u);
    EXPECT_EQ(set->find(static_cast<stp_person*>(VELK_UNRESOLVED)), ~0u);
    EXPECT_EQ(set->find(people[99]), 90u);
    set->add(target);
    EXPECT_EQ(set->size(), 91u);
    // The elements after index 0 each move down by one, so find must answer 89 for people[99] and
    // not the 90 it gave before.
    set->removeValue(people[0]);
    EXPECT_EQ(set->find(people[99]), 89u);
    EXPECT_EQ(set->find(people[0]), ~0u);
    // Generic writes through the element slots are seen too.
    stp_person* other = new (&design) stp_person;
    void* value = other;
    // The attribute asked for with a null name stands for the elements, and 5 is the slot to
    // write. putData takes the address of the pointer to store, hence `&value`.
    ASSERT_TRUE(set->putData(set->getAttribute(static_cast<const char*>(0)), 5, &value, velktype_stp_person));
    EXPECT_EQ(set->find(other), 5u);
}

TEST(Aggregates, ElementArraysGoWithTheirOwners) {
    std::vector<stp_person*> people;
    SetOfstp_person* outside = nullptr;
    {
        VelkDesign design;
        for (int i = 0; i < 300; ++i) people.push_back(new (&design) stp_person);
        // Small and large arrays of aggregates in the design, one destroyed
        // before the design and one copied out of it.
        ListOfstp_direction* small = new (&design) ListOfstp_direction;
        small->add(0)->add(0);
        SetOfstp_person* destroyed = new (&design) SetOfstp_person;
        SetOfstp_person* kept = new (&design) SetOfstp_person;
        for (stp_person* p : people) {
            destroyed->add(p);
            kept->add(p);
        }
        delete destroyed;
        // Plain new puts the copy outside the design, so its 300 elements need an array of their
        // own to outlast `kept`.
        outside = new SetOfstp_person(*kept);
        EXPECT_NE(outside->_data(), kept->_data());
    }
    ASSERT_EQ(outside->size(), 300u);
    // The design that held the persons has ended, so from here their pointers serve as values to
    // compare and the test reads nothing through them.
    EXPECT_EQ(outside->find(people[299]), 299u);
    outside->add(people[0]);
    EXPECT_EQ(outside->size(), 300u);
    delete outside;
}

TEST(Aggregates, SlotTypeIsTheElementDescriptor) {
    SetOfstp_person set;
    EXPECT_EQ(set.slotType(nullptr, 0).record(), velktype_stp_person.record());
    // The set is empty, so index 9 has no element: the slot's type comes from the set's class and
    // not from what is stored.
    EXPECT_EQ(set.slotType(set.getAttribute(static_cast<const char*>(0)), 9).record(),
              velktype_stp_person.record());
    // Pins the object's size, so that a change to its layout shows here.
    EXPECT_EQ(sizeof(SetOfstp_person), 48u);
}

TEST(Aggregates, ACopyOwnsItsElementArray) {
    VelkDesign design;
    stp_person* p = new (&design) stp_person;
    SetOfstp_person* original = new SetOfstp_person;
    original->add(p);
    SetOfstp_person* copy = new SetOfstp_person(*original);
    EXPECT_NE(copy->_data(), original->_data());
    // The array is separate but the elements are shared: with the original deleted, the copy still
    // answers the same `p`.
    delete original;
    EXPECT_EQ(copy->first(), p);
    delete copy;
}

TEST(Aggregates, CreatorPassesTheCountAsCapacity) {
    VelkDesign design;
    VelkObject* o = velktype_SetOfstp_person->creator()(design.defaultSection(), 0, 12);
    ASSERT_NE(o, nullptr);
    // The count reserves room and adds no elements, so the size stays 0.
    EXPECT_EQ(o->capacity(), 12u);
    EXPECT_EQ(o->size(), 0u);
}

}  // namespace
