// The runtime stand-in: designs and their memory, strings, aggregates,
// resolution, selects and the hooks that tests rely on.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <pthread.h>
#  include <sys/resource.h>
#  include <sys/syscall.h>
#  include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>
#include <functional>
#include <thread>

#include "trace.h"
#include "sanitizers.h"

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

// Strings and blocks larger than the chunks that designs keep, made after
// large designs went, get memory of their own size: each holds all its
// bytes while the kept chunks are taken by small allocations around it.
TEST(Designs, AllocationsLargerThanAKeptChunkGetRoomOfTheirOwnSize) {
    {
        VelkDesign gone;
        for (int i = 0; i < 300000; ++i)
            std::memset(velk_new(64, gone.defaultSection(), 0, velktype_VelkObject), 0xCD, 64);
    }
    const size_t mb = size_t(1) << 20;
    const size_t sizes[] = {2 * mb + 8, 3 * mb, 2 * mb + mb / 2, 5 * mb + 24, 4 * mb};
    VelkDesign design;
    ListOfString* owner = ::new (velk_new(sizeof(ListOfString), design.defaultSection(), 0,
                                          velktype_ListOfString)) ListOfString(0);
    std::vector<char*> strings, blocks;
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
        std::string text(sizes[k] - 1, static_cast<char>('a' + k));
        char* slot = 0;
        update_prim(owner, &slot, text.c_str());
        ASSERT_NE(slot, nullptr);
        strings.push_back(slot);
        char* block = static_cast<char*>(velk_new(static_cast<unsigned>(sizes[k]), design.defaultSection(), 0,
                                                  velktype_VelkObject));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x10 + static_cast<int>(k), sizes[k]);
        blocks.push_back(block);
        for (int i = 0; i < 20000; ++i)
            std::memset(velk_new(64, design.defaultSection(), 0, velktype_VelkObject), 0xEE, 64);
    }
    for (size_t k = 0; k < strings.size(); ++k) {
        SCOPED_TRACE(sizes[k]);
        EXPECT_EQ(std::strlen(strings[k]), sizes[k] - 1);
        size_t wrong = 0;
        for (size_t i = 0; i + 1 < sizes[k]; ++i) wrong += strings[k][i] != static_cast<char>('a' + k);
        for (size_t i = 0; i < sizes[k]; ++i) wrong += blocks[k][i] != static_cast<char>(0x10 + k);
        EXPECT_EQ(wrong, 0u);
    }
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

// Threads whose designs pass 2 MB at once, round after round: the memory a
// design hands back when it goes is taken by the designs that follow, in
// any thread, while other designs still fill or go. Each design keeps its
// memory to itself to the end (every block holds what its thread wrote),
// and its objects stay the design's, deleted ones too.
TEST(Designs, ThreadsWhoseDesignsPassTwoMegabytesKeepTheirMemoryToThemselves) {
#if defined(VELK_TEST_TSAN)
    const int threads = 8, rounds = 8;  // slower, and it sees an unguarded handover at once
#else
    const int threads = 16, rounds = 24;
#endif
    const size_t designBytes = size_t(10) << 20;  // some 2 MB chunks past the first growth
    std::vector<int> wrong(threads, 0), failed(threads, 0);
    auto run = [&](int t) {
        for (int round = 0; round < rounds; ++round) {
            VelkDesign* design = new VelkDesign;
            VelkDesignSection* section = design->defaultSection();
            struct Block {
                uint64_t* first;
                uint64_t* last;
                uint64_t key;
            };
            std::vector<Block> blocks;
            std::vector<std::pair<ListOfDouble*, double>> lists;
            size_t filled = 0;
            for (unsigned i = 0; filled < designBytes; ++i) {
                // 1 to 8 KB, stamped at both ends with the thread, round and block.
                size_t size = 1024 * (1 + (i * 5 + t) % 8);
                uint64_t key = (uint64_t(t + 1) << 48) | (uint64_t(round) << 32) | i;
                char* b = static_cast<char*>(velk_new(static_cast<unsigned>(size), section, 0, velktype_VelkObject));
                if (!b) {
                    ++failed[t];
                    break;
                }
                Block block = {reinterpret_cast<uint64_t*>(b), reinterpret_cast<uint64_t*>(b + size) - 1, key};
                *block.first = *block.last = key;
                blocks.push_back(block);
                filled += size;
                if (i % 16 == 0) {
                    ListOfDouble* list = ::new (velk_new(sizeof(ListOfDouble), section, 0, velktype_ListOfDouble))
                        ListOfDouble(0);
                    list->add(static_cast<double>(i));
                    lists.push_back({list, static_cast<double>(i)});
                }
            }
            for (const Block& b : blocks) wrong[t] += *b.first != b.key || *b.last != b.key;
            for (const auto& l : lists)
                wrong[t] += l.first->design_section() != section || l.first->size() != 1 || l.first->get(0) != l.second;
            // Objects of the design deleted before it goes: their memory stays the design's.
            for (size_t i = 0; i < lists.size(); i += 2) delete lists[i].first;
            for (size_t i = 1; i < lists.size(); i += 2)
                wrong[t] += lists[i].first->size() != 1 || lists[i].first->get(0) != lists[i].second;
            delete design;
        }
    };
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(run, t);
    for (std::thread& t : running) t.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_EQ(failed[t], 0) << "thread " << t;
    }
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

