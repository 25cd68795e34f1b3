// Libraries that build descriptors by hand, loaded and unloaded again and
// again: their records go with them, also where no prototype of theirs
// withdraws them.
#include <gtest/gtest.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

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

TEST(Unload, AHandMadeDescriptorGoesWithItsLibrary) {
    struct Case {
        const char* library;
        unsigned records;  // that it builds
    };
    const Case cases[] = {{HAND_MADE, 1}, {HAND_MADE_WITH_PROTOTYPE, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        const unsigned before = velk_type_count();
        for (int cycle = 0; cycle < 4; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            void* library = load(c.library);
            ASSERT_NE(library, nullptr) << loadError();
            VelkTypePtr* descriptor = static_cast<VelkTypePtr*>(symbol(library, "velktype_hand_made"));
            ASSERT_NE(descriptor, nullptr);
            VelkType* records[4] = {};
            ASSERT_EQ(velk_module_types(descriptor, records, 4), c.records);
            EXPECT_EQ(velk_type_count(), before + c.records);
            (*descriptor)->force_load();
            EXPECT_STREQ((*descriptor)->schemaName(), "hand_made");
            ASSERT_TRUE(unload(library));
            EXPECT_EQ(velk_type_count(), before);
            for (VelkType* t : listed())
                for (unsigned i = 0; i < c.records; ++i) EXPECT_NE(t, records[i]) << "a record of the unloaded library";
        }
    }
}

}  // namespace
