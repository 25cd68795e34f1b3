// The runtime stand-in: designs and their memory, strings, aggregates,
// resolution, selects and the hooks that tests rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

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

// What find answers by scanning from the front, the reference for the index.
unsigned scanned(const std::vector<int>& model, int value) {
    for (size_t i = 0; i < model.size(); ++i)
        if (model[i] == value) return static_cast<unsigned>(i);
    return ~0u;
}

// A large set, in a design and outside one, finds every value where a scan
// from the front does, whatever put, remove, insert, resizing, emptying and
// duplicate appends did to it (the index is built past a few elements).
TEST(Aggregates, LargeSetsFindWhatAScanFinds) {
    for (bool inDesign : {true, false}) {
        VelkDesign design;
        SetOfInteger* set = inDesign ? ::new (velk_new(sizeof(SetOfInteger), design.defaultSection(), 0,
                                                       velktype_SetOfInteger)) SetOfInteger(0)
                                     : new SetOfInteger;
        std::vector<int> model;
        unsigned seed = 12345;
        auto next = [&seed](unsigned n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        for (int step = 0; step < 3000; ++step) {
            int value = static_cast<int>(next(400));
            unsigned at = model.empty() ? 0 : next(static_cast<unsigned>(model.size()));
            switch (next(20)) {
                case 0:  // put within the elements, duplicates allowed
                    if (model.empty()) break;
                    set->put(value, at);
                    model[at] = value;
                    break;
                case 1:  // put past the end fills with zeros
                    set->put(value, static_cast<unsigned>(model.size()) + 2);
                    model.resize(model.size() + 3, 0);
                    model.back() = value;
                    break;
                case 2:
                case 3:
                    set->removeValue(value);
                    if (scanned(model, value) != ~0u) model.erase(model.begin() + scanned(model, value));
                    break;
                case 4:
                    set->insert(value, at);
                    model.insert(model.begin() + (at < model.size() ? at : model.size()), value);
                    break;
                case 5:  // an append that does not check
                    set->_add(value);
                    model.push_back(value);
                    break;
                case 6:
                    if (next(10) == 0) {
                        set->emptyYourself();
                        model.clear();
                    } else {
                        unsigned count = next(static_cast<unsigned>(model.size()) + 8);
                        ASSERT_TRUE(set->size(count, 0));
                        model.resize(count, 0);
                    }
                    break;
                default:
                    set->add(value);
                    if (scanned(model, value) == ~0u) model.push_back(value);
            }
            ASSERT_EQ(set->size(), model.size()) << "step " << step;
            if (step % 37 == 0 || step > 2950)
                for (int v = -1; v < 400; ++v) ASSERT_EQ(set->find(v), scanned(model, v)) << "step " << step;
        }
        for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(set->get(static_cast<unsigned>(i)), model[i]);
        if (!inDesign) delete set;
    }
}

TEST(Aggregates, ListsCompareTheirElementsByType) {
    ListOfDouble reals;
    reals.add(1.0)->add(-0.0)->add(2.0);
    EXPECT_EQ(reals.find(0.0), 1u) << "-0.0 equals 0.0";
    reals.add(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(reals.find(std::numeric_limits<double>::quiet_NaN()), ~0u) << "NaN equals nothing";
    ListOfInteger integers;
    for (int i = 0; i < 1000; ++i) integers.add(i % 500);
    EXPECT_EQ(integers.find(499), 499u);
    EXPECT_EQ(integers.find(500), ~0u);
    char text[] = "b";
    ListOfString strings;
    strings.add("a")->add("b");
    EXPECT_EQ(strings.find(text), 1u) << "strings compare by text";
}

TEST(Aggregates, PrimitiveAggregatesDescribeTheirElements) {
    ListOfDouble list;
    VelkAttribute* element = list.getAttribute(static_cast<const char*>(0));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(&element->type(), &velktype_double);
    EXPECT_EQ(list.slotType(0, 0).record(), velktype_double.record());
    EXPECT_STREQ(velktype_ListOfDouble->typeName(), "ListOfDouble");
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
