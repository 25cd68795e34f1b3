// A record's lookups by name and by base, built again after the generation
// rises (a declaration by hand, a new descriptor): kept and stamped anew
// when they come out the same, replaced when answers change, and the
// replaced ones kept for readers in other threads.
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif

#include "velk/velk.h"
#include "velk/hooks.h"

#include "failing_allocations.h"
#include "hand_made_types.h"
#include "sanitizers.h"

#if defined(VELK_TEST_ASAN) || defined(VELK_TEST_TSAN)
// The sanitizers' count of the bytes their heap has handed out and not had
// back (sanitizer/allocator_interface.h, not installed everywhere).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace failing_allocations;

namespace {

// Bytes of the heap in use, for the whole process.
#if defined(VELK_TEST_ASAN) || defined(VELK_TEST_TSAN)
long heapInUse() { return static_cast<long>(__sanitizer_get_current_allocated_bytes()); }
#elif defined(__GLIBC__)
long heapInUse() { return static_cast<long>(mallinfo2().uordblks); }
#else
long heapInUse() { return 0; }
#endif

// A type with an attribute of its own, one inherited and a base; and a
// record that the tests declare on by hand, which raises the generation.
VelkTypePtr* unchangedSuper;
VelkTypePtr* unchangedBase;
void unchangedSuperInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "inherited", at(8));
}
void unchangedInit(VelkTypePtr& self) {
    self->virtual_super(*unchangedSuper).superOffset(self, *unchangedBase, 4).variable(velktype_int, "own", at(12));
}
struct Unchanged {
    VelkType* type;
    VelkType* base;
    VelkType* declaredOn;  // by hand, outside any type-init
    // A declaration by hand on another record: what was built from lookups
    // before is built again, and comes out the same for `type`.
    void raise() { declaredOn->virtual_super(velktype_VelkStructure); }
};
template <int Test>
Unchanged unchangedType(const char* name) {
    unchangedSuper = newType("lookups_unchanged_super", unchangedSuperInit);
    unchangedBase = newType("lookups_unchanged_base", nullptr);
    VelkTypePtr* type = newType(name, unchangedInit);
    ObjectOf<Test>::type = type;
    Unchanged u = {type->record(), unchangedBase->record(), newType("lookups_declared_by_hand", nullptr)->record()};
    u.type->force_load();
    return u;
}

// Rebuilds each followed by reads by name of the unchanged type, on the
// record and on an object: the heap that the reads take stays flat (a block
// kept beside the one published would take hundreds of bytes each time).
TEST(Lookups, ARebuildThatComesOutTheSameKeepsThePublishedBlock) {
    Unchanged u = unchangedType<1>("lookups_rebuilt_alike");
    ObjectOf<1> object;
    VelkAttribute* own = u.type->findAttribute("own");
    VelkAttribute* inherited = u.type->findAttribute("inherited");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(inherited, nullptr);
    ASSERT_EQ(object.getAttribute("own"), own);  // this thread's memos made
    const int rebuilds = 20000;
    long grown = 0, wrong = 0;
    for (int i = 0; i < rebuilds; ++i) {
        u.raise();  // what the raise itself takes is not counted
        const long before = heapInUse();
        switch (i % 3) {
            case 0: wrong += u.type->findAttribute("own") != own; break;
            case 1: wrong += object.getAttribute("inherited") != inherited; break;
            default: wrong += u.type->baseOffset(u.base) != 4u; break;
        }
        grown += heapInUse() - before;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(grown, 16L * rebuilds) << "the reads after " << rebuilds << " rebuilds took " << grown << " bytes";
}

// After one raise, many reads on the record: the first builds the lookups
// again (which come out the same), and the block it keeps answers for the
// new generation, so the others build nothing (a build allocates a block).
TEST(Lookups, AKeptBlockAnswersForTheNewGenerationAndIsNotBuiltAgain) {
#if defined(_WIN32)
    // The tests' operator new is the program's own there: each DLL keeps
    // its own, and the runtime's allocations are not counted.
    GTEST_SKIP() << "the runtime's allocations are out of the program's reach here";
#endif
    Unchanged u = unchangedType<2>("lookups_restamped");
    VelkAttribute* own = u.type->findAttribute("own");
    ASSERT_NE(own, nullptr);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("raise " + std::to_string(round + 1));
        u.raise();
        long wrong = 0;
        allocationsCounted = 0;
        allocationsBeforeFailure = LONG_MAX;  // counts this thread's allocations
        wrong += u.type->findAttribute("own") != own;
        const long firstRead = allocationsCounted;
        allocationsCounted = 0;
        const int reads = 1000;
        for (int i = 0; i < reads; ++i) {
            wrong += u.type->findAttribute(i % 2 ? "own" : "inherited") == nullptr;
            wrong += u.type->baseOffset(u.base) != 4u;
        }
        const long laterReads = allocationsCounted;
        allocationsBeforeFailure = -1;
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(firstRead, 0) << "the first read after the raise builds the lookups again";
        EXPECT_EQ(laterReads, 0) << "allocations of " << 2 * reads << " reads after the first";
    }
}

// Lets a number of threads pass together, again and again.
class Barrier {
public:
    explicit Barrier(int count) : count_(count), waiting_(count) {}
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        const unsigned long round = round_;
        if (--waiting_ == 0) {
            waiting_ = count_;
            ++round_;
            open_.notify_all();
            return;
        }
        open_.wait(lock, [&] { return round_ != round; });
    }

private:
    std::mutex m_;
    std::condition_variable open_;
    const int count_;
    int waiting_;
    unsigned long round_ = 0;
};

// Each round a type is loaded and read by name, so that its lookups are
// published; then, while the readers are parked, an attribute is declared
// on it by hand, which changes what its lookups answer. The readers are let
// go together: each finds the published block out of date and builds it
// again, one of them replaces it, and the others may still read the block
// it replaced, which stays until the record goes. Every answer is checked.
const char* const replacedNames[] = {"first", "added"};
void replacedInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, replacedNames[0], at(8));
}

TEST(Lookups, ABlockReplacedWhileOtherThreadsReadItStaysForThem) {
#if defined(VELK_TEST_TSAN)
    const int rounds = 300;
#else
    const int rounds = 2000;
#endif
    const int readers = 6;
    Barrier barrier(readers + 1);
    VelkAttribute* expected[2] = {nullptr, nullptr};  // of this round, set while the readers are parked
    VelkType* record = nullptr;
    std::vector<long> wrong(readers, 0);
    auto read = [&](int t) {
        ObjectOf<3> object;
        for (int round = 0; round < rounds; ++round) {
            barrier.pass();  // let go with the others
            for (int k = 0; k < 2; ++k) {
                const int n = (t + k) % 2;
                if (t % 2)
                    wrong[t] += object.getAttribute(replacedNames[n]) != expected[n];
                else
                    wrong[t] += record->findAttribute(replacedNames[n]) != expected[n];
            }
            barrier.pass();  // done with the round
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) threads.emplace_back(read, t);
    for (int round = 0; round < rounds; ++round) {
        VelkTypePtr* type = newType("lookups_replaced", replacedInit);
        ObjectOf<3>::type = type;
        record = type->record();
        expected[0] = record->findAttribute(replacedNames[0]);  // loads it, publishes its lookups
        record->variable(velktype_int, replacedNames[1], at(12));
        expected[1] = record->attribute(1);
        barrier.pass();
        barrier.pass();
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < readers; ++t) EXPECT_EQ(wrong[t], 0) << "reader " << t << " of " << 2 * rounds << " reads";
}

}  // namespace
