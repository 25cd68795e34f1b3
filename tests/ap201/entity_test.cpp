// Entity and complex entity classes: constructors, accessors, readers that
// create aggregates or resolve references, copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <type_traits>
#include <typeinfo>

#include "stp_address.h"
#include "stp_b_spline_curve_with_knots_and_rational_b_spline_curve.h"
#include "stp_calendar_date.h"
#include "stp_colour_rgb.h"
#include "stp_composite_curve.h"
#include "stp_conversion_based_unit_and_length_unit.h"
#include "stp_dimensional_exponents.h"
#include "stp_externally_defined_hatch_style.h"
#include "stp_length_unit_and_si_unit.h"
#include "stp_organization.h"
#include "stp_person.h"
#include "stp_person_and_organization.h"
#include "stp_personal_address.h"
#include "stp_polyline.h"
#include "stp_presentation_size.h"
#include "stp_presentation_style_assignment.h"
#include "stp_representation.h"
#include "stp_si_unit.h"
#include "stp_trimmed_curve.h"
#include "ListOfstp_cartesian_point.h"
#include "ListOfstp_composite_curve_segment.h"
#include "SetOfstp_person.h"
#include "SetOfstp_presentation_style_select.h"
#include "SetOfstp_representation_item.h"
#include "trace.h"

namespace {

// The marker typed as a person, so that the reference's writer accepts it; it stands for a
// reference still to be resolved and is not to be read through.
stp_person* marker() { return static_cast<stp_person*>(VELK_UNRESOLVED); }

// Unset strings and references read as null, numbers as zero and the enumerations as -1.
// sense_agreement answers 0, so through its reader an unset value looks the same as a stored 0.
TEST(EntityDefaults, ReadersAnswerUnsetValues) {
    stp_address a;
    EXPECT_EQ(a.internal_location(), nullptr);
    EXPECT_EQ(a.telex_number(), nullptr);
    stp_calendar_date d;
    EXPECT_EQ(d.year_component(), 0);
    EXPECT_EQ(d.day_component(), 0);
    EXPECT_EQ(d.month_component(), 0);
    stp_si_unit u;
    EXPECT_EQ(u.prefix(), -1);
    EXPECT_EQ(u.name(), -1);
    stp_trimmed_curve t;
    EXPECT_EQ(t.master_representation(), -1);
    EXPECT_EQ(t.sense_agreement(), 0);
    stp_dimensional_exponents e;
    EXPECT_EQ(e.luminous_intensity_exponent(), 0.0);
}

// The trace starts before the object is made, so it holds the allocation; a writer called by the
// constructor would add a "modified" or "string" entry after it.
TEST(EntityDefaults, DefaultConstructionCallsNoWriter) {
    VelkDesign design;
    Trace trace;
    stp_address* a = new (&design) stp_address;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate"}));
}

// Three attributes give three "modified" entries after the allocation. The arguments run year,
// day, month, and since the three values differ, a swapped pair would show in the readers below.
TEST(FullConstructor, StoresInheritedFirstWithOneModifiedBeforeEachStore) {
    VelkDesign design;
    Trace trace;
    stp_calendar_date* d = new (&design) stp_calendar_date(2026, 18, 12);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "modified", "modified", "modified"}));
    EXPECT_EQ(d->year_component(), 2026);
    EXPECT_EQ(d->day_component(), 18);
    EXPECT_EQ(d->month_component(), 12);
}

TEST(FullConstructor, StringsGoThroughTheRuntimeAndListsAfterModified) {
    VelkDesign design;
    Trace trace;
    // The three trailing zeros are null lists, and each still gives a "modified" entry. The
    // strings are recorded as "string" instead, with no "modified" of their own, so six arguments
    // give six entries after the allocation.
    stp_person* p = new (&design) stp_person("id", "Last", "First", 0, 0, 0);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "string", "string", "string",
                                                        "modified", "modified", "modified"}));
    EXPECT_STREQ(p->last_name(), "Last");
    std::vector<VelkEvent> strings = trace.of(VelkEvent::UpdateString);
    // The events keep argument order: 0 is the id, 1 the last name and 2 the first name.
    EXPECT_STREQ(strings[0].text, "id");
    EXPECT_STREQ(strings[2].text, "First");
}