// Strings of objects outside designs cost what they hold, however many
// threads wrote them: what an ended thread left of its block goes to the
// threads that follow, also to a thread-local destructor that writes as
// its thread ends (here, after the runtime's own end of the thread). Every
// string stays valid after its thread has ended.
char* looseCopy(const std::string& text) {
    ListOfString owner;  // outside designs
    char* slot = 0;
    update_prim(&owner, &slot, text.c_str());
    return slot;
}

std::string textOf(const char* what, int i) { return what + std::to_string(i); }

// What thread-local destructors wrote, and what they meant to write.
std::mutex lateLock;
std::vector<std::pair<std::string, char*>> lateStrings;

// Destroyed after the runtime's end of the thread where that is a
// thread-local destructor too, registered later. (It holds nothing: some systems free a thread's thread-local storage
// before its thread-local destructors run.)
struct LateWriter {
    void arm() {}
    ~LateWriter() {
        std::lock_guard<std::mutex> lock(lateLock);
        std::string text = textOf("late ", static_cast<int>(lateStrings.size()));
        lateStrings.emplace_back(text, looseCopy(text));
    }
};
thread_local LateWriter lateWriter;

TEST(Strings, ThreadsThatEndLeaveTheirRoomToTheThreadsThatFollow) {
    const int count = 2000, atOnce = 4;
    std::vector<char*> strings(count, nullptr);
    auto wrong = [&] {
        int n = 0;
        for (int i = 0; i < count; ++i) n += !strings[i] || textOf("thread ", i) != strings[i];
        return n;
    };
    // One thread doing all the work.
    size_t before = velk_pool_bytes();
    std::thread([&] {
        for (int i = 0; i < count; ++i) strings[i] = looseCopy(textOf("thread ", i));
    }).join();
    const size_t alone = velk_pool_bytes() - before;
    EXPECT_EQ(wrong(), 0);
    // A thread for each string, a few at a time, each writing once more from
    // a thread-local destructor.
    strings.assign(count, nullptr);
    lateStrings.clear();
    before = velk_pool_bytes();
    for (int first = 0; first < count; first += atOnce) {
        std::vector<std::thread> wave;
        for (int i = first; i < first + atOnce && i < count; ++i)
            wave.emplace_back([&strings, i] {
                lateWriter.arm();  // registered before the runtime's end of the thread
                strings[i] = looseCopy(textOf("thread ", i));
            });
        for (std::thread& t : wave) t.join();
    }
    const size_t threads = velk_pool_bytes() - before;
    EXPECT_EQ(wrong(), 0);
    ASSERT_EQ(lateStrings.size(), size_t(count));
    int lateWrong = 0;
    for (const std::pair<std::string, char*>& late : lateStrings) lateWrong += !late.second || late.first != late.second;
    EXPECT_EQ(lateWrong, 0);
    // Twice the strings, and a few blocks in use at once; a block left by
    // each thread would be thousands of bytes a thread.
    EXPECT_LT(threads, 2 * alone + size_t(count) * 64)
        << "one thread: " << alone << " bytes, " << count << " threads: " << threads;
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

// Values whose entries stand in the last slots of a set's index, for every
// index of up to 1024 slots: their runs wrap past the end of the table. The
// index hashes an element's bytes as a word, times the golden ratio.
std::vector<int> valuesAtTheEndOfTheIndex(unsigned count) {
    std::vector<int> out;
    for (uint32_t v = 400; out.size() < count; ++v) {
        uint64_t h = uint64_t(v) * 0x9E3779B97F4A7C15ull;
        unsigned home = (static_cast<unsigned>(h >> 32) ^ static_cast<unsigned>(h >> 7)) & 1023;
        if (home >= 1020) out.push_back(static_cast<int>(v));
    }
    return out;
}

// The same operations on a set of integers and on a set of pointers, whose
// lookups take a path of their own (values stand for the pointers).
struct IntegerSet {
    typedef SetOfInteger Type;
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
    bool contains(int v) { return set->contains(v) != 0; }
    int get(unsigned i) { return set->get(i); }
};
struct PointerSet {
    typedef VelkPtrSet Type;
    VelkPtrSet* set;
    static void* pointer(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }
    void put(int v, unsigned at) { set->_put(pointer(v), velktype_int, at); }
    void remove(int v) { set->_remove(pointer(v), velktype_int); }
    bool insert(int, unsigned) { return false; }  // a set of pointers has no insert
    void append(int v) { set->_add(pointer(v), velktype_int); }
    void add(int v) { set->_addIfAbsent(pointer(v), velktype_int); }
    unsigned find(int v) { return set->_find(pointer(v), velktype_int); }
    bool contains(int v) { return set->_find(pointer(v), velktype_int) != ~0u; }
    int get(unsigned i) { return static_cast<int>(reinterpret_cast<intptr_t>(static_cast<void**>(set->data().ptr)[i])); }
};

// Every element is found where it stands, and adding it again adds nothing.
template <class Set>
void findsAndKeepsEveryElement(Set s, const std::vector<int>& model, const char* after, int step) {
    for (int v : model) {
        ASSERT_EQ(s.find(v), scanned(model, v)) << after << ", step " << step << ", value " << v;
        ASSERT_TRUE(s.contains(v)) << after << ", step " << step << ", value " << v;
        s.add(v);
        ASSERT_EQ(s.set->size(), model.size()) << after << ", step " << step << ", value " << v;
    }
}

// Drives a set through put, remove, insert, resizing, emptying, duplicate
// appends, copies and assignments, and checks that it finds every value
// where a scan from the front does. The index is built from 16 elements on:
// the set's size swings below that and back, and far above it, and a
// quarter of the values have their entries at the end of the index.
template <class Set>
void followTheModel(Set s) {
    typedef typename Set::Type Type;
    std::vector<int> model;
    const std::vector<int> ends = valuesAtTheEndOfTheIndex(8);
    std::vector<int> probes = ends;
    for (int v = -1; v < 400; ++v) probes.push_back(v);
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    auto draw = [&]() { return next(4) == 0 ? ends[next(static_cast<unsigned>(ends.size()))] : static_cast<int>(next(400)); };
    bool shrinking = false;
    const int steps = 8000;
    for (int step = 0; step < steps; ++step) {
        // Sizes from 6 to 40 in one thousand steps, from 150 to 300 in the next.
        bool large = (step / 1000) % 2 == 1;
        if (model.size() > (large ? 300u : 40u)) shrinking = true;
        if (model.size() < (large ? 150u : 6u)) shrinking = false;
        int value = draw();
        unsigned at = model.empty() ? 0 : next(static_cast<unsigned>(model.size()));
        unsigned op = next(24);
        // Small sets mostly grow and shrink, so that their index often stays
        // as it stands while they pass 16 elements.
        if (!large && next(8)) op = 9;
        if (shrinking && op >= 9 && !model.empty()) op = 2;  // a removal instead of an add
        switch (op) {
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
            case 2:  // the removal of an element that stands
                if (model.empty()) break;
                value = model[at];
                // fall through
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
            case 7: {  // assignment of a smaller, an equal or a larger set, both indexed as they can be
                unsigned kind = next(3);
                size_t count = kind == 0 ? 1 + next(15) : kind == 1 ? model.size() : model.size() + 16 + next(40);
                Type source;
                Set from = {&source};
                std::vector<int> sourceModel;
                for (size_t i = 0; i < count; ++i) {
                    int v = draw();
                    from.append(v);
                    sourceModel.push_back(v);
                }
                from.find(value);
                s.find(value);
                *s.set = source;
                model = sourceModel;
                ASSERT_NO_FATAL_FAILURE(findsAndKeepsEveryElement(s, model, "an assignment", step));
                break;
            }
            case 8: {  // a copy, changed and assigned back
                Type copy(*s.set);
                Set c = {&copy};
                ASSERT_NO_FATAL_FAILURE(findsAndKeepsEveryElement(c, model, "a copy", step));
                c.remove(value);
                c.add(draw());
                c.find(value);
                s.find(value);
                *s.set = copy;
                model.clear();
                for (unsigned i = 0; i < copy.size(); ++i) model.push_back(c.get(i));
                ASSERT_NO_FATAL_FAILURE(findsAndKeepsEveryElement(s, model, "a copy assigned back", step));
                break;
            }
            default:
                s.add(value);
                if (scanned(model, value) == ~0u) model.push_back(value);
        }
        ASSERT_EQ(s.set->size(), model.size()) << "step " << step;
        if (step % 37 == 0 || step > steps - 50)
            for (int v : probes) ASSERT_EQ(s.find(v), scanned(model, v)) << "step " << step << ", value " << v;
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
    for (bool inDesign : {true, false}) {
        VelkDesign design;
        VelkPtrSet* set = inDesign ? ::new (velk_new(sizeof(VelkPtrSet), design.defaultSection(), 0,
                                                     velktype_VelkPtrSet)) VelkPtrSet(0)
                                   : new VelkPtrSet;
        followTheModel(PointerSet{set});
        if (!inDesign) delete set;
    }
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
    // Lists of 1 to 9 texts with the one asked for at every position, asked
    // with an equal text at another address; then a second one after them.
    for (unsigned n = 1; n <= 9; ++n)
        for (unsigned k = 0; k < n; ++k) {
            SCOPED_TRACE(std::to_string(n) + " texts, the one asked for at " + std::to_string(k));
            ListOfString list;
            std::vector<std::string> rest;
            for (unsigned i = 0; i < n; ++i) {
                std::string t = i == k ? "wanted" : "want" + std::to_string(i);
                list.add(t.c_str());
                if (i != k) rest.push_back(t);
            }
            const std::string asked = "wanted";
            EXPECT_EQ(list.find(asked.c_str()), k);
            EXPECT_TRUE(list.contains(asked.c_str()));
            EXPECT_FALSE(list.contains("want")) << "a prefix";
            EXPECT_FALSE(list.contains("wanted2")) << "an extension";
            list.add(asked.c_str());
            EXPECT_EQ(list.find(asked.c_str()), k) << "the first of two";
            list.removeValue(asked.c_str());
            ASSERT_EQ(list.size(), n);
            EXPECT_EQ(list.find(asked.c_str()), n - 1) << "the second, moved down";
            list.removeValue(asked.c_str());
            ASSERT_EQ(list.size(), n - 1);
            EXPECT_FALSE(list.contains(asked.c_str()));
            for (unsigned i = 0; i + 1 < n; ++i) EXPECT_EQ(list.get(i), rest[i]);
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

// Descriptors as a library declares them, for values of an entity and of an
// enumeration, and aggregates of them as the generated ones answer their
// element type.
void testEntityInit(VelkTypePtr& self) { self->virtual_super(velktype_VelkStructure); }
VelkTypePtr velktype_test_entity("test_entity", 16, nullptr, nullptr, testEntityInit, nullptr);
VelkTypePtr velktype_test_enum("test_enum", 4, static_cast<VelkTypeInit>(nullptr), static_cast<VelkConversion>(nullptr));
struct SetOfTestEntity : VelkPtrSet {
    VelkTypePtr& slotType(VelkAttribute*, unsigned) override { return velktype_test_entity; }
};
struct ListOfTestEnum : VelkEnumList {
    VelkTypePtr& slotType(VelkAttribute*, unsigned) override { return velktype_test_enum; }
};

// An aggregate type as a library declares one: it is an aggregate once its
// type-init has run. The type-init takes a while, so that other threads ask
// for the type while it runs.
void slowAggregateInit(VelkTypePtr& self) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    self->superOffset(self, velktype_VelkObject, 0)
        .superOffset(self, velktype_VelkAggregate, 0)
        .superOffset(self, velktype_VelkList, 0)
        .superOffset(self, velktype_VelkPtrList, 0)
        .superOffset(self, self, 0)
        .super(velktype_VelkPtrList)
        .variable(velktype_test_entity, "test_entity", 0);
}

// The storage of an aggregate outside designs, asked for before its type
// was first used: in one thread, then in several at once while one of them
// runs the type-init. Each gets storage of the pool, not null.
TEST(Aggregates, OutsideDesignsGetStorageBeforeTheirTypeIsFirstUsed) {
    const int threadCounts[] = {1, 8};
    for (int threads : threadCounts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // A type no one used before, never destroyed (as a library's).
        VelkTypePtr* type = new VelkTypePtr("test_list", sizeof(VelkPtrList), nullptr, nullptr,
                                            slowAggregateInit, nullptr);
        ASSERT_FALSE((*type)->isLoaded());
        std::vector<int> wrong(threads, 0);
        std::mutex m;
        std::condition_variable open;
        int waiting = threads;
        auto run = [&](int t) {
            {
                std::unique_lock<std::mutex> lock(m);
                if (--waiting == 0) open.notify_all();
                open.wait(lock, [&] { return waiting == 0; });
            }
            void* storage = velk_new(sizeof(VelkPtrList), 0, 0, *type);
            if (!storage) {
                ++wrong[t];
                return;
            }
            VelkPtrList* list = ::new (storage) VelkPtrList(0);
            VelkObject element;
            list->addObject(&element);
            wrong[t] += list->design_section() != nullptr || list->size() != 1 ||
                        list->data().ptr == nullptr || *static_cast<void**>(list->data().ptr) != &element;
            list->~VelkPtrList();
        };
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) running.emplace_back(run, t);
        for (std::thread& t : running) t.join();
        for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_TRUE((*type)->isLoaded());
        EXPECT_EQ((*type)->family(), VelkType::Aggregate);
        EXPECT_EQ(velk_new(sizeof(VelkPtrList), 0, 0, velktype_test_entity), nullptr)
            << "an entity outside designs is made with plain new";
    }
}

// putData writes a value only into an element of its own kind, and no wider
// than the element; any other is refused with nothing written. Each
// aggregate has four elements and room for four: a wider write at the last
// one would pass the end of its array.
TEST(Aggregates, PutDataTakesOnlyValuesOfTheElementsKind) {
    double real = 2.5;
    int integer = 7;
    const char* text = "t";
    char flag = 1;
    int enumerated = 2;
    VelkObject object;
    void* pointer = &object;
    struct Value {
        char column;
        void* value;
        VelkTypePtr* type;
    };
    const Value values[] = {
        {'R', &real, &velktype_double},          {'I', &integer, &velktype_int},
        {'S', &text, &velktype_VelkSTR},         {'B', &text, &velktype_VelkBinarySTR},
        {'F', &flag, &velktype_VelkBoolean},     {'L', &flag, &velktype_VelkLogical},
        {'E', &pointer, &velktype_test_entity},  {'A', &pointer, &velktype_ListOfDouble},
        {'N', &enumerated, &velktype_test_enum}, {'O', &pointer, &velktype_VelkObject},
        {'V', &enumerated, &velktype_VelkEnum},  // the base of every enumeration
    };
    struct Kind {
        const char* name;
        std::function<VelkAggregate*()> make;
        const char* accepted;  // the columns of the values it takes
    };
    const Kind kinds[] = {
        {"ListOfDouble", [] { return new ListOfDouble(4); }, "R"},
        {"ArrayOfDouble", [] { return new ArrayOfDouble(4); }, "R"},
        {"ListOfInteger", [] { return new ListOfInteger(4); }, "I"},
        {"SetOfInteger", [] { return new SetOfInteger(4); }, "I"},
        {"ListOfString", [] { return new ListOfString(4); }, "SB"},
        {"ListOfBoolean", [] { return new ListOfBoolean(4); }, "FL"},
        {"VelkPtrSet", [] { return new VelkPtrSet(4); }, "EAO"},
        {"VelkPtrList", [] { return new VelkPtrList(4); }, "EAO"},
        {"VelkPtrArray", [] { return new VelkPtrArray(4); }, "EAO"},
        {"VelkPtrBag", [] { return new VelkPtrBag(4); }, "EAO"},
        {"a set of entities", [] { return new SetOfTestEntity; }, "EAO"},
        {"a list of enumeration values", [] { return new ListOfTestEnum; }, "NV"},
        // Its elements are ints, its slot type the runtime's object: pointers
        // fit only where they are as narrow as an int.
        {"VelkEnumList, its element type not described", [] { return new VelkEnumList(4); },
         sizeof(void*) <= sizeof(int) ? "EAO" : ""},
    };
    for (const Kind& k : kinds)
        for (const Value& v : values)
            for (unsigned index : {0u, 3u}) {
                SCOPED_TRACE(std::string(k.name) + ", value " + v.column + ", index " + std::to_string(index));
                VelkAggregate* a = k.make();
                ASSERT_TRUE(a->size(4, 0x5A));
                ASSERT_EQ(a->capacity(), 4u);
                a->clearModified();
                const char* elements = static_cast<const char*>(a->data().ptr);
                unsigned width = static_cast<unsigned>(static_cast<const char*>(a->slotAddress(0, 1).ptr) - elements);
                std::string before(elements, 4 * width);
                bool accepted = std::strchr(k.accepted, v.column) != nullptr;
                EXPECT_EQ(a->putData(a->getAttribute(static_cast<const char*>(0)), index, v.value, *v.type),
                          accepted ? 1 : 0);
                std::string expected = before;
                if (accepted) expected.replace(index * width, width, static_cast<const char*>(v.value), width);
                EXPECT_EQ(std::string(static_cast<const char*>(a->data().ptr), 4 * width), expected);
                EXPECT_EQ(a->isModified() != 0, accepted);
                EXPECT_EQ(a->size(), 4u);
                delete a;
            }
}

// A pointer or an int given to an aggregate of wider elements (8 bytes
// here, a real's; a pointer of 32-bit code is 4) is stored as itself followed
// by zeros, and found and removed as that: nothing past the value is read.
TEST(Aggregates, ValuesNarrowerThanTheElementsAreStoredWithZerosAfterThem) {
    VelkObject object;
    void* pointer = &object;
    const int integer = -7;
    struct Operation {
        const char* name;
        std::function<unsigned(VelkAggregate*)> add;
        const void* value;
        unsigned bytes;
        std::function<unsigned(VelkAggregate*)> find;
        std::function<void(VelkAggregate*)> remove;
    };
    const Operation operations[] = {
        {"_add of a pointer", [&](VelkAggregate* a) { return a->_add(pointer, velktype_int); },
         &pointer, sizeof pointer, [&](VelkAggregate* a) { return a->_find(pointer, velktype_int); },
         [&](VelkAggregate* a) { a->_remove(pointer, velktype_int); }},
        {"_addIfAbsent of a pointer", [&](VelkAggregate* a) { return a->_addIfAbsent(pointer, velktype_int); },
         &pointer, sizeof pointer, [&](VelkAggregate* a) { return a->_find(pointer, velktype_int); },
         [&](VelkAggregate* a) { a->_remove(pointer, velktype_int); }},
        {"_add of an int", [&](VelkAggregate* a) { return a->_add(integer); }, &integer, sizeof integer,
         [&](VelkAggregate* a) { return a->_find(integer); }, [&](VelkAggregate* a) { a->_remove(integer); }},
        {"_addIfAbsent of an int", [&](VelkAggregate* a) { return a->_addIfAbsent(integer); }, &integer,
         sizeof integer, [&](VelkAggregate* a) { return a->_find(integer); },
         [&](VelkAggregate* a) { a->_remove(integer); }},
    };
    for (const Operation& o : operations) {
        SCOPED_TRACE(o.name);
        ListOfDouble list;
        VelkAggregate* a = &list;
        ASSERT_EQ(o.add(a), 0u);
        ASSERT_EQ(list.size(), 1u);
        std::string expected(static_cast<const char*>(o.value), o.bytes);
        expected.resize(sizeof(double), '\0');
        EXPECT_EQ(std::string(static_cast<const char*>(a->data().ptr), sizeof(double)), expected);
        EXPECT_EQ(o.find(a), 0u);
        o.remove(a);
        EXPECT_EQ(list.size(), 0u);
    }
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

// A type-init that throws, run on a scratch record: once the handle is
// gone, declarations made by hand go to their own records, as before the
// load, and the type loads again on the next try.
struct InitFailed {};
int throwingInits = 0;
void throwingInit(VelkTypePtr& self) {
    ++throwingInits;
    self->schema("half_declared");
    throw InitFailed();
}
VelkTypePtr velktype_test_throwing("test_throwing", 16, nullptr, nullptr, throwingInit, nullptr);
VelkTypePtr velktype_test_declared("test_declared", 16, nullptr, nullptr, nullptr, nullptr);

TEST(Types, AScratchLoadWhoseTypeInitThrowsLeavesLaterDeclarationsOnTheirRecords) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        {
            VelkScratchTypePtr scratch(velktype_test_throwing);
            EXPECT_THROW(scratch->force_load(), InitFailed);
            EXPECT_FALSE(scratch->isLoaded());
        }
        EXPECT_EQ(throwingInits, attempt + 1) << "a failed load runs again on the next try";
        velktype_test_declared->schema("by_hand");
        ASSERT_NE(velktype_test_declared->schemaName(), nullptr);
        EXPECT_STREQ(velktype_test_declared->schemaName(), "by_hand");
        EXPECT_EQ(velktype_test_throwing->schemaName(), nullptr) << "the library's record is as it was";
    }
}

// A scratch record made before a type-init runs, let go in another thread
// while the type-init waits for that: the release does not wait for the
// type-init (a thread that runs none takes no lock of types to let a
// record go). Thirty seconds only turn a release that waits for the
// type-init into a failure.
struct LetGoElsewhere {
    VelkScratchTypePtr* scratch = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
    bool releasedInTime = false;
} * letGoElsewhere = nullptr;

void waitsForAReleaseElsewhere(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    LetGoElsewhere& s = *letGoElsewhere;
    std::unique_lock<std::mutex> hold(s.lock);
    s.asked = true;
    s.changed.notify_all();
    s.releasedInTime = s.changed.wait_for(hold, std::chrono::seconds(30), [&] { return s.released; });
}

TEST(Types, AScratchRecordLetGoInAnotherThreadDoesNotWaitForATypeInitThatRuns) {
    LetGoElsewhere state;
    letGoElsewhere = &state;
    VelkTypePtr* like = new VelkTypePtr("test_scratch_like", 16, nullptr, nullptr, nullptr, nullptr);
    state.scratch = new VelkScratchTypePtr(*like);
    (*state.scratch)->force_load();
    std::thread releasing([&] {
        {
            std::unique_lock<std::mutex> hold(state.lock);
            state.changed.wait(hold, [&] { return state.asked; });
        }
        delete state.scratch;
        std::lock_guard<std::mutex> hold(state.lock);
        state.released = true;
        state.changed.notify_all();
    });
    VelkTypePtr* waiting = new VelkTypePtr("test_waits_for_a_release", 16, nullptr, nullptr,
                                           waitsForAReleaseElsewhere, nullptr);
    (*waiting)->force_load();
    releasing.join();
    EXPECT_TRUE(state.releasedInTime) << "the scratch record's release waited for the type-init";
    EXPECT_TRUE((*waiting)->isLoaded());
    letGoElsewhere = nullptr;
}

// Scratch records made and let go in one thread, again and again, while
// another thread runs type-inits that declare and read by name: a release
// in a thread that runs no type-init leaves alone what the other thread's
// runs built for their reads, and every read there finds what its run
// declared. (Where a release touched another thread's run, the first
// thread freed the lookups the second reads and builds: the heap's
// corruption, or the thread sanitizer's report, ends the test.) The counts
// bound the run: the releasing thread stops once the runs are done.
struct ReadsBesideReleases {
    std::atomic<bool> releasing{false};
    std::atomic<bool> done{false};
    unsigned long releases = 0;  // the releasing thread's
    unsigned wrongReads = 0;     // the running thread's, like the rest
    const char* firstWrong = nullptr;
} * readsBesideReleases = nullptr;

const int readsEachRun = 64;

void declaresAndReadsByName(VelkTypePtr& self) {
    ReadsBesideReleases& s = *readsBesideReleases;
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "beside_first", reinterpret_cast<void*>(8));
    VelkAttribute* first = self->attribute(0);
    auto check = [&s](VelkAttribute* found, VelkAttribute* declared, const char* what) {
        if (found == declared) return;
        ++s.wrongReads;
        if (!s.firstWrong) s.firstWrong = what;
    };
    for (int i = 0; i < readsEachRun; ++i) check(self->findAttribute("beside_first"), first, "beside_first");
    self->variable(velktype_int, "beside_second", reinterpret_cast<void*>(12));  // the run's lookups are renewed
    VelkAttribute* second = self->attribute(1);
    for (int i = 0; i < readsEachRun; ++i) {
        check(self->findAttribute("beside_second"), second, "beside_second");
        check(self->findAttribute("beside_first"), first, "beside_first, after beside_second");
        check(self->findAttribute("beside_none"), nullptr, "a name never declared");
    }
}

