// A program built against the descriptors' constructors as they were before
// they took the module (previous/velk/type.h first on its include path), run
// against the runtime of today: its hand-made descriptors, at namespace
// scope or (built with DESCRIPTORS_IN_FUNCTIONS) function-local statics
// made on first use, register and load as they did.
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "velk/hooks.h"
#include "velk/velk.h"

// Stops the build when today's header is found first on the include path. Its constructor with a
// trailing module pointer would make this assertion false, and the program would otherwise run
// without using the constructors it is meant to try.
static_assert(!std::is_constructible<VelkTypePtr, const char*, unsigned, VelkTypeInit, VelkConversion,
                                     const void*>::value,
              "built against the constructors that take no module");

namespace {

void enumerationInit(VelkTypePtr& self) {
    // These are four declarations: the supertype, the schema and two enumerators.
    // registerAndLoad() expects that number from declarationCount(), so a change here has to be
    // made there too.
    self->super(velktype_VelkEnum).schema("old_app").enumerator("first", 0).enumerator("second", 1);
}
// Its address serves three times: as the descriptor's prototype, as the address of "label", and as
// the address by which velk_module_types() is asked for this module's records.
VelkStructure entityPrototype;
void entityInit(VelkTypePtr& self) {
    self->schema("old_app").virtual_super(velktype_VelkStructure).variable(velktype_VelkSTR, "label", &entityPrototype);
}

#if defined(DESCRIPTORS_IN_FUNCTIONS)
VelkTypePtr& enumeration() {
    // The record is added when control first passes here, not at program start; later calls return
    // the same descriptor.
    static VelkTypePtr descriptor("old_enumeration", 4, enumerationInit, nullptr);
    return descriptor;
}
VelkTypePtr& entity() {
    static VelkTypePtr descriptor("old_entity", sizeof(VelkStructure), &entityPrototype, nullptr, entityInit, nullptr);
    return descriptor;
}
const unsigned madeOnUse = 2;
#else
VelkTypePtr velktype_old_enumeration("old_enumeration", 4, enumerationInit, nullptr);
VelkTypePtr velktype_old_entity("old_entity", sizeof(VelkStructure), &entityPrototype, nullptr, entityInit, nullptr);
VelkTypePtr& enumeration() { return velktype_old_enumeration; }
VelkTypePtr& entity() { return velktype_old_entity; }
// Both descriptors were constructed before the test ran, so calling the two functions adds no
// record.
const unsigned madeOnUse = 0;
#endif

void registerAndLoad() {
    // The count has to be taken before enumeration() and entity() are called, because with
    // function-local statics those first calls add the two records.
    const unsigned before = velk_type_count();
    VelkTypePtr* descriptors[] = {&enumeration(), &entity()};
    EXPECT_EQ(velk_type_count(), before + madeOnUse);
    VelkType* records[4] = {};
    // Four slots leave room beyond the two records expected, so a result of 2 does not come from
    // the size of the array.
    ASSERT_EQ(velk_module_types(&entityPrototype, records, 4), 2u);
    for (VelkTypePtr* d : descriptors) {
        VelkType* t = d->record();
        EXPECT_EQ(std::count(records, records + 2, t), 1) << t->typeName();
        EXPECT_EQ(&t->descriptor(), d);
        t->force_load();
        EXPECT_STREQ(t->schemaName(), "old_app");
        EXPECT_EQ(t->module(), records[0]->module());
    }
    EXPECT_STREQ(enumeration()->typeName(), "old_enumeration");
    EXPECT_EQ(enumeration()->family(), VelkType::Enumeration);
    // The type-init has made its declarations by now, because the loop above called force_load().
    EXPECT_EQ(enumeration()->declarationCount(), 4u);
    EXPECT_STREQ(entity()->typeName(), "old_entity");
    EXPECT_EQ(entity()->family(), VelkType::Entity);
    ASSERT_NE(entity()->findAttribute("label"), nullptr);
    EXPECT_EQ(entity()->findAttribute("label")->owner(), entity().record());
}

#if defined(DESCRIPTORS_IN_FUNCTIONS)
TEST(PreviousRelease, AProgramsFunctionLocalDescriptorsRegisterOnFirstUseAndLoad) { registerAndLoad(); }
#else
TEST(PreviousRelease, AProgramsNamespaceScopeDescriptorsRegisterAndLoad) { registerAndLoad(); }
#endif

}  // namespace
