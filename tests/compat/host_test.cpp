// A host built against today's headers loads and unloads, again and again,
// libraries built against the descriptors' constructors as they were before
// they took the module: a plugin with a prototype and an enumeration, and
// ap201 generated and built on them. Each registers its records as it
// loads, they read as they did, and they go with its last prototype.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velk/hooks.h"
#include "velk/velk.h"
#include "../loading.h"

namespace {

TEST(PreviousRelease, LibrariesBuiltOnItLoadWorkAndUnload) {
    struct Case {
        const char* library;
        const char* entry;      // a function run after the load, or null
        const char* entity;     // an entity's descriptor, its schema and one of its attributes
        const char* schema;
        const char* attribute;
        const char* other;      // an enumeration's descriptor, of the same module
    };
    const Case cases[] = {
        {OLD_PLUGIN, 0, "velktype_old_plugin_entity", "old_plugin", "label", "velktype_old_plugin_enumeration"},
        {OLD_AP201, "_Z21stp_schema_force_loadv", "velktype_stp_address", "explicit_draughting",
         "internal_location", "velktype_stp_text_path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        const unsigned before = velk_type_count();
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            void* library = load(c.library);
            ASSERT_NE(library, nullptr) << loadError();
            if (c.entry) {
                void (*entry)() = reinterpret_cast<void (*)()>(symbol(library, c.entry));
                ASSERT_NE(entry, nullptr);
                entry();
            }
            VelkTypePtr* entity = static_cast<VelkTypePtr*>(symbol(library, c.entity));
            VelkTypePtr* other = static_cast<VelkTypePtr*>(symbol(library, c.other));
            ASSERT_NE(entity, nullptr);
            ASSERT_NE(other, nullptr);
            // Every record it added is of its module, the descriptors' among them.
            std::vector<VelkType*> records(velk_module_types(entity, 0, 0));
            ASSERT_EQ(velk_module_types(entity, records.data(), static_cast<unsigned>(records.size())), records.size());
            EXPECT_EQ(velk_type_count(), before + records.size());
            for (VelkTypePtr* d : {entity, other}) {
                EXPECT_EQ(std::count(records.begin(), records.end(), d->record()), 1);
                EXPECT_EQ(&(*d)->descriptor(), d);
                (*d)->force_load();
                EXPECT_STREQ((*d)->schemaName(), c.schema);
            }
            VelkAttribute* attribute = (*entity)->findAttribute(c.attribute);
            ASSERT_NE(attribute, nullptr);
            EXPECT_STREQ(attribute->name(), c.attribute);
            // An object of it in a design, read by name.
            {
                VelkDesign design("old");
                VelkObject* o = (*entity)->creator() ? (*entity)->creator()(design.defaultSection(), 0, 0) : 0;
                if (o) {
                    EXPECT_EQ(o->getAttribute(c.attribute), attribute);
                    EXPECT_EQ(&o->classType(), entity);
                }
            }
            ASSERT_TRUE(unload(library));
            EXPECT_EQ(velk_type_count(), before);
            std::vector<VelkType*> now = listed();
            for (VelkType* t : records) EXPECT_EQ(std::count(now.begin(), now.end(), t), 0) << "a record of the unloaded library";
        }
    }
}

}  // namespace
