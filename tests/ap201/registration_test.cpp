// Descriptors, type-init chains, creators and casts, enumerations.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stp_address.h"
#include "stp_b_spline_curve_form.h"
#include "stp_calendar_date.h"
#include "stp_conversion_based_unit_and_length_unit.h"
#include "stp_draughting_pre_defined_colour.h"
#include "stp_knot_type.h"
#include "stp_null_style.h"
#include "stp_person_and_organization.h"
#include "stp_presentation_style_select.h"
#include "stp_size_select.h"
#include "stp_source_item.h"
#include "stp_trimming_preference.h"
#include "SetOfstp_person.h"
#include "trace.h"
#include "velk/hooks.h"

namespace {

typedef VelkType::Declaration Decl;

std::string nameOf(VelkTypePtr* t) { return t->record()->typeName() ? t->record()->typeName() : "?"; }

// "superOffset base offset", "schema name", "virtual_super base", "variable name", ...
std::vector<std::string> chain(VelkType* t) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const Decl& d = t->declaration(i);
        switch (d.kind) {
            case Decl::SuperOffset:
                out.push_back("superOffset " + nameOf(d.type) + " " + std::to_string(d.offset));
                break;
            case Decl::Super: out.push_back("super " + nameOf(d.type)); break;
            case Decl::VirtualSuper: out.push_back("virtual_super " + nameOf(d.type)); break;
            case Decl::Schema: out.push_back(std::string("schema ") + (d.name ? d.name : "(null)")); break;
            case Decl::Variable: out.push_back(std::string("variable ") + (d.name ? d.name : "(null)")); break;
            case Decl::Enumerator:
                out.push_back(std::string("enumerator ") + d.name + " " + std::to_string(d.value));
                break;
            case Decl::MakeComplex: out.push_back("make_complex"); break;
        }
    }
    return out;
}

unsigned offsetIn(void* object, void* part) {
    return static_cast<unsigned>(static_cast<char*>(part) - static_cast<char*>(object));
}

TEST(EntityTypeInit, WithAPrototypeDeclaresPartOffsetsAndFieldAddresses) {
    VelkType* t = velktype_stp_calendar_date.record();
    t->force_load();
    stp_calendar_date* proto = static_cast<stp_calendar_date*>(t->prototypeObject());
    ASSERT_NE(proto, nullptr);
    unsigned structure = offsetIn(proto, static_cast<VelkStructure*>(proto));
    unsigned date = offsetIn(proto, static_cast<stp_date*>(proto));
    EXPECT_EQ(chain(t), std::vector<std::string>({
                            "superOffset VelkObject " + std::to_string(structure),
                            "superOffset VelkStructure " + std::to_string(structure),
                            "superOffset date " + std::to_string(date),
                            "superOffset calendar_date 0",
                            "schema explicit_draughting",
                            "virtual_super date",
                            "variable day_component",
                            "variable month_component",
                        }));
    EXPECT_EQ(t->declaration(0).self, &velktype_stp_calendar_date);
    EXPECT_EQ(t->declaration(6).type, &velktype_int);
    char* field = static_cast<char*>(t->declaration(6).address);
    EXPECT_TRUE(field > reinterpret_cast<char*>(proto) &&
                field < reinterpret_cast<char*>(proto) + sizeof(stp_calendar_date));
}

TEST(EntityTypeInit, WithoutAPrototypeDeclaresOffsetsFromTheStart) {
    VelkScratchTypePtr scratch(velktype_stp_calendar_date);
    scratch->force_load();
    std::vector<std::string> c = chain(scratch.record());
    EXPECT_EQ(c[0], "superOffset VelkObject 0");
    EXPECT_EQ(c[1], "superOffset VelkStructure 0");
    EXPECT_EQ(c[2], "superOffset date 0");
    velktype_stp_calendar_date->force_load();
    VelkType* real = velktype_stp_calendar_date.record();
    char* proto = static_cast<char*>(real->prototypeObject());
    for (unsigned i = 6; i < 8; ++i)
        EXPECT_EQ(reinterpret_cast<size_t>(scratch->declaration(i).address),
                  static_cast<size_t>(static_cast<char*>(real->declaration(i).address) - proto));
}

