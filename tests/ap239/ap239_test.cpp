// The product life cycle support library: the capitalised Design,
// Attributes and _Class, and attribute names that differ only in case.
#include <gtest/gtest.h>

#include <type_traits>

#include "stp_action_resource_requirement.h"
#include "stp_classification_item.h"
#include "stp_configuration_design.h"
#include "stp_product_group_attribute_assignment.h"
#include "trace.h"

namespace {

// Checks that the capitalised accessors and the names used for reading by name reach the same
// field: a pointer stored through Design() comes back from the getter, then from the slot that
// getAttribute("design") leads to. The objects are made in the VelkDesign by placement new, so the
// design has to be declared before them.
TEST(CapitalisedNames, DesignAttributesAndClass) {
    VelkDesign design;
    stp_configuration_design* c = new (&design) stp_configuration_design;
    // An invented address serves as the value. The test compares it as a pointer and does not read
    // through it.
    stp_configuration_design_item* item = reinterpret_cast<stp_configuration_design_item*>(0x40);
    c->Design(item);
    EXPECT_EQ(c->Design(), item);
    VelkObject* generic = c;
    ASSERT_NE(generic->getAttribute("design"), nullptr);
    EXPECT_EQ(*static_cast<void**>(generic->slotAddress(generic->getAttribute("design"), 0).ptr),
              static_cast<void*>(item));

    stp_product_group_attribute_assignment* a = new (&design) stp_product_group_attribute_assignment;
    SetOfstp_attribute_select* attributes = a->Attributes();
    ASSERT_NE(attributes, nullptr);
    // A second call has to give the same set, not a new one.
    EXPECT_EQ(a->Attributes(), attributes);

    stp_classification_item* ci = new (&design) stp_classification_item;
    stp_class* cls = reinterpret_cast<stp_class*>(0x80);
    // The trace has to exist before the setter runs, so that its first PutAttribute is the one
    // made by _Class(). The event carries the attribute's lower-case name, not the accessor's
    // spelling.
    Trace trace;
    ci->_Class(cls);
    EXPECT_STREQ(trace.of(VelkEvent::PutAttribute).at(0).text, "_class");
    EXPECT_TRUE(ci->is_Class());
    EXPECT_EQ(ci->_Class(), cls);
}

TEST(OwnDefinitions, AttributeNamesKeepTheirCase) {
    VelkDesign design;
    stp_action_resource_requirement* r = new (&design) stp_action_resource_requirement;
    EXPECT_NE(r->operations(), nullptr);
    EXPECT_NE(static_cast<VelkObject*>(r)->getAttribute("operations"), nullptr);
    // The lookup by name is case-sensitive: another spelling finds null.
    EXPECT_EQ(static_cast<VelkObject*>(r)->getAttribute("OPERATIONS"), nullptr);
}

}  // namespace
