// Select classes: writers ask the runtime, tests compare alternatives,
// readers return the slot and resolve references.
#include <gtest/gtest.h>

#include "stp_box_characteristic_select.h"
#include "stp_date.h"
#include "stp_date_time_select.h"
#include "stp_measure_value.h"
#include "stp_presentation_style_select.h"
#include "stp_source_item.h"
#include "stp_trimming_select.h"
#include "trace.h"

namespace {

// The same select is written twice, refused and then accepted. A refused write still asks the
// runtime, so "put" is traced, but stops before storing: no "modified" follows and the slot stays
// null.
TEST(SelectWriters, StoreOnlyWhenTheRuntimeAcceptsTheAlternative) {
    VelkDesign design;
    stp_date* d = new (&design) stp_date(2026);
    stp_date_time_select* s = new (&design) stp_date_time_select;
    {
        // This trace ends with the block, so the one below lists only the events of the second
        // write.
        Trace trace;
        velk_refuse_alternative("_date");
        s->_date(d);
        EXPECT_EQ(trace.writes(), std::vector<std::string>({"put"}));
        EXPECT_EQ(s->_date(), nullptr);  // zeroed slot, not indeterminate
        EXPECT_FALSE(s->is_date());
    }
    Trace trace;
    s->_date(d);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"put", "modified"}));
    EXPECT_TRUE(s->is_date());
    EXPECT_EQ(s->_date(), d);
}

// Real and string alternatives report through their own update event, while the enumeration, like
// the object pointer above, reports "modified". The put carries the runtime's spelling,
// "_identifier", although the method is _Identifier.
TEST(SelectWriters, EachKindStoresThroughItsUpdate) {
    VelkDesign design;
    struct Case {
        const char* alternative;
        void (*write)(VelkDesign&);
        const char* update;
    };
    const Case cases[] = {
        {"_parameter_value", [](VelkDesign& d) { (new (&d) stp_trimming_select)->_parameter_value(0.5); }, "real"},
        {"_identifier", [](VelkDesign& d) { (new (&d) stp_source_item)->_Identifier("id"); }, "string"},
        {"_null_style", [](VelkDesign& d) { (new (&d) stp_presentation_style_select)->_null_style(stp_null_style_null); }, "modified"},
        {"_box_height", [](VelkDesign& d) { (new (&d) stp_box_characteristic_select)->_box_height(2.5); }, "real"},
    };
    for (const Case& c : cases) {
        // Made before the write because each lambda also creates its select, which is where the
        // leading "allocate" comes from.
        Trace trace;
        c.write(design);
        std::vector<VelkEvent> puts = trace.of(VelkEvent::PutAttribute);
        // Stops the test here if there is no put, since puts[0] is read next.
        ASSERT_EQ(puts.size(), 1u) << c.alternative;
        EXPECT_STREQ(puts[0].text, c.alternative);
        EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "put", c.update})) << c.alternative;
    }
}

TEST(SelectTests, OnlyTheAlternativeSetAnswersOne) {
    stp_box_characteristic_select box;
    box._box_height(2.5);
    EXPECT_TRUE(box.is_box_height());
    EXPECT_FALSE(box.is_box_width());
    EXPECT_FALSE(box.is_box_slant_angle());
    EXPECT_FALSE(box.is_box_rotate_angle());
    EXPECT_DOUBLE_EQ(box._box_height(), 2.5);
    EXPECT_DOUBLE_EQ(box._box_width(), 2.5);  // the slot, read unchecked

    stp_presentation_style_select style;
    style._null_style(stp_null_style_null);
    EXPECT_TRUE(style.is_null_style());
    EXPECT_FALSE(style.is_curve_style());
    EXPECT_EQ(style._null_style(), stp_null_style_null);
    // Given nullptr instead of a name, the refusal is expected to cover _curve_style too: style
    // still answers null_style after the write.
    velk_refuse_alternative(nullptr);
    style._curve_style(0);
    velk_refuse_alternative_clear();
    EXPECT_TRUE(style.is_null_style());

    stp_source_item item;
    item._Identifier("abc");
    EXPECT_TRUE(item.is_Identifier());
    EXPECT_STREQ(item._Identifier(), "abc");
    // A null name asks for the alternative now set; the cast makes the argument a name rather than
    // a plain zero.
    EXPECT_STREQ(static_cast<VelkObject&>(item).getAttribute(static_cast<const char*>(0))->name(),
                 "_identifier");
}

TEST(SelectReaders, ResolveAMarkerInTheSlot) {
    VelkDesign design;
    stp_date* d = new (&design) stp_date;
    stp_date_time_select* s = new (&design) stp_date_time_select;
    // Stores the marker instead of a pointer, so each read below has to resolve it.
    s->_date(static_cast<stp_date*>(VELK_UNRESOLVED));
    {
        // A failed resolution answers null but must leave the marker in the slot, or the later
        // read could not arrive at d.
        Resolving failing(design, nullptr);
        EXPECT_EQ(s->_date(), nullptr);
    }
    Resolving resolving(design, d);
    EXPECT_EQ(s->_date(), d);
}

TEST(SelectLayout, IsItsUnionPartAndOneSlot) {
    EXPECT_EQ(sizeof(stp_measure_value), 56u);
    // The size in the type's record has to match the compiler's layout.
    EXPECT_EQ(velktype_stp_measure_value->instanceSize(), 56u);
    stp_measure_value m;
    EXPECT_EQ(m._address(), static_cast<void*>(&m));
    EXPECT_EQ(m._length_measure(), 0.0);
}

TEST(SelectCreator, RunsTheDefaultConstructorOrAnswersNull) {
    VelkDesign design;
    VelkCreator create = velktype_stp_date_time_select->creator();
    VelkObject* o = create(design.defaultSection(), 0, 5);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->classType().record(), velktype_stp_date_time_select.record());
    // Only the next allocation fails; the creator must then answer null without constructing
    // anything.
    velk_fail_next_allocations(1);
    EXPECT_EQ(create(design.defaultSection(), 0, 5), nullptr);
}

}  // namespace