TEST(FullConstructor, TakesStringsAsConstChar) {
    // The inner parentheses keep the commas of the template arguments from splitting the macro's
    // argument.
    EXPECT_TRUE((std::is_constructible<stp_organization, const char*, const char*, const char*>::value));
    EXPECT_TRUE((std::is_constructible<stp_calendar_date, int, int, int>::value));
    EXPECT_FALSE((std::is_constructible<stp_colour, stp_colour*>::value)) << "no attribute, no full constructor";
}

TEST(FullConstructor, DiamondAndComplexArgumentsComeOnce) {
    VelkDesign design;
    // Three arguments suffice although the class inherits along more than one path: an attribute
    // reached by both is asked for once.
    stp_externally_defined_hatch_style* h =
        new (&design) stp_externally_defined_hatch_style(0, 0, "hatch");
    EXPECT_STREQ(h->name(), "hatch");

    stp_dimensional_exponents* dims = new (&design) stp_dimensional_exponents(1, 0, 0, 0, 0, 0, 0);
    stp_length_unit_and_si_unit* u = new (&design)
        stp_length_unit_and_si_unit(dims, stp_si_prefix_milli, stp_si_unit_name_metre);
    // The casts read the attribute through each part in turn. `dims` was passed once, so both
    // parts must answer the same pointer; a part left with its own unset copy would answer null.
    EXPECT_EQ(static_cast<stp_length_unit*>(u)->dimensions(), dims);
    EXPECT_EQ(static_cast<stp_si_unit*>(u)->dimensions(), dims);
    EXPECT_EQ(u->prefix(), stp_si_prefix_milli);
    EXPECT_EQ(u->name(), stp_si_unit_name_metre);

    // The weights belong to the rational part and come last, after the arguments of the curve and
    // of its knots.
    ListOfDouble* weights = primitiveIn<ListOfDouble>(design, velktype_ListOfDouble);
    stp_b_spline_curve_with_knots_and_rational_b_spline_curve* c =
        new (&design) stp_b_spline_curve_with_knots_and_rational_b_spline_curve(
            "c", 3, 0, stp_b_spline_curve_form_unspecified, 0, 1, 0, 0, stp_knot_type_unspecified,
            weights);
    // The degree 3 was given once, as the second argument, and must be seen from both parts of the
    // complex entity.
    EXPECT_EQ(static_cast<stp_b_spline_curve_with_knots*>(c)->degree(), 3);
    EXPECT_EQ(static_cast<stp_rational_b_spline_curve*>(c)->degree(), 3);
    EXPECT_EQ(c->weights_data(), weights);
    EXPECT_EQ(c->knot_spec(), stp_knot_type_unspecified);
}

TEST(FullConstructor, ComplexDefaultsAnswerUnset) {
    // The default constructor of a complex entity must leave the attributes of both its parts
    // unset, whichever part declares them.
    stp_conversion_based_unit_and_length_unit u;
    EXPECT_EQ(u.name(), nullptr);
    EXPECT_EQ(u.conversion_factor(), nullptr);
    EXPECT_EQ(u.dimensions(), nullptr);
}

