// The runtime stand-in: designs and their memory, strings, aggregates,
// resolution, selects and the hooks that tests rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "trace.h"

namespace {

TEST(Designs, ObjectsKnowTheSectionTheyWereAllocatedIn) {
    VelkDesign design;
    VelkDesignSection* other = design.newSection();
    void* a = velk_new(sizeof(ListOfDouble), other, 0, velktype_ListOfDouble);
    ListOfDouble* list = ::new (a) ListOfDouble(0);
    EXPECT_EQ(list->design_section(), other);
    void* b = velk_new_in_default_section(sizeof(ListOfDouble), &design, 0, velktype_ListOfDouble);
    EXPECT_EQ((::new (b) ListOfDouble(0))->design_section(), design.defaultSection());
    ListOfDouble outside;
    EXPECT_EQ(outside.design_section(), nullptr);
    EXPECT_GE(design.allocatedBytes(), 2 * sizeof(ListOfDouble));
}

TEST(Designs, AllocationCanBeMadeToFail) {
    VelkDesign design;
    velk_fail_next_allocations(2);
    EXPECT_EQ(velk_new(16, design.defaultSection(), 0, velktype_VelkObject), nullptr);
    EXPECT_EQ(velk_new_in_default_section(16, &design, 0, velktype_VelkObject), nullptr);
    void* p = velk_new(16, design.defaultSection(), 0, velktype_VelkObject);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<char*>(p)[15], 0) << "design storage starts zeroed";
}

TEST(Strings, UpdatePrimMarksAndStoresACopyOwnedByTheRuntime) {
    VelkDesign design;
    ListOfString* owner = ::new (velk_new(sizeof(ListOfString), design.defaultSection(), 0,
                                          velktype_ListOfString)) ListOfString(0);
    char buffer[] = "name";
    char* slot = reinterpret_cast<char*>(0x1);  // never read
    Trace trace;
    update_prim(owner, &slot, buffer);
    std::strcpy(buffer, "XXXX");
    EXPECT_STREQ(slot, "name");
    EXPECT_TRUE(owner->isModified());
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"string"}));
    update_prim(owner, &slot, static_cast<const char*>(0));
    EXPECT_EQ(slot, nullptr);
}

TEST(Aggregates, CopiesOwnTheirElementsAndPrimitivesCompareValues) {
    ListOfString names;
    names.add("a")->add("b")->insert("c", 0);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_STREQ(names.get(0), "c");
    EXPECT_EQ(names.find("b"), 2u);
    ListOfString* copy = new ListOfString(names);
    names.removeValue("c");
    EXPECT_EQ(copy->size(), 3u);
    EXPECT_STREQ(copy->get(0), "c");
    delete copy;

    SetOfInteger set;
    set.add(3)->add(3)->add(4);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.contains(4), 1);
    EXPECT_EQ(set.get(7), 0);

    ListOfDouble doubles;
    doubles.put(2.5, 1);
    EXPECT_EQ(doubles.size(), 2u);
    EXPECT_EQ(doubles.get(1), 2.5);
    EXPECT_EQ(sizeof(ListOfDouble), 48u);
    EXPECT_EQ(sizeof(VelkUnion), 48u);
}

TEST(Aggregates, PrimitiveAggregatesDescribeTheirElements) {
    ListOfDouble list;
    VelkAttribute* element = list.getAttribute(static_cast<const char*>(0));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(&element->type(), &velktype_double);
    EXPECT_EQ(list.slotType(0, 0).record(), velktype_double.record());
    EXPECT_STREQ(velktype_ListOfDouble->typeName(), "ListOfDouble");
}

// Two values, then the first removed: the slot past the end still holds the
// second, and get() answers the empty value for it.
bool same(char* got, const char* expected) { return got && expected && std::strcmp(got, expected) == 0; }
template <class T, class U>
bool same(T got, U expected) { return got == expected; }

template <class A, class V>
void getPastTheEnd(const char* name, V a, V b) {
    A aggregate;
    aggregate.add(a)->add(b);
    aggregate.removeValue(a);
    ASSERT_EQ(aggregate.size(), 1u) << name;
    EXPECT_TRUE(same(aggregate.get(0), b)) << name;
    typedef decltype(aggregate.get(0)) T;
    EXPECT_TRUE(same(aggregate.get(1), T())) << name;
    EXPECT_TRUE(same(aggregate[1], T())) << name;
    EXPECT_TRUE(same(aggregate.get(2), T())) << name;
}

TEST(Aggregates, PrimitiveGetAnswersTheEmptyValueFromSizeOn) {
    getPastTheEnd<ListOfDouble>("ListOfDouble", 1.5, 2.5);
    getPastTheEnd<ListOfInteger>("ListOfInteger", 3, 4);
    getPastTheEnd<ListOfString, const char*>("ListOfString", "a", "b");
    getPastTheEnd<ListOfBoolean, char>("ListOfBoolean", 0, 1);
    getPastTheEnd<SetOfInteger>("SetOfInteger", 3, 4);
    getPastTheEnd<ArrayOfDouble>("ArrayOfDouble", 1.5, 2.5);
}

TEST(Resolution, TheDesignsResolverRewritesTheSlot) {
    VelkDesign design;
    ListOfDouble* owner = ::new (velk_new(sizeof(ListOfDouble), design.defaultSection(), 0,
                                          velktype_ListOfDouble)) ListOfDouble(0);
    int target;
    void* slot = VELK_UNRESOLVED;
    EXPECT_EQ(access_object(owner, &slot), nullptr) << "no resolver";
    EXPECT_EQ(slot, VELK_UNRESOLVED);
    Resolving resolving(design, &target);
    EXPECT_EQ(access_object(owner, &slot), &target);
    EXPECT_EQ(slot, &target);
    void* plain = &design;
    EXPECT_EQ(access_object(owner, &plain), &design) << "a resolved slot is answered as it is";
}

TEST(Types, BuildAggregateNamesFromTheElementPart) {
    EXPECT_STREQ(velk_build_aggname("SetOfperson", "SetOfstp_person"), "SetOfperson");
    EXPECT_EQ(velk_build_aggname("SetOfperson", "SetOfstp_person"),
              velk_build_aggname("SetOfperson", "x"));
}

}  // namespace
