// The runtime stand-in: designs and their memory, strings, aggregates,
// resolution, selects and the hooks that tests rely on.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <sys/resource.h>
#  include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <functional>
#include <thread>

#include "trace.h"

#if defined(__SANITIZE_ADDRESS__)
#  define VELK_TEST_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define VELK_TEST_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_THREAD__)
#  define VELK_TEST_TSAN 1
#endif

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

// A large design hands its memory back when it goes; a design that takes
// that memory again finds it zero, its strings and in-place arrays whole.
TEST(Designs, LargeDesignsHandTheirMemoryBackAndLaterDesignsStartZeroed) {
    const size_t mapped = velk_mapped_bytes();
    const int count = 100000;
    {
        VelkDesign design;
        for (int i = 0; i < count; ++i)
            std::memset(velk_new(64, design.defaultSection(), 0, velktype_VelkObject), 0xAB, 64);
#if !defined(_WIN32)
        EXPECT_GT(velk_mapped_bytes(), mapped) << "a large design maps memory of its own";
#endif
    }
    EXPECT_EQ(velk_mapped_bytes(), mapped);
    VelkDesign design;
    std::vector<char*> blocks;
    std::vector<ListOfDouble*> lists;
    std::vector<std::string> texts;
    std::vector<char*> stored;
    ListOfString* owner = ::new (velk_new(sizeof(ListOfString), design.defaultSection(), 0,
                                          velktype_ListOfString)) ListOfString(0);
    for (int i = 0; i < count; ++i) {
        blocks.push_back(static_cast<char*>(velk_new(40, design.defaultSection(), 0, velktype_VelkObject)));
        texts.push_back(std::string(i % 90, static_cast<char>('a' + i % 26)));
        char* slot = 0;
        update_prim(owner, &slot, texts.back().c_str());
        stored.push_back(slot);
        ListOfDouble* list = ::new (velk_new(sizeof(ListOfDouble), design.defaultSection(), 0,
                                             velktype_ListOfDouble)) ListOfDouble(0);
        list->add(i)->add(2.0 * i)->add(3.0 * i);
        lists.push_back(list);
    }
    int nonzero = 0, wrong = 0;
    for (int i = 0; i < count; ++i) {
        for (int b = 0; b < 40; ++b) nonzero += blocks[i][b] != 0;
        wrong += texts[i] != stored[i] || lists[i]->size() != 3 || lists[i]->get(0) != i ||
                 lists[i]->get(1) != 2.0 * i || lists[i]->get(2) != 3.0 * i;
    }
    EXPECT_EQ(nonzero, 0);
    EXPECT_EQ(wrong, 0);
}

// Storage from velk_new that no object claims is claimed by no object made
// later at its address: not once its design has gone (in this thread or
// another), nor once a later velk_new (one that fails too) has answered.
TEST(Designs, StorageNoObjectClaimedIsNotClaimedLater) {
#if defined(_WIN32)
    GTEST_SKIP() << "the memory of a design that went is the heap's";
#else
    // Storage the size of a mapped chunk: the runtime keeps the chunk mapped
    // after its design goes, so an object can be made at that address.
    const unsigned chunk = 2u << 20;
    enum Ends { DesignGoesHere, DesignGoesInAnotherThread, NextAllocationFails, NextAllocation };
    struct Case {
        const char* name;
        Ends ends;
    } cases[] = {
        {"design destroyed in this thread", DesignGoesHere},
        {"design destroyed in another thread", DesignGoesInAnotherThread},
        {"the next velk_new fails", NextAllocationFails},
        {"the next velk_new answers", NextAllocation},
    };
    for (const Case& c : cases) {
        VelkDesign* design = new VelkDesign;
        void* p = velk_new(chunk, design->defaultSection(), 0, velktype_ListOfDouble);
        ASSERT_NE(p, nullptr) << c.name;
        switch (c.ends) {
            case DesignGoesHere: delete design; design = 0; break;
            case DesignGoesInAnotherThread: std::thread([&] { delete design; }).join(); design = 0; break;
            case NextAllocationFails:
                velk_fail_next_allocations(1);
                EXPECT_EQ(velk_new(64, design->defaultSection(), 0, velktype_ListOfDouble), nullptr);
                break;
            case NextAllocation: EXPECT_NE(velk_new(64, design->defaultSection(), 0, velktype_ListOfDouble), nullptr); break;
        }
        ListOfDouble* later = ::new (p) ListOfDouble(0);
        EXPECT_EQ(later->design_section(), nullptr) << c.name;
        later->add(1.0);
        EXPECT_EQ(later->get(0), 1.0) << c.name;
        later->~ListOfDouble();
        delete design;
    }
    // Claimed at once, as always.
    VelkDesign design;
    ListOfDouble* list = ::new (velk_new(chunk, design.defaultSection(), 0, velktype_ListOfDouble)) ListOfDouble(0);
    EXPECT_EQ(list->design_section(), design.defaultSection());
#endif
}