TEST(AggregateReader, CreatesOneEmptyAggregateInTheOwnersSection) {
    VelkDesign design;
    VelkDesignSection* section = design.newSection();
    // A section other than the default one, so that an aggregate wrongly made in the default
    // section would be noticed.
    stp_person* p = new (section) stp_person;
    Trace trace;
    ListOfString* names = p->middle_names();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->size(), 0u);
    EXPECT_EQ(names->design_section(), section);
    std::vector<VelkEvent> allocations = trace.of(VelkEvent::Allocate);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].section, section);
    EXPECT_EQ(allocations[0].type, velktype_ListOfString.record());
    EXPECT_EQ(allocations[0].size, sizeof(ListOfString));
    // The first read also writes: it allocates the list and then stores it in the person's field,
    // which is recorded as a modification. A caller that merely reads can thus change the design.
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "modified"}));
    // Cleared so that the second read is judged alone: it must answer the list already stored and
    // write nothing.
    trace.clear();
    EXPECT_EQ(p->middle_names(), names);
    EXPECT_TRUE(trace.writes().empty());

    stp_representation* r = new (&design) stp_representation;
    SetOfstp_representation_item* items = r->items();
    ASSERT_NE(items, nullptr);
    // The same for a generated aggregate class, whose object must carry its own descriptor and be
    // kept for the next read.
    EXPECT_EQ(items->classType().record(), velktype_SetOfstp_representation_item.record());
    EXPECT_EQ(r->items(), items);
}

TEST(AggregateReader, AllocationFailureLeavesTheFieldNull) {
    VelkDesign design;
    stp_person* p = new (&design) stp_person;
    Trace trace;
    // Set after the person is made, so that the one failure falls on the list's allocation.
    velk_fail_next_allocations(1);
    EXPECT_EQ(p->prefix_titles(), nullptr);
    // The failed attempt leaves the same two entries as a successful one, so the trace alone does
    // not tell them apart.
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "modified"}));
    // The field stayed null, so this read tries again and succeeds, the single failure being used
    // up.
    ListOfString* later = p->prefix_titles();
    EXPECT_NE(later, nullptr);
}

// An aggregate-valued attribute may hold the marker too: its reader resolves
// it in place or answers null, and creates no aggregate for it.
TEST(AggregateReader, ResolvesTheMarkerOrAnswersNull) {
    // The functions pass void* so that attributes of different types fit one table. Each `read`
    // must cast back to the very type its `owner` returned, as void* keeps no record of it and no
    // pointer adjustment would be made.
    struct Case {
        const char* attribute;
        void* (*target)(VelkDesign&);
        void* (*owner)(VelkDesign&);  // with the attribute holding the marker
        void* (*read)(void* owner);
    };
    const Case cases[] = {
        {"stp_person.middle_names (a runtime aggregate)",
         [](VelkDesign& d) -> void* { return primitiveIn<ListOfString>(d, velktype_ListOfString); },
         [](VelkDesign& d) -> void* {
             stp_person* p = new (&d) stp_person;
             p->middle_names(static_cast<ListOfString*>(VELK_UNRESOLVED));
             return p;
         },
         [](void* o) -> void* { return static_cast<stp_person*>(o)->middle_names(); }},
        {"stp_representation.items (a generated aggregate)",
         [](VelkDesign& d) -> void* { return new (&d) SetOfstp_representation_item; },
         [](VelkDesign& d) -> void* {
             stp_representation* r = new (&d) stp_representation;
             r->items(static_cast<SetOfstp_representation_item*>(VELK_UNRESOLVED));
             return r;
         },
         [](void* o) -> void* { return static_cast<stp_representation*>(o)->items(); }},
    };
    for (const Case& c : cases) {
        VelkDesign design;
        // Target and owner are made before any trace starts, so their allocations are not counted
        // against the reader.
        void* target = c.target(design);
        void* owner = c.owner(design);
        {
            Resolving failing(design, nullptr);
            Trace trace;
            EXPECT_EQ(c.read(owner), nullptr) << c.attribute;
            // A marker is not an empty field: a reader that took it for one would create an
            // aggregate here and lose the reference.
            EXPECT_TRUE(trace.of(VelkEvent::Allocate).empty()) << c.attribute;
        }
        Resolving resolving(design, target);
        Trace trace;
        // The marker outlived the failed read above. This read resolves it with one AccessObject
        // event and stores the target, so the read after the clear finds a plain pointer and
        // causes no event.
        EXPECT_EQ(c.read(owner), target) << c.attribute;
        EXPECT_EQ(trace.of(VelkEvent::AccessObject).size(), 1u) << c.attribute;
        trace.clear();
        EXPECT_EQ(c.read(owner), target) << c.attribute << ": rewritten in place";
        EXPECT_TRUE(trace.of(VelkEvent::AccessObject).empty()) << c.attribute;
    }
}