TEST(Types, ScratchRecordsLetGoInAnotherThreadLeaveTheReadsOfATypeInitThatRunsAlone) {
    ReadsBesideReleases state;
    readsBesideReleases = &state;
    VelkTypePtr* reading = new VelkTypePtr("test_reads_beside_releases", 16, nullptr, nullptr,
                                           declaresAndReadsByName, nullptr);
    VelkTypePtr* released = new VelkTypePtr("test_released_beside_reads", 16, nullptr, nullptr, nullptr, nullptr);
    std::thread releasing([&] {
        state.releasing = true;
        while (!state.done) {
            VelkScratchTypePtr scratch(*released);
            ++state.releases;
        }
    });
    while (!state.releasing) std::this_thread::yield();
    const int runs = 2000;
    for (int run = 0; run < runs; ++run) {
        VelkScratchTypePtr scratch(*reading);  // its type-init runs on it, in this thread
        scratch->force_load();
        if (scratch->attributeCount() != 2) {
            ++state.wrongReads;
            if (!state.firstWrong) state.firstWrong = "the run's declarations";
        }
    }
    state.done = true;
    releasing.join();
    EXPECT_EQ(state.wrongReads, 0u) << "first: " << (state.firstWrong ? state.firstWrong : "-");
    EXPECT_GT(state.releases, 0u);
    readsBesideReleases = nullptr;
}

