// Fault paths of the generated classes: failed allocations, resolvers that
// resolve nothing, alternatives of other types.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "stp_address.h"
#include "stp_b_spline_curve.h"
#include "stp_date.h"
#include "stp_date_time_select.h"
#include "stp_dimensional_exponents.h"
#include "stp_length_unit_and_si_unit.h"
#include "stp_organization.h"
#include "stp_person.h"
#include "stp_person_and_organization.h"
#include "stp_person_organization_select.h"
#include "stp_personal_address.h"
#include "stp_product_definition.h"
#include "SetOfstp_person.h"
#include "trace.h"

#include "failing_allocations.h"

using namespace failing_allocations;

namespace {

// Where a new-expression allocates.
struct Place {
    VelkDesign* design;
    VelkDesignSection* section;
    VelkDomain* domain;
};

struct Creation {
    const char* family;
    const char* overload;
    const char* constructor;
    std::function<void*(const Place&)> create;
};

// One row per overload that allocates through the runtime.
#define VELK_EACH_OVERLOAD(family, constructor, ...)                                             \
    {family, "(design)", constructor,                                                            \
     [](const Place& p) -> void* { return new (p.design) __VA_ARGS__; }},                         \
        {family, "(section)", constructor,                                                       \
         [](const Place& p) -> void* { return new (p.section) __VA_ARGS__; }},                    \
        {family, "(section, domain)", constructor,                                               \
         [](const Place& p) -> void* { return new (p.section, p.domain) __VA_ARGS__; }}

TEST(FailedAllocation, TheNewExpressionYieldsNullAndConstructsNothing) {
    static stp_dimensional_exponents dims;
    const Creation creations[] = {
        VELK_EACH_OVERLOAD("entity", "default", stp_address),
        VELK_EACH_OVERLOAD("entity", "full", stp_address("l", "n", "street", "b", "t", "r", "p",
                                                         "c", "f", "t", "e", "x")),
        VELK_EACH_OVERLOAD("complex entity", "default", stp_length_unit_and_si_unit),
        VELK_EACH_OVERLOAD("complex entity", "full",
                           stp_length_unit_and_si_unit(&dims, stp_si_prefix_milli,
                                                       stp_si_unit_name_metre)),
        VELK_EACH_OVERLOAD("select", "default", stp_date_time_select),
        VELK_EACH_OVERLOAD("aggregate", "default", SetOfstp_person),
        VELK_EACH_OVERLOAD("aggregate", "capacity", SetOfstp_person(8)),
    };
    for (const Creation& c : creations) {
        SCOPED_TRACE(std::string(c.family) + " " + c.overload + " " + c.constructor);
        VelkDesign design;
        Place place = {&design, design.newSection(), design.newDomain()};
        Trace trace;
        velk_fail_next_allocations(1);
        EXPECT_EQ(c.create(place), nullptr);
        EXPECT_EQ(trace.writes(), std::vector<std::string>({"allocate"}));
        EXPECT_TRUE(trace.of(VelkEvent::ObjectBuilt).empty());
        EXPECT_EQ(design.allocatedBytes(), 0u);
        EXPECT_NE(c.create(place), nullptr) << "the next allocation succeeds";
    }
}
#undef VELK_EACH_OVERLOAD

// A resolver that answers the unresolved marker itself.
void* answersTheMarker(VelkObject*, void*, void*) { return VELK_UNRESOLVED; }

struct MarkerRead {
    const char* reader;
    // Stores the marker in a new object and answers a reader of it.
    std::function<std::function<void*()>(VelkDesign&)> make;
};

TEST(Resolution, AResolverAnsweringTheMarkerIsAFailure) {
    const MarkerRead reads[] = {
        {"select _date()",
         [](VelkDesign& d) -> std::function<void*()> {
             stp_date_time_select* s = new (&d) stp_date_time_select;
             s->_date(static_cast<stp_date*>(VELK_UNRESOLVED));
             return [s] { return s->_date(); };
         }},
        {"entity reference the_person()",
         [](VelkDesign& d) -> std::function<void*()> {
             stp_person_and_organization* po = new (&d) stp_person_and_organization;
             po->the_person(static_cast<stp_person*>(VELK_UNRESOLVED));
             return [po] { return po->the_person(); };
         }},
        {"aggregate get(0)",
         [](VelkDesign& d) -> std::function<void*()> {
             SetOfstp_person* set = new (&d) SetOfstp_person;
             set->add(static_cast<stp_person*>(VELK_UNRESOLVED));
             return [set] { return set->get(0); };
         }},
    };
    for (const MarkerRead& r : reads) {
        SCOPED_TRACE(r.reader);
        VelkDesign design;
        stp_person* target = new (&design) stp_person;
        std::function<void*()> read = r.make(design);
        design.setResolver(answersTheMarker);
        EXPECT_EQ(read(), nullptr);
        Resolving resolving(design, target);
        EXPECT_EQ(read(), target) << "the slot still holds the marker";
    }
}

TEST(SelectAlternatives, PutAttributeAcceptsOnlyTheSelectsOwnAlternatives) {
    stp_date_time_select s;
    VelkAttribute* own = s.getAttribute("_date");
    ASSERT_NE(own, nullptr);
    VelkAttribute* foreign[] = {
        velktype_stp_address->findAttribute("street"),
        stp_person_organization_select().getAttribute("_person"),
        SetOfstp_person().getAttribute(static_cast<const char*>(0)),
    };
    for (VelkAttribute* a : foreign) {
        ASSERT_NE(a, nullptr);
        SCOPED_TRACE(a->name());
        EXPECT_EQ(s.putAttribute(a), 0);
        EXPECT_EQ(s.getAttribute(static_cast<const char*>(0)), nullptr);
    }
    EXPECT_EQ(s.putAttribute(own), 1);
    for (VelkAttribute* a : foreign) EXPECT_EQ(s.putAttribute(a), 0);
    EXPECT_EQ(s.getAttribute(static_cast<const char*>(0)), own);
    EXPECT_TRUE(s.is_date());
}

// A field takes through putData only a value of its own kind, as wide as
// the field: an enumeration value leaves the flags after it as they were,
// and an integer field refuses a real.
TEST(GenericWrites, PutDataWritesAFieldOnlyWithAValueOfItsKind) {
    VelkDesign design;
    stp_b_spline_curve* curve = new (&design) stp_b_spline_curve;
    curve->degree(3);
    curve->curve_form(stp_b_spline_curve_form_circular_arc);
    curve->closed_curve(1);
    curve->self_intersect(0);
    struct {
        int value;
        int after;  // must not be read
    } form = {stp_b_spline_curve_form_parabolic_arc, 0x7F7F7F7F};
    EXPECT_EQ(curve->putData(curve->getAttribute("curve_form"), 0, &form, velktype_stp_b_spline_curve_form), 1);
    EXPECT_EQ(curve->curve_form(), stp_b_spline_curve_form_parabolic_arc);
    EXPECT_EQ(curve->closed_curve(), 1);
    EXPECT_EQ(curve->self_intersect(), 0);
    curve->clearModified();
    double real = 2.5;
    EXPECT_EQ(curve->putData(curve->getAttribute("degree"), 0, &real, velktype_double), 0);
    EXPECT_EQ(curve->degree(), 3);
    EXPECT_FALSE(curve->isModified());
    int degree = 5;
    EXPECT_EQ(curve->putData(curve->getAttribute("degree"), 0, &degree, velktype_int), 1);
    EXPECT_EQ(curve->degree(), 5);
    EXPECT_EQ(curve->putData(curve->getAttribute("degree"), 0, &degree, velktype_stp_b_spline_curve_form), 0)
        << "an enumeration value is not an integer";
}

// A value of VelkEnum, the base every enumeration declares, is an
// enumeration value: four bytes, taken by an enumeration field only. Every
// other field refuses it and stays as it was, with the object unmodified.
TEST(GenericWrites, PutDataTakesAVelkEnumValueOnlyWhereAnEnumerationValueGoes) {
    VelkDesign design;
    stp_b_spline_curve* curve = new (&design) stp_b_spline_curve;
    curve->name("curve");
    curve->degree(3);
    curve->curve_form(stp_b_spline_curve_form_circular_arc);
    curve->closed_curve(1);
    curve->control_points_list();
    stp_person_and_organization* owner = new (&design) stp_person_and_organization;
    owner->the_person(new (&design) stp_person);
    owner->the_organization(new (&design) stp_organization);
    struct {
        int value;
        int after;  // must not be read
    } form = {stp_b_spline_curve_form_parabolic_arc, 0x7F7F7F7F};
    struct Case {
        VelkObject* object;
        size_t size;
        const char* attribute;
        bool accepted;
    };
    const Case cases[] = {
        {curve, sizeof(stp_b_spline_curve), "curve_form", true},
        {curve, sizeof(stp_b_spline_curve), "degree", false},               // integer
        {curve, sizeof(stp_b_spline_curve), "closed_curve", false},         // logical
        {curve, sizeof(stp_b_spline_curve), "name", false},                 // string, inherited
        {curve, sizeof(stp_b_spline_curve), "control_points_list", false},  // aggregate
        {owner, sizeof(stp_person_and_organization), "the_person", false},  // entity
        {owner, sizeof(stp_person_and_organization), "the_organization", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        VelkAttribute* a = c.object->getAttribute(c.attribute);
        ASSERT_NE(a, nullptr);
        char* field = static_cast<char*>(c.object->slotAddress(a, 0).ptr);
        const char* start = static_cast<const char*>(c.object->_address());
        ASSERT_TRUE(field >= start && field + sizeof(int) <= start + c.size);
        c.object->clearModified();
        std::string expected(start, c.size);
        if (c.accepted) expected.replace(static_cast<size_t>(field - start), sizeof(int),
                                         reinterpret_cast<const char*>(&form.value), sizeof(int));
        EXPECT_EQ(c.object->putData(a, 0, &form, velktype_VelkEnum), c.accepted ? 1 : 0);
        EXPECT_EQ(c.object->isModified() != 0, c.accepted);
        c.object->clearModified();
        EXPECT_TRUE(std::string(start, c.size) == expected) << "the object's bytes";
    }
    EXPECT_EQ(curve->curve_form(), stp_b_spline_curve_form_parabolic_arc);
    EXPECT_EQ(curve->degree(), 3);
}

#if !defined(_WIN32)
// What a record declares, as one clean run of its type-init gives it: the
// declarations (base offsets and addresses apart, which a scratch record
// has as offsets) and the attributes.
std::vector<std::string> declared(VelkType* t) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const VelkType::Declaration& d = t->declaration(i);
        out.push_back(std::to_string(d.kind) + " " + (d.type ? (*d.type)->typeName() ? (*d.type)->typeName() : "?" : "-") +
                      " " + (d.name ? d.name : "-") + " " + std::to_string(d.value));
    }
    for (unsigned i = 0; i < t->attributeCount(); ++i)
        out.push_back(std::string("attribute ") + t->attribute(i)->name() + " " +
                      t->attribute(i)->type()->typeName());
    out.push_back(std::string("schema ") + (t->schemaName() ? t->schemaName() : "-") + " family " +
                  std::to_string(t->family()) + " complex " + std::to_string(t->isComplex()));
    return out;
}

