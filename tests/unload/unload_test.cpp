// Libraries that build descriptors by hand, loaded and unloaded again and
// again: their records go with them, also where no prototype of theirs
// withdraws them.
#include <gtest/gtest.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "velk/hooks.h"
#include "velk/velk.h"

namespace {

#if defined(_WIN32)
void* load(const char* file) { return reinterpret_cast<void*>(LoadLibraryA(file)); }
void* symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
bool unload(void* library) { return FreeLibrary(static_cast<HMODULE>(library)) != 0; }
const char* loadError() { return "LoadLibrary failed"; }
#else
void* load(const char* file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }
void* symbol(void* library, const char* name) { return dlsym(library, name); }
bool unload(void* library) { return dlclose(library) == 0; }
const char* loadError() { return dlerror(); }
#endif

std::vector<VelkType*> listed() {
    std::vector<VelkType*> out;
    for (unsigned i = 0, n = velk_type_count(); i < n; ++i) out.push_back(velk_type_at(i));
    return out;
}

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

}  // namespace