// A type-init that declares and is then stopped, by an exception or by the
// end of its thread, declares what one run declares: three declarations on
// its own record (one of them an attribute), a supertype on it, and one on
// another record.
VelkTypePtr velktype_test_foreign("test_foreign", 16, nullptr, nullptr, nullptr, nullptr);
VelkTypePtr velktype_test_super("test_super", 16, nullptr, nullptr, nullptr, nullptr);
void declareOneRun(VelkTypePtr& self) {
    self->schema("stopped_part_way")
        .virtual_super(velktype_test_super)
        .variable(velktype_int, "count", reinterpret_cast<void*>(8))
        .make_complex();
    velktype_test_foreign->enumerator("by_the_run", 1);
}

// What a record holds, in a few words.
std::string heldBy(VelkType* t) {
    std::string out = std::string("schema ") + (t->schemaName() ? t->schemaName() : "-") + " family " +
                      std::to_string(t->family()) + " complex " + std::to_string(t->isComplex()) +
                      " declarations";
    for (unsigned i = 0; i < t->declarationCount(); ++i)
        out += " " + std::to_string(t->declaration(i).kind);
    out += " attributes";
    for (unsigned i = 0; i < t->attributeCount(); ++i) out += std::string(" ") + t->attribute(i)->name();
    return out;
}