// Threads with designs and aggregates of their own, and aggregates outside
// designs, at once: each reads back what it wrote.
TEST(Designs, ThreadsWithDesignsOfTheirOwnReadWhatTheyWrote) {
    const int threads = 4;
    std::vector<int> wrong(threads, 0);
    auto run = [&](int t) {
        for (int round = 0; round < 60; ++round) {
            VelkDesign design;
            SetOfInteger* set = ::new (velk_new(sizeof(SetOfInteger), design.defaultSection(), 0,
                                                velktype_SetOfInteger)) SetOfInteger(0);
            ListOfString* names = ::new (velk_new(sizeof(ListOfString), design.defaultSection(), 0,
                                                  velktype_ListOfString)) ListOfString(0);
            ListOfString outside;
            ListOfDouble* reals = ::new (velk_new(sizeof(ListOfDouble), 0, 0, velktype_ListOfDouble)) ListOfDouble(0);
            const int n = 200 + round;
            for (int i = 0; i < n; ++i) {
                set->add(t * 1000 + i)->add(t * 1000 + i);
                std::string s = std::to_string(t) + "/" + std::to_string(i);
                names->add(s.c_str());
                outside.add(s.c_str());
                reals->add(t + i * 0.5);
                velk_new(64 + i % 512, design.defaultSection(), 0, velktype_VelkObject);
            }
            wrong[t] += set->size() != unsigned(n) || names->size() != unsigned(n) || outside.size() != unsigned(n) ||
                        reals->design_section() != nullptr || set->design_section() != design.defaultSection();
            for (int i = 0; i < n; ++i) {
                std::string s = std::to_string(t) + "/" + std::to_string(i);
                wrong[t] += set->find(t * 1000 + i) != unsigned(i) || s != names->get(i) || s != outside.get(i) ||
                            reals->find(t + i * 0.5) != unsigned(i);
            }
            reals->~ListOfDouble();
        }
    };
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(run, t);
    for (std::thread& t : running) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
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

// The same operations on a set of integers and on a set of pointers, whose
// lookups take a path of their own (values stand for the pointers).
struct IntegerSet {
    SetOfInteger* set;
    void put(int v, unsigned at) { set->put(v, at); }
    void remove(int v) { set->removeValue(v); }
    bool insert(int v, unsigned at) {
        set->insert(v, at);
        return true;
    }
    void append(int v) { set->_add(v); }
    void add(int v) { set->add(v); }
    unsigned find(int v) { return set->find(v); }
    int get(unsigned i) { return set->get(i); }
};
struct PointerSet {
    VelkPtrSet* set;
    static void* pointer(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }
    void put(int v, unsigned at) { set->_put(pointer(v), velktype_int, at); }
    void remove(int v) { set->_remove(pointer(v), velktype_int); }
    bool insert(int, unsigned) { return false; }  // a set of pointers has no insert
    void append(int v) { set->_add(pointer(v), velktype_int); }
    void add(int v) { set->_addIfAbsent(pointer(v), velktype_int); }
    unsigned find(int v) { return set->_find(pointer(v), velktype_int); }
    int get(unsigned i) { return static_cast<int>(reinterpret_cast<intptr_t>(static_cast<void**>(set->data().ptr)[i])); }
};

// Drives a set through put, remove, insert, resizing, emptying and duplicate
// appends, and checks that it finds every value where a scan from the front
// does (the index is built past a few elements).
template <class Set>
void followTheModel(Set s) {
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
                s.put(value, at);
                model[at] = value;
                break;
            case 1:  // put past the end fills with zeros
                s.put(value, static_cast<unsigned>(model.size()) + 2);
                model.resize(model.size() + 3, 0);
                model.back() = value;
                break;
            case 2:
            case 3:
                s.remove(value);
                if (scanned(model, value) != ~0u) model.erase(model.begin() + scanned(model, value));
                break;
            case 4:
                if (s.insert(value, at))
                    model.insert(model.begin() + (at < model.size() ? at : model.size()), value);
                break;
            case 5:  // an append that does not check
                s.append(value);
                model.push_back(value);
                break;
            case 6:
                if (next(10) == 0) {
                    s.set->emptyYourself();
                    model.clear();
                } else {
                    unsigned count = next(static_cast<unsigned>(model.size()) + 8);
                    ASSERT_TRUE(s.set->size(count, 0));
                    model.resize(count, 0);
                }
                break;
            default:
                s.add(value);
                if (scanned(model, value) == ~0u) model.push_back(value);
        }
        ASSERT_EQ(s.set->size(), model.size()) << "step " << step;
        if (step % 37 == 0 || step > 2950)
            for (int v = -1; v < 400; ++v) ASSERT_EQ(s.find(v), scanned(model, v)) << "step " << step;
    }
    for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(s.get(static_cast<unsigned>(i)), model[i]);
}