// A load stopped by an allocation that throws, at each allocation of the
// load in turn, leaves the record as it was before the load: the next use
// gives the record of a clean load, and its lookups find its own attributes.
TEST(TypeInit, AnAllocationThatThrowsLeavesTheRecordAsBeforeTheLoadAtEveryPoint) {
    struct Case {
        VelkTypePtr* type;
        const char* attribute;  // one of its own
    };
    const Case cases[] = {
        {&velktype_stp_person, "last_name"},
        {&velktype_stp_product_definition, "frame_of_reference"},
        {&velktype_stp_personal_address, "people"},  // a subtype: supertypes and bases too
    };
    for (const Case& c : cases) {
        VelkType* t = c.type->record();
        SCOPED_TRACE(t->typeName());
        if (t->isLoaded()) GTEST_SKIP() << "types used by earlier tests in this process";
        std::vector<std::string> clean;
        {
            VelkScratchTypePtr scratch(*c.type);
            scratch->force_load();
            clean = declared(scratch.record());
        }
        const std::vector<std::string> before = declared(t);
        long points = 0, stopped = 0;
        for (long k = 0;; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k + 1));
            bool threw = false;
            allocationsCounted = 0;
            allocationsBeforeFailure = k;
            try {
                t->force_load();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            allocationsBeforeFailure = -1;
            if (!threw) {
                points = allocationsCounted;
                break;
            }
            ++stopped;
            ASSERT_FALSE(t->isLoaded());
            ASSERT_EQ(declared(t), before);
        }
        EXPECT_GT(points, 0) << "the load allocates";
        EXPECT_EQ(stopped, points) << "each run allocates as the first did: every point was tried";
        EXPECT_TRUE(t->isLoaded());
        EXPECT_EQ(declared(t), clean);
        VelkAttribute* own = t->findAttribute(c.attribute);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->owner(), t);
        EXPECT_EQ(t->baseOffset(t), 0u);
    }
}
#endif

}  // namespace
