// What the associative draughting library does differently: its own
// definitions of shared names, nested aggregates, aggregate alternatives.
#include <gtest/gtest.h>

#include <type_traits>

#include "ArrayOfArrayOfDouble.h"
#include "ArrayOfArrayOfstp_cartesian_point.h"
#include "ListOfListOfDouble.h"
#include "ListOfListOfstp_cartesian_point.h"
#include "ListOfstp_reversible_topology_item.h"
#include "SetOfstp_reversible_topology_item.h"
#include "stp_address.h"
#include "stp_b_spline_surface.h"
#include "stp_cartesian_transformation_operator_3d.h"
#include "stp_colour_rgb.h"
#include "stp_measure_value.h"
#include "stp_reversible_topology.h"
#include "stp_reversible_topology_item.h"
#include "stp_si_unit_name.h"
#include "trace.h"

namespace {

// Builds entities and aggregates inside a VelkDesign and compares what they answer with the type
// records that describe them. Objects are placed with new (&design), and a Trace started just
// before the step under test collects the writes it causes. Attributes and declarations are read
// from a type record only after force_load() has been called on its handle. Two questions are
// settled by type traits alone and need no design.
TEST(SharedTypes, UseThisLibrarysDefinitions) {
    VelkDesign design;
    Trace trace;
    stp_colour_rgb* red = new (&design) stp_colour_rgb("red", 1.0, 0.0, 0.0);
    EXPECT_STREQ(static_cast<stp_colour_specification*>(red)->name(), "red");
    // The writes follow the constructor's arguments: one string for "red", then one "modified" for
    // each of 1.0, 0.0 and 0.0. A zero component is written like the others.
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "string", "modified", "modified", "modified"}));

    EXPECT_EQ(stp_si_unit_name_metre, 0);
    velktype_stp_address->force_load();
    EXPECT_STREQ(velktype_stp_address->schemaName(), "associative_draughting");

    velktype_stp_measure_value->force_load();
    EXPECT_STREQ(velktype_stp_measure_value->attribute(2)->name(), "_solid_angle_measure");
    EXPECT_EQ(velktype_stp_measure_value->attributeCount(), 7u);
}

TEST(SharedTypes, TwoAttributesOfOneNameLeaveNoFullConstructor) {
    EXPECT_TRUE((std::is_default_constructible<stp_cartesian_transformation_operator_3d>::value));
    // The extra parentheses are needed because the comma between the template arguments would
    // otherwise split the macro's argument in two.
    EXPECT_FALSE((std::is_constructible<stp_cartesian_transformation_operator_3d, const char*>::value));
}

TEST(NestedAggregates, RegisterUnderTheirNamesAndHoldAggregates) {
    velktype_ListOfListOfDouble->force_load();
    velktype_ArrayOfArrayOfstp_cartesian_point->force_load();
    EXPECT_STREQ(velktype_ArrayOfArrayOfDouble->typeName(), "ArrayOfArrayOfDouble");
    EXPECT_STREQ(velktype_ArrayOfArrayOfstp_cartesian_point->typeName(), "ArrayOfArrayOfcartesian_point");
    EXPECT_STREQ(velktype_ListOfListOfstp_cartesian_point->typeName(), "ListOfListOfcartesian_point");
    VelkType* t = velktype_ListOfListOfDouble.record();
    // The element type is the last declaration, hence the count minus one. A declaration points at
    // the global type handle, so the check compares addresses.
    EXPECT_EQ(t->declaration(t->declarationCount() - 1).type, &velktype_ListOfDouble);
    EXPECT_STREQ(t->declaration(t->declarationCount() - 1).name, "ListOfDouble");

    VelkDesign design;
    ListOfListOfDouble* weights = new (&design) ListOfListOfDouble;
    ListOfDouble* row = primitiveIn<ListOfDouble>(design, velktype_ListOfDouble);
    // add() returns the list, so calls chain, and it accepts duplicates: the same row twice gives
    // size 2. addIfAbsent() then finds the row and leaves the size at 2.
    weights->add(row)->add(row);
    EXPECT_EQ(weights->size(), 2u);
    weights->addIfAbsent(row);
    EXPECT_EQ(weights->size(), 2u);
    // Valid indexes are 0 and 1, so 2 is the first one past the end and reads as null.
    EXPECT_EQ(weights->get(2), nullptr);
    EXPECT_EQ(weights->slotType(0, 0).record(), velktype_ListOfDouble.record());
    // This list lives on the stack, outside the design. Its slot type can be asked for while it
    // holds no element, even for index 3.
    ListOfListOfstp_cartesian_point grid;
    EXPECT_EQ(grid.slotType(0, 3).record(), velktype_ListOfstp_cartesian_point.record());
    EXPECT_EQ(grid.first(), nullptr);

    stp_b_spline_surface* s = new (&design) stp_b_spline_surface;
    // The control points were never set, yet the read answers an empty list and not null. An
    // unresolved select alternative further down answers null instead.
    ListOfListOfstp_cartesian_point* points = s->control_points_list();
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->size(), 0u);
}

TEST(AggregateAlternatives, HoldTheAggregateItselfAndNeverAllocate) {
    VelkDesign design;
    stp_reversible_topology* r = new (&design) stp_reversible_topology;
    SetOfstp_reversible_topology_item* set = new (&design) SetOfstp_reversible_topology_item;
    r->_set_of_reversible_topology_item(set);
    EXPECT_EQ(r->_set_of_reversible_topology_item(), set);
    EXPECT_TRUE(r->is_set_of_reversible_topology_item());
    EXPECT_FALSE(r->is_list_of_reversible_topology_item());

    // Stores the unresolved marker where a list pointer would go. Resolving is then set up with
    // nullptr, so the read has nothing to deliver and must answer null without creating a list.
    // The Trace starts after the store, so it sees only the read.
    r->_list_of_reversible_topology_item(static_cast<ListOfstp_reversible_topology_item*>(VELK_UNRESOLVED));
    Resolving failing(design, nullptr);
    Trace trace;
    EXPECT_EQ(r->_list_of_reversible_topology_item(), nullptr);
    EXPECT_TRUE(trace.of(VelkEvent::Allocate).empty());

    // The refusal must be in place before the setter runs. The setter still attempts its put, but
    // no write of the value follows, so "put" stands alone.
    velk_refuse_alternative("_list_of_reversible_topology_item");
    trace.clear();
    r->_list_of_reversible_topology_item(0);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"put"}));

    velktype_stp_reversible_topology->force_load();
    VelkType* t = velktype_stp_reversible_topology.record();
    // ASSERT stops the test here on a wrong count, before attributes 1 and 2 are indexed.
    ASSERT_EQ(t->attributeCount(), 3u);
    EXPECT_STREQ(t->attribute(1)->name(), "_list_of_reversible_topology_item");
    EXPECT_EQ(&t->attribute(1)->type(), &velktype_ListOfstp_reversible_topology_item);
    EXPECT_EQ(&t->attribute(2)->type(), &velktype_SetOfstp_reversible_topology_item);
}

}  // namespace
