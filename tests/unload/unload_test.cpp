// Libraries that build descriptors by hand, loaded and unloaded again and
// again: their records go with them, also where no prototype of theirs
// withdraws them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "velk/hooks.h"
#include "velk/velk.h"

namespace {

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
            void* library = dlopen(c.library, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(library, nullptr) << dlerror();
            VelkTypePtr* descriptor = static_cast<VelkTypePtr*>(dlsym(library, "velktype_hand_made"));
            ASSERT_NE(descriptor, nullptr);
            VelkType* records[4] = {};
            ASSERT_EQ(velk_module_types(descriptor, records, 4), c.records);
            EXPECT_EQ(velk_type_count(), before + c.records);
            (*descriptor)->force_load();
            EXPECT_STREQ((*descriptor)->schemaName(), "hand_made");
            ASSERT_EQ(dlclose(library), 0);
            EXPECT_EQ(velk_type_count(), before);
            for (VelkType* t : listed())
                for (unsigned i = 0; i < c.records; ++i) EXPECT_NE(t, records[i]) << "a record of the unloaded library";
        }
    }
}

}  // namespace
