// The functional data library: select alternatives of every primitive kind,
// BINARY attributes and lists of LOGICAL values.
#include <gtest/gtest.h>

#include "stp_binary_literal.h"
#include "stp_listed_logical_data.h"
#include "stp_maths_simple_atom.h"
#include "trace.h"

namespace {

// Stores several primitive kinds in one select, then reads a binary attribute and a list of
// logicals. An accepted store records "put" for choosing the alternative, then an update named
// after the value's kind. The select keeps its state between steps, so their order matters, and
// the trace is cleared before each new expectation.
TEST(PrimitiveAlternatives, StoreThroughTheUpdateOfTheirKind) {
    VelkDesign design;
    stp_maths_simple_atom* atom = new (&design) stp_maths_simple_atom;
    Trace trace;
    atom->_maths_integer(7);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"put", "int"}));
    EXPECT_TRUE(atom->is_maths_integer());
    EXPECT_FALSE(atom->is_maths_real());
    EXPECT_EQ(atom->_maths_integer(), 7);

    trace.clear();
    atom->_maths_logical(2);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"put", "char"}));
    // The boolean accessor does not check which alternative is set: the logical 2 comes back as 2,
    // not as 0 or 1.
    EXPECT_EQ(atom->_maths_boolean(), 2) << "both read the slot's first byte";

    trace.clear();
    atom->_maths_binary("0101");
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"put", "string"}));
    EXPECT_STREQ(atom->_maths_string(), "0101");

    velk_refuse_alternative("_maths_boolean");
    trace.clear();
    atom->_maths_boolean(1);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"put"}));
    // The refused store changed nothing, so the select still holds the binary alternative from the
    // step before.
    EXPECT_TRUE(atom->is_maths_binary());

    velktype_stp_maths_simple_atom->force_load();
    VelkType* t = velktype_stp_maths_simple_atom.record();
    ASSERT_EQ(t->attributeCount(), 7u);
    EXPECT_EQ(&t->attribute(0)->type(), &velktype_double);
    EXPECT_EQ(&t->attribute(1)->type(), &velktype_double);
    EXPECT_STREQ(t->attribute(6)->name(), "_maths_binary");
    EXPECT_EQ(&t->attribute(6)->type(), &velktype_VelkBinarySTR);
}

TEST(PrimitiveAttributes, BinaryStringsAndListsOfLogicals) {
    VelkDesign design;
    stp_binary_literal* b = new (&design) stp_binary_literal;
    EXPECT_EQ(b->lit_value(), nullptr);
    // Starting the Trace after the first literal leaves only the second one's allocation and
    // string in the list.
    Trace trace;
    stp_binary_literal* c = new (&design) stp_binary_literal("1010");
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "string"}));
    EXPECT_STREQ(c->lit_value(), "1010");
    EXPECT_EQ(&static_cast<VelkObject*>(c)->getAttribute("lit_value")->type(), &velktype_VelkBinarySTR);

    stp_listed_logical_data* d = new (&design) stp_listed_logical_data;
    trace.clear();
    // The first read of an unset list creates it in the design's default section and stores it in
    // the owner, which gives "allocate" and "modified". This getter can therefore write.
    ListOfBoolean* values = d->values();
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->size(), 0u);
    EXPECT_EQ(values->design_section(), design.defaultSection());
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "modified"}));
    trace.clear();
    // The second read finds the stored list, returns the same pointer and writes nothing.
    EXPECT_EQ(d->values(), values);
    EXPECT_TRUE(trace.writes().empty());
}

}  // namespace
