// The dimensional inspection library: complex entities of four constituents,
// capitalised accessors, selects over selects and aggregates.
#include <gtest/gtest.h>

#include <string>

#include "SetOfstp_representation_item.h"
#include "stp_action_resource_requirement.h"
#include "stp_compound_item_definition.h"
#include "stp_document_with_class.h"
#include "stp_geometric_tolerance_with_datum_reference_and_geometric_tolerance_with_defined_unit_and_line_profile_tolerance_and_modified_geometric_tolerance.h"
#include "stp_id_attribute_select.h"
#include "trace.h"

namespace {

// Checks an entity joined from four constituents, then accessors whose C++ spelling differs from
// the registered name, then a select holding an aggregate. The first test reads one object through
// several of its parent types and compares that with the offsets in its type record. The others
// set a value through a typed accessor and confirm it by name, by trace or by reading it back.
typedef stp_geometric_tolerance_with_datum_reference_and_geometric_tolerance_with_defined_unit_and_line_profile_tolerance_and_modified_geometric_tolerance
    FourParts;

TEST(FourConstituents, OneSharedAncestorPartAndMakeComplexLast) {
    VelkDesign design;
    // A made-up address that is only stored and compared. Nothing in this test may dereference it,
    // and the same holds for the address used with the select below.
    stp_shape_aspect* aspect = reinterpret_cast<stp_shape_aspect*>(0x40);
    FourParts* t = new (&design) FourParts("t", "d", 0, aspect, 0, 0, stp_limit_condition_unset);
    // The name was passed once, so reading "t" through two different parents shows that both reach
    // the same ancestor part.
    EXPECT_STREQ(static_cast<stp_line_profile_tolerance*>(t)->name(), "t");
    EXPECT_STREQ(static_cast<stp_modified_geometric_tolerance*>(t)->name(), "t");
    EXPECT_EQ(static_cast<stp_geometric_tolerance_with_datum_reference*>(t)->toleranced_shape_aspect(), aspect);

    VelkType* type = velktype_stp_geometric_tolerance_with_datum_reference_and_geometric_tolerance_with_defined_unit_and_line_profile_tolerance_and_modified_geometric_tolerance.record();
    // Load the record before walking it, since the loops below depend on its declarations.
    type->force_load();
    unsigned bases = 0, virtuals = 0;
    for (unsigned i = 0; i < type->declarationCount(); ++i) {
        // The two kinds are counted apart: 17 base offsets against 4 virtual supertypes, one for
        // each constituent.
        if (type->declaration(i).kind == VelkType::Declaration::SuperOffset) ++bases;
        if (type->declaration(i).kind == VelkType::Declaration::VirtualSuper) ++virtuals;
    }
    EXPECT_EQ(bases, 17u);
    EXPECT_EQ(virtuals, 4u);
    EXPECT_EQ(type->declaration(type->declarationCount() - 1).kind, VelkType::Declaration::MakeComplex);
    // Every path to stp_geometric_tolerance declares the one part's offset.
    unsigned offset = type->baseOffset(velktype_stp_geometric_tolerance.record());
    for (unsigned i = 0; i < type->declarationCount(); ++i)
        if (type->declaration(i).type == &velktype_stp_geometric_tolerance)
            EXPECT_EQ(type->declaration(i).offset, offset);
}

TEST(CapitalisedNames, KeepTheirRegisteredNames) {
    VelkDesign design;
    stp_document_with_class* d = new (&design) stp_document_with_class;
    // "class" is a reserved word in C++, so the accessor takes a capital, while lookup by string
    // keeps the lower-case name.
    d->Class("drawing");
    EXPECT_STREQ(d->Class(), "drawing");
    EXPECT_STREQ(static_cast<VelkObject*>(d)->getAttribute("class")->name(), "class");

    stp_id_attribute_select* s = new (&design) stp_id_attribute_select;
    stp_address* address = reinterpret_cast<stp_address*>(0x80);
    Trace trace;
    // Only the capital separates this accessor from _address(). A read spelled in lower case
    // returns the select itself, not the stored pointer.
    s->_Address(address);
    EXPECT_EQ(trace.of(VelkEvent::PutAttribute).at(0).text, std::string("_address"));
    EXPECT_TRUE(s->is_Address());
    EXPECT_EQ(s->_Address(), address);
    EXPECT_EQ(s->_address(), static_cast<void*>(s)) << "_address() stays the object's start";

    stp_action_resource_requirement* r = new (&design) stp_action_resource_requirement;
    // Nothing was assigned to this attribute, yet the read is not null.
    EXPECT_NE(r->OPERATIONS(), nullptr);
}

TEST(AggregateAlternatives, ReadWithoutAllocating) {
    VelkDesign design;
    stp_compound_item_definition* c = new (&design) stp_compound_item_definition;
    Trace trace;
    EXPECT_EQ(c->_set_representation_item(), nullptr);
    EXPECT_TRUE(trace.of(VelkEvent::Allocate).empty());
    // The set is created only after the check for no allocations, because placing an object in the
    // design is itself recorded as one.
    SetOfstp_representation_item* items = new (&design) SetOfstp_representation_item;
    c->_set_representation_item(items);
    EXPECT_TRUE(c->is_set_representation_item());
    EXPECT_EQ(c->_set_representation_item(), items);
}

}  // namespace