TEST(ReferenceReader, ResolvesTheMarkerOrAnswersNull) {
    VelkDesign design;
    stp_person* target = new (&design) stp_person;
    stp_person_and_organization* po = new (&design) stp_person_and_organization;
    {
        Resolving failing(design, nullptr);
        // The marker is stored once, while resolution fails. That the later read gets the target
        // shows that the failure did not overwrite the field with null.
        po->the_person(marker());
        EXPECT_EQ(po->the_person(), nullptr);
    }
    Resolving resolving(design, target);
    Trace trace;
    EXPECT_EQ(po->the_person(), target);
    EXPECT_EQ(trace.of(VelkEvent::AccessObject).size(), 1u);
    trace.clear();
    EXPECT_EQ(po->the_person(), target);  // rewritten in place
    EXPECT_TRUE(trace.of(VelkEvent::AccessObject).empty());

    // Null means no reference, which is different from one still to be resolved, so reading it
    // must not go to the resolver. The trace was last cleared before the previous read, so the
    // count covers that one too.
    po->the_person(nullptr);
    EXPECT_EQ(po->the_person(), nullptr);
    EXPECT_TRUE(trace.of(VelkEvent::AccessObject).empty());
}

TEST(Accessors, CapitalisedSizeKeepsItsRegisteredName) {
    // The reader and the writer share one name, and the type of each member pointer picks the
    // overload. The two lines therefore check the signatures as they compile, without a call.
    stp_planar_box* (stp_presentation_size::*reader)() = &stp_presentation_size::Size;
    void (stp_presentation_size::*writer)(stp_planar_box*) = &stp_presentation_size::Size;
    (void)reader;
    (void)writer;
    stp_presentation_size s;
    VelkObject* generic = &s;
    // The method is spelt Size, which keeps it apart from the size() that objects have for their
    // element count, but generic access still goes by the lower-case name.
    VelkAttribute* a = generic->getAttribute("size");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name(), "size");
}

TEST(Accessors, ColourSpecificationNameIsAColourHere) {
    VelkDesign design;
    stp_colour* colour = new (&design) stp_colour;
    stp_colour_rgb* rgb = new (&design) stp_colour_rgb(colour, 0.1, 0.2, 0.3);
    // The name given is an object, not a string: the reader answers the same pointer, and the
    // attribute's type, checked below, is the descriptor of stp_colour.
    EXPECT_EQ(rgb->name(), colour);
    EXPECT_DOUBLE_EQ(rgb->green(), 0.2);
    EXPECT_EQ(rgb->getAttribute("name")->type().record(), velktype_stp_colour.record());
}

TEST(Copies, ShareStringsAndExistingAggregates) {
    VelkDesign design;
    stp_person* p = new (&design) stp_person("id", 0, 0, 0, 0, 0);
    // Reading creates the list, so it has to come before the copy: the copy then takes over a
    // pointer that is already set.
    ListOfString* names = p->middle_names();
    stp_person copy(*p);
    // Compares the pointers and not the text: the copy shares the string.
    EXPECT_EQ(copy.id(), p->id());
    EXPECT_EQ(copy.middle_names(), names);

    stp_person* fresh = new (&design) stp_person;
    stp_person other(*fresh);
    // No list existed when `fresh` was copied, so both fields were null, and each object creates
    // its own on its first read. Whether a copy shares an aggregate thus depends on whether it was
    // read before.
    EXPECT_NE(other.suffix_titles(), fresh->suffix_titles());
}

