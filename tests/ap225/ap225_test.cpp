// The building design library's own definitions and its capitalised accessor.
#include <gtest/gtest.h>

#include <type_traits>

#include "stp_boolean_operator.h"
#include "stp_boolean_result.h"
#include "stp_date_time_select.h"
#include "stp_knot_type.h"
#include "stp_site.h"
#include "trace.h"

namespace {

// Compares enumerator values and a select's single attribute with what this schema expects, then
// follows one enumeration attribute from unset to set. That attribute is read back both through
// its typed accessor and through the generic VelkObject interface.
TEST(BuildingDesign, TakesTheDefinitionsItsSchemaNames) {
    EXPECT_EQ(stp_knot_type_unspecified, 1);
    velktype_stp_date_time_select->force_load();
    ASSERT_EQ(velktype_stp_date_time_select->attributeCount(), 1u);
    EXPECT_STREQ(velktype_stp_date_time_select->attribute(0)->name(), "_date");
    EXPECT_STREQ(velktype_stp_date_time_select->schemaName(), "building_design_schema");
    EXPECT_EQ(stp_boolean_operator_union, 0);
    EXPECT_EQ(stp_boolean_operator_difference, 2);
}

TEST(BuildingDesign, OperatorIsWrittenWithACapital) {
    VelkDesign design;
    stp_boolean_result* r = new (&design) stp_boolean_result;
    // An enumeration attribute that was never set reads as -1, which is distinct from union at 0.
    EXPECT_EQ(r->Operator(), -1);
    Trace trace;
    r->Operator(stp_boolean_operator_intersection);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"modified"}));
    EXPECT_EQ(r->Operator(), stp_boolean_operator_intersection);
    VelkObject* generic = r;
    VelkAttribute* a = generic->getAttribute("operator");
    ASSERT_NE(a, nullptr);
    // slotAddress() gives the place of the stored value, so it is cast to the enumeration type and
    // dereferenced. The generic route must see what the typed setter wrote.
    EXPECT_EQ(*static_cast<stp_boolean_operator*>(generic->slotAddress(a, 0).ptr),
              stp_boolean_operator_intersection);
}

TEST(BuildingDesign, ASiteHasNoFullConstructor) {
    // Two supertypes declare a `description` each.
    EXPECT_TRUE((std::is_default_constructible<stp_site>::value));
    // Two strings are tried as constructor arguments, and no constructor may accept them.
    EXPECT_FALSE((std::is_constructible<stp_site, const char*, const char*>::value));
}

}  // namespace