TEST(EntityTypeInit, RootDeclaresVelkStructureAndEveryAttribute) {
    velktype_stp_address->force_load();
    std::vector<std::string> c = chain(velktype_stp_address.record());
    ASSERT_EQ(c.size(), 3u + 2u + 12u);
    EXPECT_EQ(c[2], "superOffset address 0");
    EXPECT_EQ(c[3], "schema explicit_draughting");
    EXPECT_EQ(c[4], "virtual_super VelkStructure");
    EXPECT_EQ(c[5], "variable internal_location");
    EXPECT_EQ(c[16], "variable telex_number");
    for (unsigned i = 5; i < 17; ++i)
        EXPECT_EQ(velktype_stp_address->declaration(i).type, &velktype_VelkSTR);
}

TEST(EntityTypeInit, RepeatedBasesCarryTheSameOffset) {
    VelkType* t = velktype_stp_draughting_pre_defined_colour.record();
    t->force_load();
    std::vector<std::string> c = chain(t);
    ASSERT_GE(c.size(), 8u);
    std::vector<std::string> names;
    for (unsigned i = 0; i < 7; ++i) names.push_back(nameOf(t->declaration(i).type));
    EXPECT_EQ(names, std::vector<std::string>({"VelkObject", "VelkStructure", "pre_defined_item",
                                               "VelkObject", "VelkStructure", "colour",
                                               "pre_defined_colour"}));
    EXPECT_EQ(t->declaration(0).offset, t->declaration(3).offset);
    EXPECT_EQ(t->declaration(1).offset, t->declaration(4).offset);
    EXPECT_EQ(c[7], "superOffset draughting_pre_defined_colour 0");
}

TEST(ComplexTypeInit, ListsEachConstituentsChainAndEndsWithMakeComplex) {
    VelkType* t = velktype_stp_conversion_based_unit_and_length_unit.record();
    t->force_load();
    std::vector<std::string> c = chain(t);
    std::vector<std::string> names;
    for (unsigned i = 0; i < 8; ++i) names.push_back(nameOf(t->declaration(i).type));
    EXPECT_EQ(names, std::vector<std::string>({"VelkObject", "VelkStructure", "named_unit",
                                               "conversion_based_unit", "VelkObject", "VelkStructure",
                                               "named_unit", "length_unit"}));
    EXPECT_EQ(t->declaration(2).offset, t->declaration(6).offset);
    EXPECT_EQ(std::vector<std::string>(c.begin() + 8, c.end()),
              std::vector<std::string>({"superOffset conversion_based_unit_and_length_unit 0",
                                        "schema explicit_draughting",
                                        "virtual_super conversion_based_unit",
                                        "virtual_super length_unit", "make_complex"}));
    EXPECT_TRUE(t->isComplex());
    velktype_stp_person_and_organization->force_load();
    EXPECT_FALSE(velktype_stp_person_and_organization->isComplex());
}

TEST(AggregateTypeInit, DeclaresNoSchemaFirstThenKindBaseAndElement) {
    VelkType* t = velktype_SetOfstp_person.record();
    t->force_load();
    EXPECT_EQ(chain(t), std::vector<std::string>({"schema (null)", "superOffset VelkObject 0",
                                                  "superOffset VelkAggregate 0", "superOffset VelkSet 0",
                                                  "superOffset VelkPtrSet 0", "superOffset SetOfperson 0",
                                                  "super VelkPtrSet", "variable person"}));
    EXPECT_EQ(t->declaration(7).type, &velktype_stp_person);
    EXPECT_EQ(t->declaration(7).address, t->prototypeObject());
    EXPECT_STREQ(t->typeName(), "SetOfperson");
}