// Objects outside any design (a copy on the stack, plain new) get their
// aggregates from the runtime's pool, as they get their strings.
TEST(AggregateReader, ObjectsOutsideDesignsGetAggregatesFromThePool) {
    VelkDesign design;
    stp_person* inDesign = new (&design) stp_person("id", 0, 0, 0, 0, 0);
    // The middle names of `inDesign` have not been read yet, so the copy starts with none and must
    // create its own.
    stp_person onStack(*inDesign);
    stp_person* onHeap = new stp_person("id", 0, 0, 0, 0, 0);
    // Taken before the readers run, so that anything they put into the design would raise the
    // count checked after the loop.
    size_t designBytes = design.allocatedBytes();
    for (stp_person* p : {&onStack, onHeap}) {
        Trace trace;
        ListOfString* names = p->middle_names();
        ASSERT_NE(names, nullptr);
        std::vector<VelkEvent> allocations = trace.of(VelkEvent::Allocate);
        ASSERT_EQ(allocations.size(), 1u);
        // A null section marks an allocation outside any design.
        EXPECT_EQ(allocations[0].section, nullptr);
        EXPECT_EQ(allocations[0].object, static_cast<void*>(names));
        EXPECT_EQ(allocations[0].type, velktype_ListOfString.record());
        EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate", "modified"}));
        EXPECT_EQ(names->design_section(), nullptr);
        EXPECT_EQ(p->middle_names(), names);
        // The list must also be usable: with two strings added, index 1 is the second, read back
        // through the owner.
        names->add("Anne")->add("Marie");
        EXPECT_STREQ(p->middle_names()->get(1), "Marie");
    }
    EXPECT_NE(onStack.middle_names(), onHeap->middle_names());
    EXPECT_EQ(design.allocatedBytes(), designBytes) << "nothing of them is in the design";
    // Has to follow the byte count: this read creates a list in the design and so may raise it.
    EXPECT_EQ(inDesign->middle_names()->design_section(), design.defaultSection());
    delete onHeap;
    // Only failing allocation leaves the reader null.
    stp_person other;
    Trace trace;
    velk_fail_next_allocations(1);
    EXPECT_EQ(other.suffix_titles(), nullptr);
    // The failure is not remembered: the field stayed null, and the next read creates the list.
    EXPECT_NE(other.suffix_titles(), nullptr);
}

// An object outside designs, on the stack and on the heap, reads an
// aggregate attribute: wrong answers. The aggregate is of the pool.
template <class Entity, class Aggregate>
int readOutsideDesigns(Aggregate* (Entity::*reader)(), VelkTypePtr& type) {
    // Counts instead of asserting, so that the caller can report the result under the name of the
    // type. Each object adds at most 2: one for a missing aggregate, or one for the joined checks
    // and one for the size after an add.
    int wrong = 0;
    Entity onStack;
    Entity* onHeap = new Entity;
    for (Entity* e : {&onStack, onHeap}) {
        Aggregate* a = (e->*reader)();
        if (!a) {
            ++wrong;
            continue;
        }
        // The conditions are joined, so several failing together count as one. The last calls the
        // reader again, which must answer the same aggregate and not a second one.
        wrong += a->design_section() != nullptr || a->classType().record() != type.record() ||
                 a->size() != 0 || (e->*reader)() != a;
        // addObject takes a plain VelkObject, so one element serves whatever the aggregate's
        // element type is.
        VelkObject element;
        a->addObject(&element);
        wrong += a->size() != 1;
    }
    delete onHeap;
    return wrong;
}