// A large set, in a design and outside one, finds what a scan finds.
TEST(Aggregates, LargeSetsFindWhatAScanFinds) {
    for (bool inDesign : {true, false}) {
        VelkDesign design;
        SetOfInteger* set = inDesign ? ::new (velk_new(sizeof(SetOfInteger), design.defaultSection(), 0,
                                                       velktype_SetOfInteger)) SetOfInteger(0)
                                     : new SetOfInteger;
        followTheModel(IntegerSet{set});
        if (!inDesign) delete set;
    }
    VelkPtrSet pointers;
    followTheModel(PointerSet{&pointers});
}

TEST(Aggregates, ListsCompareTheirElementsByType) {
    ListOfDouble reals;
    reals.add(1.0)->add(-0.0)->add(2.0);
    EXPECT_EQ(reals.find(0.0), 1u) << "-0.0 equals 0.0";
    reals.add(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(reals.find(std::numeric_limits<double>::quiet_NaN()), ~0u) << "NaN equals nothing";
    // Longer lists are compared in blocks: a zero of either sign at every
    // position, a second one right after it, and NaN throughout.
    for (unsigned n = 1; n <= 27; ++n)
        for (unsigned k = 0; k < n; ++k) {
            ListOfDouble list, nans;
            for (unsigned i = 0; i < n; ++i) {
                list.add(i == k ? -0.0 : i == k + 1 ? 0.0 : i + 1.0);
                nans.add(std::numeric_limits<double>::quiet_NaN());
            }
            EXPECT_EQ(list.find(0.0), k) << n << " reals, zero at " << k;
            EXPECT_EQ(list.find(-0.0), k) << n << " reals, zero at " << k;
            EXPECT_EQ(list.find(n + 1.0), ~0u) << n << " reals";
            EXPECT_EQ(nans.find(std::numeric_limits<double>::quiet_NaN()), ~0u) << n << " NaNs";
        }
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

std::vector<int> valuesOf(ListOfInteger& list) {
    std::vector<int> out;
    for (unsigned i = 0; i < list.size(); ++i) out.push_back(list.get(i));
    return out;
}

// Operations that need a larger element array than the target has; the
// growth fails and the target must stay as it was.
struct Growth {
    const char* name;
    std::function<char(ListOfInteger& target, ListOfInteger& larger)> run;
};

TEST(Aggregates, AFailedGrowthLeavesTheAggregateAsItWasAndAnswersZero) {
    const Growth growths[] = {
        {"size(count, fill)", [](ListOfInteger& t, ListOfInteger&) { return t.size(9, 7); }},
        {"capacity(count)", [](ListOfInteger& t, ListOfInteger&) { return t.capacity(9); }},
        {"operator=", [](ListOfInteger& t, ListOfInteger& larger) {
             t = larger;
             return char(t.size() == larger.size());
         }},
        {"operator= through the base", [](ListOfInteger& t, ListOfInteger& larger) {
             static_cast<VelkAggregate&>(t) = larger;
             return char(t.size() == larger.size());
         }},
    };
    for (const Growth& g : growths) {
        SCOPED_TRACE(g.name);
        ListOfInteger target, larger;
        target.add(1)->add(2)->add(3);
        for (int i = 0; i < 9; ++i) larger.add(10 + i);
        ASSERT_EQ(target.capacity(), 4u);
        Trace trace;
        velk_fail_next_element_allocations(1);
        EXPECT_EQ(g.run(target, larger), 0);
        EXPECT_EQ(valuesOf(target), std::vector<int>({1, 2, 3}));
        EXPECT_EQ(target.capacity(), 4u);
        EXPECT_EQ(g.run(target, larger), 1) << "the next growth succeeds";
    }
}

TEST(Aggregates, ACopyWithoutRoomForTheElementsIsEmpty) {
    ListOfInteger original;
    original.add(1)->add(2);
    Trace trace;
    velk_fail_next_element_allocations(1);
    ListOfInteger copy(original);
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(copy.capacity(), 0u);
    EXPECT_EQ(copy.get(0), 0);
    EXPECT_EQ(copy.add(5)->get(0), 5) << "the empty copy is usable";
    EXPECT_EQ(valuesOf(original), std::vector<int>({1, 2}));
}

struct Request {
    const char* name;
    std::function<char(ListOfDouble&)> run;
};

// Runs the request on a list of two elements (capacity 4): answers 0 and
// leaves the list as it was.
bool refusedAndUnchanged(const Request& r) {
    ListOfDouble list;
    list.add(1.5)->add(2.5);
    char answer = r.run(list);
    bool same = list.size() == 2 && list.capacity() == 4 && list.get(1) == 2.5;
    if (answer != 0 || !same) std::fprintf(stderr, "answer %d, unchanged %d\n", answer, same);
    return answer == 0 && same;
}

// The array's size in bytes is counted in unsigned: a count whose bytes do
// not fit is refused before anything is allocated, on 32-bit builds too.
TEST(Aggregates, GrowthWhoseBytesExceedUnsignedFails) {
    const Request requests[] = {
        {"capacity", [](ListOfDouble& l) { return l.capacity(~0u / sizeof(double) + 1); }},
        {"size", [](ListOfDouble& l) { return l.size(~0u / sizeof(double) + 1, 0); }},
        {"size of all bits", [](ListOfDouble& l) { return l.size(~0u, 0); }},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(refusedAndUnchanged(r));
    }
}

#if !defined(_WIN32)
// Growths that the heap cannot serve, each in a child process whose address
// space is capped at 1 GB.
void runCapped(const Request& r) {
    rlimit cap = {1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &cap);
    _exit(refusedAndUnchanged(r) ? 0 : 1);
}

TEST(Aggregates, GrowthBeyondTheAddressSpaceFails) {
#  if defined(VELK_TEST_ASAN) || defined(VELK_TEST_TSAN)
    GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
#  else
    const Request requests[] = {
        {"size(1 << 28, 0)", [](ListOfDouble& l) { return l.size(1u << 28, 0); }},
        {"capacity(1 << 28)", [](ListOfDouble& l) { return l.capacity(1u << 28); }},
    };
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT(runCapped(r), ::testing::ExitedWithCode(0), "");
    }
#  endif
}
#endif

// Assignment through the base takes over elements only of the same element
// type; otherwise the target keeps what it had.
TEST(Aggregates, AssignmentThroughTheBaseKeepsTheTargetsElementType) {
    ListOfInteger ints, moreInts;
    ints.add(1)->add(2)->add(3);
    for (int i = 0; i < 6; ++i) moreInts.add(40 + i);
    ListOfDouble doubles;
    for (int i = 0; i < 9; ++i) doubles.add(0.5 + i);
    ListOfString strings;
    strings.add("a");

    static_cast<VelkAggregate&>(ints) = doubles;
    EXPECT_EQ(valuesOf(ints), std::vector<int>({1, 2, 3})) << "doubles into a list of integers";
    static_cast<VelkAggregate&>(doubles) = ints;
    EXPECT_EQ(doubles.size(), 9u) << "integers into a list of doubles";
    EXPECT_EQ(doubles.get(8), 8.5);
    static_cast<VelkAggregate&>(strings) = doubles;
    EXPECT_EQ(strings.size(), 1u) << "doubles into a list of strings";
    EXPECT_STREQ(strings.get(0), "a");

    static_cast<VelkAggregate&>(ints) = moreInts;
    EXPECT_EQ(valuesOf(ints), valuesOf(moreInts)) << "the same element type is copied";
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