int stoppedRuns = 0;
void throwsOnItsFirstRun(VelkTypePtr& self) {
    declareOneRun(self);
    if (++stoppedRuns == 1) throw InitFailed();
}

TEST(TypeInit, OneThatThrowsLeavesEveryRecordItDeclaredOnAsBefore) {
    VelkTypePtr* type = new VelkTypePtr("test_stopped", 16, nullptr, nullptr, throwsOnItsFirstRun, nullptr);
    VelkType* t = type->record();
    t->enumerator("by_hand_before", 0);  // declared before the first use: kept
    const std::string before = heldBy(t), foreignBefore = heldBy(velktype_test_foreign.record());
    const unsigned foreignDeclarations = velktype_test_foreign->declarationCount();
    EXPECT_THROW(t->force_load(), InitFailed);
    EXPECT_FALSE(t->isLoaded());
    EXPECT_EQ(heldBy(t), before);
    EXPECT_EQ(heldBy(velktype_test_foreign.record()), foreignBefore);
    VelkAttribute* count = t->findAttribute("count");  // the next use runs it again
    EXPECT_EQ(stoppedRuns, 2);
    EXPECT_TRUE(t->isLoaded());
    EXPECT_EQ(heldBy(t), "schema stopped_part_way family 1 complex 1 declarations 5 3 2 4 6 attributes count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->owner(), t);
    EXPECT_EQ(velktype_test_foreign->declarationCount(), foreignDeclarations + 1) << "the finished run's, once";
}

// A type-init that declares on another type's record, then loads that type
// and throws: the type it loaded stays loaded and whole, without what the
// stopped run declared on it before its load (its own type-init's
// declarations come first in its lists, and other threads read only those
// from its load on).
void usedInit(VelkTypePtr& self) { self->schema("used"); }
VelkTypePtr velktype_test_used("test_used", 16, nullptr, nullptr, usedInit, nullptr);
void declaresOnAnotherAndLoadsIt(VelkTypePtr& self) {
    velktype_test_used->enumerator("before_its_load", 2);
    velktype_test_used->force_load();
    self->schema("loads_another");
    throw InitFailed();
}

TEST(TypeInit, ATypeLoadedByOneThatThrowsStaysLoadedAndWhole) {
    VelkTypePtr* type = new VelkTypePtr("test_loads_another", 16, nullptr, nullptr,
                                        declaresOnAnotherAndLoadsIt, nullptr);
    EXPECT_THROW((*type)->force_load(), InitFailed);
    EXPECT_FALSE((*type)->isLoaded());
    EXPECT_EQ(heldBy(type->record()), "schema - family 0 complex 0 declarations attributes");
    EXPECT_TRUE(velktype_test_used->isLoaded());
    EXPECT_EQ(heldBy(velktype_test_used.record()), "schema used family 0 complex 0 declarations 3 attributes");
}

#if !defined(_WIN32)
// A thread stopped inside a type-init, cancelled at a cancellation point or
// ending there, while another thread waits for the type: the waiting thread
// runs the type-init again, on the record as it was, and sees what one run
// declares.
struct Interrupted {
    std::atomic<int> runs{0};
    std::atomic<bool> entered{false};
    int release[2];  // the first run blocks reading it
    bool exits;      // pthread_exit once released, rather than being cancelled
};
Interrupted* interrupted = nullptr;

void stoppedByItsThread(VelkTypePtr& self) {
    declareOneRun(self);
    if (interrupted->runs.fetch_add(1) != 0) return;
    interrupted->entered = true;
    // A cancellation point. The byte is no local: the address sanitizer
    // does not clear what it marks around the locals of frames that a
    // cancellation unwinds, and would find the marks in its own later frames.
    static char released;
    while (read(interrupted->release[0], &released, 1) < 0) {}
    if (interrupted->exits) pthread_exit(nullptr);
}

VelkTypePtr* stoppedType = nullptr;
void* loadStopped(void*) {
    (*stoppedType)->force_load();
    return nullptr;
}

struct Waiter {
    std::atomic<long> tid{0};
    std::string saw;
};
void* loadAndLook(void* arg) {
    Waiter* w = static_cast<Waiter*>(arg);
    w->tid = syscall(SYS_gettid);
    (*stoppedType)->force_load();
    w->saw = heldBy(stoppedType->record());
    return nullptr;
}

// Whether the thread sleeps (here: waits for the type lock).
bool sleeping(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[512] = {0};
    bool asleep = std::fgets(line, sizeof line, f) && std::strstr(line, ") S ");
    std::fclose(f);
    return asleep;
}

TEST(TypeInit, OneWhoseThreadIsCancelledOrEndsInItLeavesTheRecordForTheWaitingThread) {
    for (bool exits : {false, true}) {
        SCOPED_TRACE(exits ? "pthread_exit" : "pthread_cancel");
        Interrupted state;
        state.exits = exits;
        ASSERT_EQ(pipe(state.release), 0);
        interrupted = &state;
        stoppedType = new VelkTypePtr("test_interrupted", 16, nullptr, nullptr, stoppedByItsThread, nullptr);
        const unsigned foreignDeclarations = velktype_test_foreign->declarationCount();
        pthread_t runner, waiting;
        ASSERT_EQ(pthread_create(&runner, nullptr, loadStopped, nullptr), 0);
        while (!state.entered) std::this_thread::yield();
        Waiter waiter;
        ASSERT_EQ(pthread_create(&waiting, nullptr, loadAndLook, &waiter), 0);
        while (!waiter.tid) std::this_thread::yield();
        // Until it waits for the type (or ten seconds: the outcome is the
        // same either way, the wait is what is meant to be covered).
        for (int i = 0; i < 10000 && !sleeping(waiter.tid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (exits)
            ASSERT_EQ(write(state.release[1], "x", 1), 1);
        else
            ASSERT_EQ(pthread_cancel(runner), 0);
        void* result = nullptr;
        ASSERT_EQ(pthread_join(runner, &result), 0);
        EXPECT_EQ(result, exits ? nullptr : PTHREAD_CANCELED);
        ASSERT_EQ(pthread_join(waiting, nullptr), 0);
        const std::string clean = "schema stopped_part_way family 1 complex 1 declarations 3 2 4 6 attributes count";
        EXPECT_EQ(waiter.saw, clean) << "in the waiting thread";
        EXPECT_EQ(heldBy(stoppedType->record()), clean);
        EXPECT_EQ(state.runs, 2);
        EXPECT_TRUE((*stoppedType)->isLoaded());
        EXPECT_EQ(velktype_test_foreign->declarationCount(), foreignDeclarations + 1)
            << "the finished run's declaration on another record, once";
        close(state.release[0]);
        close(state.release[1]);
        interrupted = nullptr;
    }
}
#endif

}  // namespace
