// Libraries that build descriptors by hand, loaded and unloaded again and
// again: their records go with them, also where no prototype of theirs
// withdraws them.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <link.h>
#  include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "../failing_allocations.h"
#include "../sanitizers.h"
#include "velk/hooks.h"
#include "velk/velk.h"
#include "../loading.h"

#if defined(VELK_TEST_TSAN) || defined(VELK_TEST_ASAN)
// The sanitizer's allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Also a descriptor that the library made with new, on the heap: its record
// belongs to the library, and goes with it.
TEST(Unload, AHandMadeDescriptorGoesWithItsLibrary) {
    struct Case {
        const char* library;
        unsigned records;  // that it builds
        bool onHeap;       // the enumeration's descriptor is made with new
    };
    const Case cases[] = {{HAND_MADE, 1, false}, {HAND_MADE_WITH_PROTOTYPE, 2, false}, {HAND_MADE_ON_HEAP, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        const unsigned before = velk_type_count();
        unsigned loaded = 0;  // with the libraries it brings
        for (int cycle = 0; cycle < 4; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            void* library = load(c.library);
            ASSERT_NE(library, nullptr) << loadError();
            void* found = symbol(library, c.onHeap ? "velk_hand_made_on_heap" : "velktype_hand_made");
            ASSERT_NE(found, nullptr);
            VelkTypePtr* descriptor = c.onHeap ? *static_cast<VelkTypePtr**>(found) : static_cast<VelkTypePtr*>(found);
            VelkType* records[4] = {};
            ASSERT_EQ(velk_module_types(found, records, 4), c.records);
            EXPECT_EQ(std::count(records, records + c.records, descriptor->record()), 1);
            if (cycle == 0) loaded = velk_type_count();
            EXPECT_EQ(velk_type_count(), loaded);
            EXPECT_GE(loaded, before + c.records);
            std::vector<VelkType*> now = listed();
            for (unsigned i = 0; i < c.records; ++i) EXPECT_EQ(std::count(now.begin(), now.end(), records[i]), 1);
            (*descriptor)->force_load();
            EXPECT_STREQ((*descriptor)->typeName(), "hand_made");
            EXPECT_STREQ((*descriptor)->schemaName(), "hand_made");
            ASSERT_TRUE(unload(library));
            EXPECT_EQ(velk_type_count(), before);
            for (VelkType* t : listed())
                for (unsigned i = 0; i < c.records; ++i) EXPECT_NE(t, records[i]) << "a record of the unloaded library";
        }
    }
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

// Loaded and unloaded again and again (where the loader maps it again at the
// same place, with the same record of its own), a library keeps none of its
// records: those of one unload go by the next load at the latest. (On
// Windows tools/test-windows counts the heaps' bytes over ap201's and a
// plugin's loads.)
TEST(Unload, LoadCyclesKeepNoMemory) {
#if defined(VELK_TEST_ASAN)
    // Its interception of what a library runs at its unload keeps some 70
    // bytes a load of any library with static destructors.
    GTEST_SKIP() << "the address sanitizer keeps memory for each load";
#endif
    for (const char* file : {HAND_MADE, HAND_MADE_WITH_PROTOTYPE}) {
        SCOPED_TRACE(file);
        auto cycle = [file]() {
            void* library = load(file);
            ASSERT_NE(library, nullptr) << loadError();
            VelkTypePtr* descriptor = static_cast<VelkTypePtr*>(symbol(library, "velktype_hand_made"));
            ASSERT_NE(descriptor, nullptr);
            (*descriptor)->force_load();
            ASSERT_TRUE(unload(library));
        };
        for (int i = 0; i < 10; ++i) cycle();
        const size_t before = heapInUse();
        const int cycles = 200;
        for (int i = 0; i < cycles; ++i) cycle();
        // Heap blocks come in steps of 8 bytes or more: one kept a cycle shows.
        EXPECT_LT(heapInUse(), before + 8 * cycles);
    }
}

// The records of a gone library go at the next departure, also where no
// library loads after it: two libraries with descriptors, loaded together
// and unloaded one after the other, the plugin with thousands first. The
// second's departure takes the plugin's records, which would otherwise stay
// until a library loads again. (On Windows a DLL's records go as the loader
// tells of its unload.)
TEST(Unload, AGoneLibrarysRecordsGoAtTheNextDeparture) {
    // The first round grows what the registry keeps (its list of records
    // by some 64 KB): the second is measured.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A load of a library with descriptors first: the records of
        // libraries gone before go, and the bytes counted hold none of theirs.
        void* first = load(HAND_MADE);
        ASSERT_NE(first, nullptr) << loadError();
        ASSERT_TRUE(unload(first));
        const unsigned count = velk_type_count();
        const size_t before = heapInUse();
        void* many = load(MANY_ON_HEAP);
        ASSERT_NE(many, nullptr) << loadError();
        void* other = load(HAND_MADE);
        ASSERT_NE(other, nullptr) << loadError();
        ASSERT_EQ(velk_type_count(), count + 5001);
        const size_t records = heapInUse() - before;  // with the loader's own for both
        ASSERT_TRUE(unload(many));
        ASSERT_TRUE(unload(other));
        EXPECT_EQ(velk_type_count(), count);
        const size_t after = heapInUse();
        if (round == 0) continue;  // the registry grew meanwhile
        EXPECT_LT(after, before + records / 16)
            << "of " << records << " bytes that the loads took, " << after - before << " stay";
    }
}

// A library's unload costs in proportion to its records: they leave as one
// departure of their module, whatever their number. Held by the allocations
// the unload makes in this thread through the program's operator new, which
// the runtime uses too (failing_allocations.cpp counts them; on Windows each
// DLL keeps its own): a few, that follow its records' number by their
// logarithm at most, where a departure of each record would make one or more
// for every record. Both ways of leaving: records withdrawn as the module
// unloads (the plugin's thousands made by hand, without prototypes), and
// records whose prototypes withdraw them (ap201's).
TEST(Unload, ALibrarysRecordsLeaveAsOneDeparture) {
    struct Case {
        const char* library;
        const char* symbol;  // one of the library's
        unsigned records;    // that it makes, at least
    };
    const Case cases[] = {{MANY_ON_HEAP, "velk_heap_descriptors", 5000}, {AP201, "velktype_stp_address", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        for (int cycle = 0; cycle < 2; ++cycle) {  // the first also grows what the registry keeps
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            void* library = load(c.library);
            ASSERT_NE(library, nullptr) << loadError();
            void* found = symbol(library, c.symbol);
            ASSERT_NE(found, nullptr);
            const unsigned records = velk_module_types(found, nullptr, 0);
            ASSERT_GE(records, c.records);
            using namespace failing_allocations;
            allocationsCounted = 0;
            allocationsBeforeFailure = LONG_MAX;  // counts this thread's allocations
            const bool unloaded = unload(library);
            allocationsBeforeFailure = -1;
            ASSERT_TRUE(unloaded);
            // Some 15 for the plugin's 5,000 records, 11 for ap201's 330; one
            // departure of each record: 10,000 and 660.
            EXPECT_LT(allocationsCounted, 64) << "allocations of the unload of " << records << " records";
        }
    }
}

// Where the loader mapped a library and its record of it.
struct Placed {
    const void* base;
    const void* map;
};
Placed placed(void* library) {
    link_map* map = 0;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) return Placed{0, 0};
    return Placed{reinterpret_cast<const void*>(map->l_addr), map};
}

// A plugin's thousands of records made by hand go at the next load or
// unload of a library with descriptors after its unload, also while a
// library without descriptors holds its place: one built from the same
// source that makes none, whose file's name is as long, so that the loader
// maps it at the same address and its record of it takes the block the
// plugin's had.
TEST(Unload, RecordsGoAlsoWhileAnotherLibraryHoldsTheirPlace) {
#if defined(VELK_TEST_ASAN)
    // It keeps freed blocks from the allocations that follow: the loader's
    // record of the second library never takes the first one's.
    GTEST_SKIP() << "the address sanitizer does not hand a freed block out again at once";
#endif
    ASSERT_EQ(std::string(MANY_ON_HEAP).size(), std::string(NONE_ON_HEAP).size());
    auto withDescriptors = []() {
        void* library = load(HAND_MADE);
        ASSERT_NE(library, nullptr) << loadError();
        ASSERT_TRUE(unload(library));
    };
    // Each round: the plugin, then in its place the library without
    // descriptors, which stays while others with descriptors load and
    // unload. The first grows what the registry keeps for the rounds after.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        withDescriptors();
        const unsigned count = velk_type_count();
        const size_t before = heapInUse();
        void* many = load(MANY_ON_HEAP);
        ASSERT_NE(many, nullptr) << loadError();
        ASSERT_EQ(*static_cast<unsigned*>(symbol(many, "velk_heap_descriptors")), 5000u);
        ASSERT_EQ(velk_type_count(), count + 5000);
        const size_t records = heapInUse() - before;  // with the loader's own for the plugin
        const Placed plugin = placed(many);
        ASSERT_TRUE(unload(many));
        EXPECT_EQ(velk_type_count(), count);

        void* none = load(NONE_ON_HEAP);
        ASSERT_NE(none, nullptr) << loadError();
        ASSERT_EQ(*static_cast<unsigned*>(symbol(none, "velk_heap_descriptors")), 0u);
        const Placed holder = placed(none);
        // Otherwise the plugin's place would tell it is gone, and this would
        // show nothing.
        ASSERT_EQ(holder.base, plugin.base) << "not loaded where the plugin was";
        ASSERT_EQ(holder.map, plugin.map) << "the loader's record of it is elsewhere";
        for (int i = 0; i < 3; ++i) withDescriptors();
        EXPECT_EQ(velk_type_count(), count);
        const size_t after = heapInUse();
        EXPECT_LT(after, before + records / 16)
            << "of " << records << " bytes that the plugin's load took, " << after - before << " stay";
        ASSERT_TRUE(unload(none));
    }
}
#endif

}  // namespace
