// The building information model library: its own naming, the limit of
// 21 attributes for a full constructor, no schema entry point.
#include <gtest/gtest.h>

#include <type_traits>

#include "Ifc2DCompositeCurve.h"
#include "IfcActorRole.h"
#include "IfcAheadOrBehind.h"
#include "IfcCurve.h"
#include "IfcScheduleTimeControl.h"
#include "ListOfIfcActorRole.h"
#include "ListOfIfcCompositeCurveSegment.h"
#include "trace.h"

namespace {

// Expected names are literals compared by content with EXPECT_STREQ, so a change of letter case or
// an added prefix fails here.
TEST(IfcNaming, NamesAreTheExpressNamesThemselves) {
    velktype_IfcActorRole->force_load();
    EXPECT_STREQ(velktype_IfcActorRole->typeName(), "IfcActorRole");
    EXPECT_STREQ(velktype_IfcActorRole->schemaName(), "ifc2x2_final");
    EXPECT_STREQ(velktype_ListOfIfcActorRole->typeName(), "ListOfIfcActorRole");
    velktype_IfcAheadOrBehind->force_load();
    VelkType* e = velktype_IfcAheadOrBehind.record();
    // The last declaration sits at count - 1. BEHIND has to be that entry and carry the value 1,
    // so an enumerator appended after it breaks the name check.
    EXPECT_STREQ(e->declaration(e->declarationCount() - 1).name, "BEHIND");
    EXPECT_EQ(e->declaration(e->declarationCount() - 1).value, 1);

    VelkDesign design;
    IfcActorRole* role = new (&design) IfcActorRole(IfcRoleEnum_unset, "planner", "plans");
    EXPECT_STREQ(role->UserDefinedRole(), "planner");
    // The lookup goes through the base class by attribute name. Owners are compared as pointers,
    // so a different record with the same type name would not pass.
    EXPECT_EQ(static_cast<VelkObject*>(role)->getAttribute("UserDefinedRole")->owner(), velktype_IfcActorRole.record());
}

TEST(IfcConstructors, OnlyUpToTwentyOneAttributes) {
    // The traits are settled at compile time and build no object. The extra parentheses keep the
    // commas between template arguments from splitting the macro's argument.
    EXPECT_TRUE((std::is_constructible<Ifc2DCompositeCurve, ListOfIfcCompositeCurveSegment*, char>::value))
        << "inherited attributes only";
    EXPECT_FALSE((std::is_constructible<IfcCurve, const char*>::value)) << "no attribute in the chain";
    EXPECT_TRUE((std::is_default_constructible<IfcScheduleTimeControl>::value));
    // 23 attributes: only the default constructor; the other constructor is the copy.
    EXPECT_FALSE((std::is_constructible<IfcScheduleTimeControl, const char*>::value));
}

}  // namespace