// The readers of aggregate attributes of objects outside designs answer an
// aggregate also before the aggregate's type was first used (whose type-init
// makes it an aggregate type).
TEST(AggregateReader, ObjectsOutsideDesignsGetAggregatesBeforeTheTypeIsFirstUsed) {
    // The table holds the address of each descriptor pointer and a function not yet run, so that
    // building it does not use the types, whose first use is what the test is about.
    struct Case {
        VelkTypePtr* type;
        std::function<int()> read;
    };
    const Case cases[] = {
        {&velktype_ListOfstp_cartesian_point,
         [] { return readOutsideDesigns<stp_polyline, ListOfstp_cartesian_point>(&stp_polyline::points,
                                                                                 velktype_ListOfstp_cartesian_point); }},
        {&velktype_SetOfstp_person,
         [] { return readOutsideDesigns<stp_personal_address, SetOfstp_person>(&stp_personal_address::people,
                                                                               velktype_SetOfstp_person); }},
        {&velktype_ListOfstp_composite_curve_segment,
         [] {
             return readOutsideDesigns<stp_composite_curve, ListOfstp_composite_curve_segment>(
                 &stp_composite_curve::segments, velktype_ListOfstp_composite_curve_segment);
         }},
        {&velktype_SetOfstp_presentation_style_select,
         [] {
             return readOutsideDesigns<stp_presentation_style_assignment, SetOfstp_presentation_style_select>(
                 &stp_presentation_style_assignment::styles, velktype_SetOfstp_presentation_style_select);
         }},
    };
    unsigned fresh = 0;
    for (const Case& c : cases) {
        // Asking for the name must not load the type: if it did, the check below would skip the
        // case each time and nothing would be tested.
        SCOPED_TRACE((*c.type)->typeName());
        if ((*c.type)->isLoaded()) continue;  // used by an earlier test in this process
        ++fresh;
        // The read comes before the two checks after it, because it is what has to load the type
        // and make it an aggregate.
        EXPECT_EQ(c.read(), 0);
        EXPECT_TRUE((*c.type)->isLoaded());
        EXPECT_EQ((*c.type)->family(), VelkType::Aggregate);
    }
    // Run alone (as the suite runs each test), every type is still unused.
    if (!fresh) GTEST_SKIP() << "types used by earlier tests in this process";
    // A second round with the types now loaded, including those skipped above; it must give the
    // same answers. It is reached when at least one type was fresh, as the skip returns from the
    // test.
    for (const Case& c : cases) EXPECT_EQ(c.read(), 0) << (*c.type)->typeName();
}

TEST(VirtualOperations, AnswerForTheMostDerivedClass) {
    stp_calendar_date d;
    stp_date* part = &d;
    // Asked through a pointer to the base, the object must name its full class, and _address()
    // must give the start of the whole object, which a base's pointer need not equal.
    EXPECT_EQ(part->classType().record(), velktype_stp_calendar_date.record());
    EXPECT_EQ(part->_address(), static_cast<void*>(&d));
}

TEST(VirtualOperations, DynamicCastAndTypeidSeeTheGeneratedClasses) {
    VelkDesign design;
    stp_calendar_date* d = new (&design) stp_calendar_date;
    VelkObject* generic = d;
    // The casts start from the root class, so they rely on the generated classes' run-time type
    // information: down to the class itself, to a base of it, and null for an unrelated one.
    EXPECT_EQ(dynamic_cast<stp_calendar_date*>(generic), d);
    EXPECT_EQ(dynamic_cast<stp_date*>(generic), static_cast<stp_date*>(d));
    EXPECT_EQ(dynamic_cast<stp_address*>(generic), nullptr);
    EXPECT_TRUE(typeid(*generic) == typeid(stp_calendar_date));
    VelkObject* created = velktype_stp_address->creator()(design.defaultSection(), 0, 0);
    ASSERT_NE(created, nullptr);
    // The creator returns a VelkObject*, which may point inside the object. Cast down to its real
    // class, it must agree with _address() on where the object starts.
    EXPECT_EQ(static_cast<void*>(dynamic_cast<stp_address*>(created)), created->_address());
}

TEST(HeapObjects, PlainNewAndDeleteUseTheHeap) {
    stp_person* p = new stp_person("id", 0, 0, 0, 0, 0);
    // No design was given to new, so the object belongs to no section and the test deletes it
    // itself.
    EXPECT_EQ(static_cast<VelkObject*>(p)->design_section(), nullptr);
    EXPECT_STREQ(p->id(), "id");
    delete p;
    // Array new and delete[] must work for these classes too; reading the last of the three shows
    // that construction reached the end of the array.
    stp_date* dates = new stp_date[3];
    EXPECT_EQ(dates[2].year_component(), 0);
    delete[] dates;
}

}  // namespace