TEST(EnumerationTypeInit, DeclaresSuperBeforeSchemaAndValuesInOrder) {
    VelkType* t = velktype_stp_null_style.record();
    t->force_load();
    EXPECT_EQ(chain(t), std::vector<std::string>({"superOffset VelkEnum 0", "super VelkEnum",
                                                  "schema explicit_draughting", "enumerator null 0"}));
    EXPECT_EQ(t->instanceSize(), 4u);
    EXPECT_EQ(t->prototype(), nullptr);
}

TEST(SelectTypeInit, DeclaresItsUnionPartsSchemaSuperAndEachAlternative) {
    struct Alternative {
        const char* name;
        VelkTypePtr* type;
    };
    struct Case {
        VelkTypePtr* select;
        const char* registered;
        std::vector<Alternative> alternatives;  // in registered order
    };
    const Case cases[] = {
        {&velktype_stp_presentation_style_select, "presentation_style_select",
         {{"_curve_style", &velktype_stp_curve_style},
          {"_symbol_style", &velktype_stp_symbol_style},
          {"_fill_area_style", &velktype_stp_fill_area_style},
          {"_text_style", &velktype_stp_text_style},
          {"_null_style", &velktype_stp_null_style}}},
        {&velktype_stp_size_select, "size_select",
         {{"_positive_length_measure", &velktype_double}, {"_measure_with_unit", &velktype_stp_measure_with_unit}}},
        {&velktype_stp_source_item, "source_item", {{"_identifier", &velktype_VelkSTR}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected = {"superOffset VelkObject 0", "superOffset VelkUnion 0",
                                             std::string("superOffset ") + c.registered + " 0",
                                             "schema explicit_draughting", "super VelkUnion"};
        for (const Alternative& a : c.alternatives) expected.push_back(std::string("variable ") + a.name);
        VelkType* t = c.select->record();
        t->force_load();
        ASSERT_EQ(chain(t), expected) << c.registered;
        for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(t->declaration(i).self, c.select) << c.registered;
        EXPECT_EQ(t->declaration(2).type, c.select) << c.registered;
        for (unsigned i = 0; i < c.alternatives.size(); ++i) {
            EXPECT_EQ(t->declaration(5 + i).type, c.alternatives[i].type) << c.alternatives[i].name;
            EXPECT_EQ(t->declaration(5 + i).address, nullptr) << c.alternatives[i].name;
        }
        // Nothing is read from the record: one without a prototype gets the same chain.
        VelkScratchTypePtr scratch(*c.select);
        scratch->force_load();
        EXPECT_EQ(chain(scratch.record()), expected) << c.registered;
    }
}

// Everything a record holds: its facts, each declaration and each
// attribute, whole. `self` stands as "self" where a declaration names it;
// with `places`, addresses and offsets count too.
std::vector<std::string> holdings(VelkType* t, VelkTypePtr* self, bool places) {
    auto name = [self](const void* p) -> std::string {
        if (p && p == self) return "self";
        std::ostringstream o;
        o << p;
        return o.str();
    };
    std::vector<std::string> out;
    std::ostringstream facts;
    facts << "family " << t->family() << " complex " << int(t->isComplex()) << " loaded "
          << int(t->isLoaded()) << " schema " << (t->schemaName() ? t->schemaName() : "(null)");
    out.push_back(facts.str());
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const Decl& d = t->declaration(i);
        std::ostringstream o;
        o << "declaration " << d.kind << " " << name(d.self) << " " << name(d.type) << " "
          << (d.name ? d.name : "(null)") << " " << d.value;
        if (places) o << " " << d.address << " " << d.offset;
        out.push_back(o.str());
    }
    for (unsigned i = 0; i < t->attributeCount(); ++i) {
        VelkAttribute* a = t->attribute(i);
        std::ostringstream o;
        o << "attribute " << (a->name() ? a->name() : "(null)") << " " << name(&a->type()) << " "
          << (a->owner() == t ? "own" : "another's");
        if (places) o << " " << a->declaredAddress();
        out.push_back(o.str());
    }
    return out;
}

// A scratch record of every type of the library holds what one run of its
// type-init declares, and the library's records stay as they were. Entity
// and select type-inits declare on the record they are given (an entity's
// scratch has offsets from the start), aggregate and enumeration type-inits
// on their own type's record, whatever record they are given.
TEST(ScratchRecords, HoldWhatOneTypeInitDeclaresAndLeaveTheLibrarysRecordsAsTheyWere) {
    VelkType* records[512];
    unsigned n = velk_module_types(&velktype_stp_person, records, 512);
    ASSERT_EQ(n, 330u);
    std::vector<std::vector<std::string>> before;
    for (unsigned i = 0; i < n; ++i) {
        records[i]->force_load();
        before.push_back(holdings(records[i], &records[i]->descriptor(), true));
    }
    std::map<int, unsigned> families;
    for (unsigned i = 0; i < n; ++i) {
        VelkType* t = records[i];
        SCOPED_TRACE(t->typeName());
        VelkScratchTypePtr scratch(t->descriptor());
        scratch->force_load();
        bool places = t->family() != VelkType::Entity;
        EXPECT_EQ(holdings(scratch.record(), &t->descriptor(), places), holdings(t, &t->descriptor(), places));
        ++families[t->family()];
    }
    unsigned changed = 0;
    for (unsigned i = 0; i < n; ++i) {
        bool same = holdings(records[i], &records[i]->descriptor(), true) == before[i];
        EXPECT_TRUE(same) << records[i]->typeName();
        changed += !same;
    }
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(families, (std::map<int, unsigned>{
                            {VelkType::Entity, 242}, {VelkType::Select, 44}, {VelkType::Aggregate, 35},
                            {VelkType::Enumeration, 9}}));
}

TEST(Enumerations, NumberingIsTheLibrarysOwn) {
    EXPECT_EQ(stp_b_spline_curve_form_unspecified, 4);
    EXPECT_EQ(stp_knot_type_unspecified, 3);
    EXPECT_EQ(stp_trimming_preference_unspecified, 1);
    EXPECT_EQ(sizeof(stp_knot_type), 4u);
}

TEST(Enumerations, UpdatePrimMarksEvenWhenTheValueIsUnchanged) {
    stp_person_and_organization owner;
    stp_knot_type slot = stp_knot_type_unspecified;
    Trace trace;
    update_prim(&owner, &slot, stp_knot_type_unspecified);
    EXPECT_EQ(trace.writes(), std::vector<std::string>({"modified"}));
    EXPECT_EQ(slot, stp_knot_type_unspecified);
}

TEST(Creator, AllocatesTheClassAndIgnoresTheCount) {
    VelkDesign design;
    VelkCreator create = velktype_stp_address->creator();
    Trace trace;
    VelkObject* a = create(design.defaultSection(), 0, 7);
    VelkObject* b = create(design.defaultSection(), 0, 0);
    std::vector<VelkEvent> allocations = trace.of(VelkEvent::Allocate);
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[0].size, sizeof(stp_address));
    EXPECT_EQ(allocations[1].size, sizeof(stp_address));
    EXPECT_EQ(a->_address(), allocations[0].object);
    EXPECT_EQ(a->classType().record(), velktype_stp_address.record());
    EXPECT_NE(b, nullptr);
    velk_fail_next_allocations(1);
    EXPECT_EQ(create(design.defaultSection(), 0, 1), nullptr);
}

TEST(Casts, FindTheVelkObjectPartOfAnyEntityPart) {
    stp_calendar_date d;
    VelkCast dateCast = velktype_stp_date->cast();
    VelkCast calendarCast = velktype_stp_calendar_date->cast();
    EXPECT_EQ(calendarCast(nullptr), nullptr);
    EXPECT_EQ(calendarCast(&d), static_cast<VelkObject*>(&d));
    EXPECT_EQ(dateCast(static_cast<stp_date*>(&d)), static_cast<VelkObject*>(&d));
    SetOfstp_person set;
    EXPECT_EQ(velktype_SetOfstp_person->cast()(&set), static_cast<VelkObject*>(&set));
    EXPECT_EQ(velktype_SetOfstp_person->cast()(nullptr), nullptr);
}

}  // namespace
