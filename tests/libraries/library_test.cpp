// Whole libraries, loaded as an application loads them: what each registers,
// the order of its initialisers, of its schema entry point and of unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <sys/mman.h>
#endif

#include "probe/probe.h"
#include "sanitizers.h"

namespace {

struct Expected {
    const char* lib;
    const char* schema;
    unsigned entity, complex, select, aggregate, enumeration;
    unsigned prototypes, initialisers;
    const char* firstFile;
    const char* lastFile;
    std::vector<std::pair<unsigned, const char*>> forced;  // position (from 1), class
    bool nocase = false;  // the entry point orders names ignoring case
    bool entitiesFirst = false;  // plain entities before selects and enumerations
    std::vector<std::pair<const char*, const char*>> moved = {};  // type, the type it follows
    bool entryPoint = true;  // the library has stp_schema_force_load()
    std::vector<std::string> twice = {};  // complex types the entry point forces a second time
};

const Expected libraries[] = {
    {"ap201", "explicit_draughting", 220, 22, 44, 35, 9, 321, 651, "stp_address", "stp_vector_or_direction",
     {{1, "stp_approved_item"}, {2, "SetOfstp_approved_item"}, {3, "stp_area_or_view"},
      {4, "stp_axis2_placement"}, {5, "stp_b_spline_curve_form"}, {6, "stp_box_characteristic_select"},
      {7, "SetOfstp_box_characteristic_select"}, {70, "stp_unit"}, {71, "SetOfstp_unit"},
      {72, "stp_vector_or_direction"}, {73, "stp_address"}, {74, "stp_angular_dimension"},
      {306, "stp_two_direction_repeat_factor"}, {307, "stp_uniform_curve"}, {308, "stp_vector"},
      {309, "stp_length_unit_and_si_unit"}, {311, "stp_conversion_based_unit_and_length_unit"},
      {318, "stp_angular_dimension_and_draughting_annotation_occurrence_and_draughting_elements"},
      {330, "stp_draughting_annotation_occurrence_and_projection_curve"}}},
    {"ap202", "associative_draughting", 347, 36, 57, 60, 14, 500, 1014, "ArrayOfArrayOfDouble",
     "stp_wireframe_model",
     {{1, "stp_ahead_or_behind"}, {2, "stp_angle_relator"}, {3, "stp_approved_item"},
      {4, "SetOfstp_approved_item"}, {5, "stp_area_or_view"}, {6, "stp_axis2_placement"},
      {95, "stp_wireframe_model"}, {96, "stp_address"}, {476, "stp_wire_shell"},
      {477, "stp_length_unit_and_si_unit"},
      {512, "stp_dimension_text_associativity_and_text_literal_with_blanking_box"},
      {513, "ArrayOfArrayOfDouble"}, {514, "ListOfListOfDouble"}}},
    {"ap225", "building_design_schema", 226, 18, 31, 40, 9, 315, 639, "ArrayOfArrayOfDouble",
     "stp_week_of_year_and_day_date",
     {{1, "stp_axis2_placement"}, {54, "stp_vector_or_direction"}, {55, "stp_action"},
      {304, "stp_week_of_year_and_day_date"}, {305, "stp_length_unit_and_si_unit"},
      {307, "stp_conversion_based_unit_and_length_unit"}, {323, "ArrayOfArrayOfDouble"},
      {324, "ListOfListOfDouble"}}},
    {"ap219", "dimensional_inspection_schema", 374, 115, 46, 44, 10, 579, 1168, "ArrayOfArrayOfDouble",
     "stp_vertex_point",
     {{1, "stp_action_item"}, {2, "SetOfstp_action_item"}, {3, "stp_ahead_or_behind"},
      {4, "stp_angle_relator"}, {7, "stp_b_spline_curve_form"}, {9, "stp_boolean_operand"},
      {71, "stp_vector_or_direction"}, {72, "stp_action"},
      {567, "stp_geometric_tolerance_with_datum_reference_and_geometric_tolerance_with_defined_unit_and_modified_geometric_tolerance_and_position_tolerance"},
      {588, "ArrayOfArrayOfDouble"}, {589, "ListOfListOfDouble"}}},
    {"ap221", "functional_data_and_schematic_representation_mim_lf", 489, 21, 65, 59, 15, 634, 1283,
     "stp_SQL_mappable_defined_function", "stp_xor_expression",
     {{1, "stp_action_items"}, {2, "SetOfstp_action_items"}, {105, "stp_vector_or_direction"},
      {106, "stp_abs_function"}, {628, "stp_xor_expression"}, {629, "stp_amount_of_substance_unit_and_si_unit"},
      {649, "stp_rational_b_spline_curve_and_uniform_curve"}},
     true},
    {"ap239", "ap239_product_life_cycle_support_mim_lf", 492, 38, 80, 80, 4, 690, 1384, "stp_action",
     "stp_zone_element_usage",
     {{1, "stp_action_items"}, {7, "stp_ahead_or_behind"}, {117, "stp_si_prefix"}, {118, "stp_si_unit_name"},
      {119, "stp_source"}, {135, "stp_vector_or_direction"}, {136, "stp_action"}, {656, "stp_zone_element_usage"},
      {657, "stp_amount_of_substance_unit_and_si_unit"},
      {679, "stp_amount_of_substance_measure_with_unit_and_measure_representation_item"},
      {694, "stp_configuration_effectivity_and_serial_numbered_effectivity"}}},
    {"ap227", "plant_spatial_configuration", 515, 37, 86, 72, 15, 710, 1435, "ArrayOfArrayOfDouble",
     "stp_wireframe_model",
     {{1, "stp_action_request_item"}, {2, "SetOfstp_action_request_item"}, {3, "stp_ahead_or_behind"},
      {4, "stp_angle_relator"}, {136, "stp_wireframe_model"}, {137, "stp_action"}, {686, "stp_wire_shell"},
      {687, "stp_amount_of_substance_unit_and_si_unit"}, {723, "stp_brep_with_voids_and_faceted_brep"},
      {724, "ArrayOfArrayOfDouble"}, {725, "ListOfListOfDouble"}},
     false, false, {{"stp_oriented_surface", "stp_offset_surface"}}},
    {"ap240", "process_planning_schema", 497, 111, 59, 71, 11, 738, 1487, "ArrayOfArrayOfDouble",
     "stp_workstation",
     {{1, "stp_action_item"}, {2, "SetOfstp_action_item"}, {3, "stp_action_method_item"},
      {4, "SetOfstp_action_method_item"}, {98, "stp_action"}, {636, "stp_workstation"},
      {637, "stp_length_unit_and_si_unit"},
      {747, "stp_geometric_tolerance_with_datum_reference_and_modified_geometric_tolerance"},
      {748, "ArrayOfArrayOfDouble"}, {749, "ListOfListOfDouble"}}},
    {"ap235", "engineering_properties_schema", 587, 82, 76, 54, 14, 799, 1612, "stp_SQL_mappable_defined_function",
     "stp_year_month",
     {{1, "stp_SQL_mappable_defined_function"}, {2, "stp_abs_function"}, {23, "SetOfstp_action_resource"},
      {623, "stp_year_month"}, {624, "stp_action_item"}, {626, "stp_ahead_or_behind"},
      {630, "ListOfstp_atom_based_value"}, {731, "stp_vector_or_direction"},
      {732, "stp_amount_of_substance_unit_and_si_unit"},
      {746, "stp_amount_of_substance_measure_with_unit_and_measure_representation_item"},
      {813, "stp_geometric_tolerance_with_datum_reference_and_modified_geometric_tolerance"}},
     false, true},
    {"ap223", "cast_parts_schema", 614, 114, 58, 63, 10, 849, 1708, "ArrayOfArrayOfDouble", "stp_well",
     {{1, "stp_action_item"}, {2, "SetOfstp_action_item"}, {9, "stp_approved_item"}, {10, "SetOfstp_approved_item"},
      {339, "stp_casting_equipment_process"}, {341, "stp_casting_equipment_setup"},
      {441, "stp_machining_process"}, {442, "stp_machine_setup"}, {582, "stp_production_tool"},
      {744, "stp_length_unit_and_si_unit"},
      {857, "stp_geometric_tolerance_with_defined_unit_and_modified_geometric_tolerance_and_total_runout_tolerance"},
      {858, "ArrayOfArrayOfDouble"}, {859, "ListOfListOfDouble"}},
     false, false,
     {{"stp_casting_equipment_process", "stp_ellipse"}, {"stp_casting_equipment_setup", "stp_equipment_setting_record"},
      {"stp_machining_process", "stp_machine"}, {"stp_machine_setup", "stp_machining_process"},
      {"stp_production_tool", "stp_production_investment_cast_mold"}}},
    {"ap236", "furniture_catalog_and_interior_design", 606, 98, 69, 83, 13, 856, 1725, "ArrayOfArrayOfDouble",
     "stp_xor_expression",
     {{1, "stp_action_items"}, {2, "SetOfstp_action_items"}, {3, "stp_action_request_item"},
      {4, "SetOfstp_action_request_item"}, {5, "stp_ahead_or_behind"}, {118, "stp_vector_or_direction"},
      {119, "stp_abs_function"}, {769, "stp_xor_expression"}, {770, "stp_amount_of_substance_unit_and_si_unit"},
      {867, "stp_geometric_tolerance_with_datum_reference_and_modified_geometric_tolerance"},
      {868, "ArrayOfArrayOfDouble"}, {869, "ListOfListOfDouble"}},
     true},
    {"ap210", "ap210_electronic_assembly_interconnect_and_packaging_design_mim_lf", 1518, 134, 150, 160, 23, 1962,
     3947, "ArrayOfArrayOfDouble", "stp_zone_structural_makeup",
     {{1, "stp_action_items"}, {2, "SetOfstp_action_items"}, {259, "SetOfstp_work_item"},
      {260, "stp_absorbed_dose_measure_with_unit"}, {1848, "stp_zone_structural_makeup"},
      {1849, "stp_amount_of_substance_unit_and_si_unit"},
      {1909, "stp_text_style_with_box_characteristics_and_text_style_with_mirror"},
      {1910, "stp_text_style_with_mirror_and_text_style_with_spacing"},
      {1911, "stp_text_style_with_mirror_and_text_style_with_spacing"},
      {1912, "stp_text_style_with_box_characteristics_and_text_style_with_mirror"},
      {1984, "stp_geometric_tolerance_with_defined_unit_and_modified_geometric_tolerance_and_total_runout_tolerance"},
      {1985, "SetOfListOfInteger"}, {1986, "ArrayOfArrayOfDouble"}, {1987, "ListOfListOfDouble"}},
     false, false, {{"ArrayOfArrayOfDouble", "SetOfListOfInteger"}, {"ListOfListOfDouble", "ArrayOfArrayOfDouble"}},
     true,
     {"stp_text_style_with_mirror_and_text_style_with_spacing",
      "stp_text_style_with_box_characteristics_and_text_style_with_mirror"}},
    {"ifc2x2", "ifc2x2_final", 629, 0, 42, 135, 161, 806, 1773, "Ifc2DCompositeCurve", "IfcZone", {}, false, false,
     {}, false},
};

void PrintTo(const Expected& e, std::ostream* os) { *os << e.lib; }

std::string path(const char* lib) { return std::string(LIBPREFIX) + lib + "_w32_" TOOLSET LIBSUFFIX; }

bool byteLess(const std::string& a, const std::string& b);

// Alphabetical ignoring case, bytes breaking ties.
bool nocaseLess(const std::string& a, const std::string& b) {
    std::string la = a, lb = b;
    for (char& c : la) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return la != lb ? byteLess(la, lb) : byteLess(a, b);
}

bool byteLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// An aggregate's innermost element and its nesting level, read off the class name.
std::pair<std::string, int> innermost(std::string cls) {
    int level = 0;
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const char* prefix : {"SetOf", "ListOf", "ArrayOf", "BagOf"})
            if (cls.compare(0, std::strlen(prefix), prefix) == 0) {
                cls = cls.substr(std::strlen(prefix));
                ++level;
                stripped = true;
            }
    }
    return {cls, level};
}

// The source file of a type: its innermost element's, unless that is one of
// the runtime's primitive values, then its own.
std::string fileOf(const std::string& cls) {
    std::pair<std::string, int> in = innermost(cls);
    if (in.second == 0) return cls;
    if (in.first.compare(0, 4, "stp_") != 0 && in.first.compare(0, 3, "Ifc") != 0) return cls;
    return in.first;
}

// Initialisation order: by file name, the file's type first, then its
// aggregates by level and name.
bool initialisedBefore(const std::string& a, const std::string& b) {
    std::string fa = fileOf(a), fb = fileOf(b);
    if (fa != fb) return byteLess(fa, fb);
    int la = a == fa ? 0 : innermost(a).second, lb = b == fb ? 0 : innermost(b).second;
    if (la != lb) return la < lb;
    return byteLess(a, b);
}

std::vector<std::string> complexOrder(const char* lib) {
    std::vector<std::string> out;
    FILE* f = std::fopen((std::string(SCHEMA_ROOT) + "/" + lib + "/library").c_str(), "r");
    if (!f) return out;
    char line[512];
    bool in = false;
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        s.erase(s.find_last_not_of(" \n\r\t") + 1);
        if (s == "complex_order") in = true;
        else if (!s.empty() && s[0] != ' ') in = false;
        else if (in && !s.empty()) {
            std::string entry = s.substr(s.find_first_not_of(' '));
            out.push_back(entry.substr(0, entry.find(' ')));
        }
    }
    std::fclose(f);
    return out;
}

class WholeLibrary : public ::testing::TestWithParam<Expected> {};

TEST_P(WholeLibrary, RegistersEveryTypeWithItsSchema) {
    const Expected& x = GetParam();
    probe::Report r = probe::load(path(x.lib));
    ASSERT_TRUE(r.handle) << r.error;
    std::map<std::string, unsigned> families;
    unsigned prototypes = 0;
    for (VelkType* t : r.types) {
        t->force_load();
        ++families[probe::familyName(t)];
        if (t->prototype()) ++prototypes;
        if (t->family() == VelkType::Aggregate)
            EXPECT_EQ(t->schemaName(), nullptr) << probe::className(t);
        else
            EXPECT_STREQ(t->schemaName(), x.schema) << probe::className(t);
        if (t->family() == VelkType::Enumeration) EXPECT_EQ(t->instanceSize(), 4u);
        if (t->family() == VelkType::Select) EXPECT_EQ(t->instanceSize(), 56u);
        if (t->family() == VelkType::Aggregate) EXPECT_EQ(t->instanceSize(), 48u);
    }
    EXPECT_EQ(families["entity"], x.entity);
    EXPECT_EQ(families["complex entity"], x.complex);
    EXPECT_EQ(families["select"], x.select);
    EXPECT_EQ(families["aggregate"], x.aggregate);
    EXPECT_EQ(families["enumeration"], x.enumeration);
    EXPECT_EQ(prototypes, x.prototypes);
    EXPECT_EQ(r.initialisers.size(), x.initialisers);
    probe::unload(r);
}

TEST_P(WholeLibrary, InitialisesInFileOrderAndUnloadsInReverse) {
    const Expected& x = GetParam();
    probe::Report r = probe::load(path(x.lib));
    ASSERT_TRUE(r.handle) << r.error;
    std::vector<std::string> descriptors, prototypes;
    for (size_t i = 0; i < r.initialisers.size(); ++i) {
        const probe::Initialiser& in = r.initialisers[i];
        if (in.kind == probe::Initialiser::Prototype) {
            prototypes.push_back(in.cls);
            ASSERT_LT(i + 1, r.initialisers.size());
            EXPECT_EQ(r.initialisers[i + 1].kind, probe::Initialiser::Descriptor);
            EXPECT_EQ(r.initialisers[i + 1].cls, in.cls) << "a prototype is followed by its descriptor";
        } else {
            descriptors.push_back(in.cls);
        }
    }
    ASSERT_FALSE(descriptors.empty());
    EXPECT_EQ(descriptors.front(), x.firstFile);
    EXPECT_EQ(descriptors.back(), x.lastFile);
    for (size_t i = 1; i < descriptors.size(); ++i)
        EXPECT_TRUE(initialisedBefore(descriptors[i - 1], descriptors[i]))
            << descriptors[i - 1] << " before " << descriptors[i];
    probe::unload(r);
    std::vector<std::string> reversed(prototypes.rbegin(), prototypes.rend());
    EXPECT_EQ(r.unloadOrder, reversed);
    for (size_t i = 0; i < r.unloadOrder.size(); ++i)
        EXPECT_EQ(r.unloadKinds[i], innermost(r.unloadOrder[i]).second ? "aggregate" : "object")
            << r.unloadOrder[i];
}

TEST_P(WholeLibrary, ForcesEveryTypeOnceInTheSchemaOrder) {
    const Expected& x = GetParam();
    probe::Report r = probe::load(path(x.lib));
    ASSERT_TRUE(r.handle) << r.error;
    if (!x.entryPoint) {
        EXPECT_FALSE(probe::forceLoad(r)) << "this library has no schema entry point";
        probe::unload(r);
        return;
    }
    ASSERT_TRUE(probe::forceLoad(r));
    std::vector<std::string> order;
    for (VelkType* t : r.forceOrder) order.push_back(probe::className(t));
    ASSERT_EQ(order.size(), r.types.size() + x.twice.size());
    std::vector<std::string> sorted = order;
    for (const std::string& again : x.twice) sorted.erase(std::find(sorted.begin(), sorted.end(), again));
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a type forced twice";
    for (const auto& [position, cls] : x.forced) {
        ASSERT_LE(position, order.size());
        EXPECT_EQ(order[position - 1], cls) << "position " << position;
    }
    // Groups: selects and enumerations, plain entities, complex entities,
    // aggregates of the runtime's aggregates; each type followed by its aggregates.
    std::vector<std::string> heads[4];
    std::map<std::string, std::string> follows(x.moved.begin(), x.moved.end());
    std::string owner;
    for (size_t i = 0; i < order.size(); ++i) {
        VelkType* t = r.forceOrder[i];
        bool value = t->family() == VelkType::Select || t->family() == VelkType::Enumeration;
        bool entity = t->family() == VelkType::Entity && !t->isComplex();
        int group = value ? (x.entitiesFirst ? 1 : 0)
                    : entity ? (x.entitiesFirst ? 0 : 1)
                    : t->family() == VelkType::Entity ? 2
                                                      : -1;
        if (follows.count(order[i])) {
            // A moved type stands right after the type it follows, with its aggregates.
            EXPECT_EQ(owner, follows[order[i]]) << order[i];
            owner = order[i];
            continue;
        }
        if (group < 0 && fileOf(order[i]) == order[i]) group = 3;
        if (group < 0) {
            EXPECT_EQ(fileOf(order[i]), owner) << order[i] << " stands right after its element";
            continue;
        }
        for (int later = group + 1; later < 4; ++later)
            EXPECT_TRUE(heads[later].empty()) << order[i] << " is out of its group";
        heads[group].push_back(order[i]);
        owner = order[i];
    }
    for (int g : {0, 1, 3})
        EXPECT_TRUE(std::is_sorted(heads[g].begin(), heads[g].end(), x.nocase ? nocaseLess : byteLess))
            << "group " << g;
    EXPECT_EQ(heads[2], complexOrder(x.lib));
    probe::unload(r);
}

// What a search of the type and then of each supertype in turn, depth first,
// finds first for a name; null when none declares it.
VelkAttribute* searched(VelkType* t, const std::string& name) {
    t->force_load();
    for (unsigned i = 0; i < t->attributeCount(); ++i)
        if (t->attribute(i)->name() && t->attribute(i)->name() == name) return t->attribute(i);
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const VelkType::Declaration& d = t->declaration(i);
        if (d.kind != VelkType::Declaration::VirtualSuper || !d.type->record() ||
            d.type->record() == velktype_VelkStructure.record())
            continue;
        if (VelkAttribute* a = searched(d.type->record(), name)) return a;
    }
    return nullptr;
}

void namesOf(VelkType* t, std::set<std::string>& out, std::set<VelkType*>& seen) {
    if (!t || !seen.insert(t).second) return;
    t->force_load();
    for (unsigned i = 0; i < t->attributeCount(); ++i)
        if (t->attribute(i)->name()) out.insert(t->attribute(i)->name());
    for (unsigned i = 0; i < t->declarationCount(); ++i)
        if (t->declaration(i).kind == VelkType::Declaration::VirtualSuper)
            namesOf(t->declaration(i).type->record(), out, seen);
}

// Where an attribute's field lies in an object: its owner's part, found by
// the first superOffset declared for it, and the field's place in that part.
char* fieldOf(VelkObject* o, VelkType* self, VelkAttribute* a) {
    unsigned part = 0;
    if (a->owner() != self) {
        part = ~0u;
        for (unsigned i = 0; i < self->declarationCount() && part == ~0u; ++i)
            if (self->declaration(i).kind == VelkType::Declaration::SuperOffset &&
                self->declaration(i).type->record() == a->owner())
                part = self->declaration(i).offset;
        if (part == ~0u) return nullptr;
    }
    return static_cast<char*>(o->_address()) + part + probe::fieldOffset(a->owner(), a);
}

// Reads by name of texts in one buffer, rewritten between the reads: each
// text is the name, then the name with a letter more, then with one less,
// then the name again, at a place in the buffer that moves along the
// words. Each read answers what the search of the supertypes finds.
void readsFromOneBuffer(VelkObject* o, VelkType* t, const std::string& name, unsigned shift) {
    alignas(8) static char buffer[160];
    if (name.size() + 2 + shift % 8 > sizeof buffer) return;
    char* text = buffer + shift % 8;
    const std::string texts[] = {name, name + "x", name.substr(0, name.empty() ? 0 : name.size() - 1), name};
    for (const std::string& s : texts) {
        std::memcpy(text, s.c_str(), s.size() + 1);
        ASSERT_EQ(o->getAttribute(text), searched(t, s)) << probe::className(t) << " \"" << s << "\" after "
                                                         << "\"" << name << "\"";
    }
}

// Every name of every entity and select is found where the search of its
// supertypes finds it, and every entity's fields where its parts lie, on the
// first read and on later ones (remembered), also after objects of other
// classes read them; the runtime knows every record as the library's.
TEST_P(WholeLibrary, FindsAttributesByNameAndModuleAsItsSupertypesAndPartsSay) {
    const Expected& x = GetParam();
    probe::Report r = probe::load(path(x.lib));
    ASSERT_TRUE(r.handle) << r.error;
    std::vector<VelkType*> mine(r.types.size());
    ASSERT_EQ(velk_module_types(&r.types[0]->descriptor(), mine.data(), static_cast<unsigned>(mine.size())),
              r.types.size());
    EXPECT_EQ(mine, r.types);
    VelkDesign design;
    unsigned fields = 0, shift = 0;
    std::vector<std::pair<VelkObject*, VelkType*>> objects;
    std::map<VelkType*, std::set<std::string>> namesByType;
    for (VelkType* t : r.types) {
        t->force_load();
        if (t->family() != VelkType::Entity && t->family() != VelkType::Select) continue;
        std::set<std::string>& names = namesByType[t];
        names = {"no_such_attribute", ""};
        std::set<VelkType*> seen;
        namesOf(t, names, seen);
        VelkObject* o = t->family() == VelkType::Entity ? t->creator()(design.defaultSection(), 0, 0) : nullptr;
        if (o) objects.push_back({o, t});
        for (const std::string& name : names) {
            VelkAttribute* expected = searched(t, name);
            ASSERT_EQ(t->findAttribute(name.c_str()), expected) << probe::className(t) << " " << name;
            if (!o) continue;
            for (int read = 1; read <= 2; ++read) {
                ASSERT_EQ(o->getAttribute(name.c_str()), expected) << probe::className(t) << " " << name
                                                                   << ", read " << read;
                if (!expected) continue;
                ASSERT_EQ(o->slotAddress(expected, 0).ptr, fieldOf(o, t, expected))
                    << probe::className(t) << " " << name << ", read " << read;
            }
            ASSERT_NO_FATAL_FAILURE(readsFromOneBuffer(o, t, name, shift++));
            if (expected) ++fields;
        }
    }
    if (x.entity) EXPECT_GT(fields, x.entity);
    // Again, after every class has read the attributes it shares.
    for (const auto& [o, t] : objects)
        for (const std::string& name : namesByType[t]) {
            VelkAttribute* expected = searched(t, name);
            ASSERT_EQ(o->getAttribute(name.c_str()), expected) << probe::className(t) << " " << name;
            if (expected)
                ASSERT_EQ(o->slotAddress(expected, 0).ptr, fieldOf(o, t, expected)) << probe::className(t) << " " << name;
        }
    probe::unload(r);
}

INSTANTIATE_TEST_SUITE_P(Libraries, WholeLibrary, ::testing::ValuesIn(libraries),
                         [](const ::testing::TestParamInfo<Expected>& i) { return std::string(i.param.lib); });

VelkType* find(const probe::Report& r, const char* cls) {
    for (VelkType* t : r.types)
        if (probe::className(t) == cls) return t;
    return nullptr;
}

int enumerator(VelkType* t, const char* name) {
    t->force_load();
    for (unsigned i = 0; i < t->declarationCount(); ++i)
        if (t->declaration(i).kind == VelkType::Declaration::Enumerator &&
            std::strcmp(t->declaration(i).name, name) == 0)
            return t->declaration(i).value;
    return -1;
}

TEST(LibrariesTogether, StayApartInOneProcess) {
    probe::Report a = probe::load(path("ap201"));
    probe::Report b = probe::load(path("ap202"));
    ASSERT_TRUE(a.handle && b.handle);
    EXPECT_EQ(a.types.size(), 330u);
    EXPECT_EQ(b.types.size(), 514u);
    VelkType* addressA = find(a, "stp_address");
    VelkType* addressB = find(b, "stp_address");
    ASSERT_TRUE(addressA && addressB);
    EXPECT_NE(addressA, addressB);
    addressA->force_load();
    addressB->force_load();
    EXPECT_STREQ(addressA->schemaName(), "explicit_draughting");
    EXPECT_STREQ(addressB->schemaName(), "associative_draughting");
    EXPECT_EQ(enumerator(find(a, "stp_si_unit_name"), "hertz"), 0);
    EXPECT_EQ(enumerator(find(b, "stp_si_unit_name"), "metre"), 0);
    // Each library's creators build its own classes.
    VelkDesign design;
    VelkObject* o = addressB->creator()(design.defaultSection(), 0, 0);
    EXPECT_EQ(o->classType().record(), addressB);
    EXPECT_EQ(find(a, "stp_draughting_group_assignment") != nullptr, true);
    EXPECT_EQ(find(b, "stp_draughting_group_assignment"), nullptr);
    probe::unload(a);
    probe::unload(b);
}

// Records stay with their own library while others load and unload.
TEST(LibrariesTogether, EachRecordKnowsItsLibraryAcrossLoadsAndUnloads) {
    unsigned before = velk_type_count();
    probe::Report a = probe::load(path("ap201"));
    probe::Report b = probe::load(path("ap202"));
    ASSERT_TRUE(a.handle && b.handle);
    VelkType* out[1024];
    EXPECT_EQ(velk_module_types(&a.types.back()->descriptor(), out, 1024), 330u);
    EXPECT_EQ(out[0], a.types[0]);
    EXPECT_EQ(velk_module_types(&b.types[0]->descriptor(), out, 1024), 514u);
    EXPECT_EQ(out[513], b.types[513]);
    EXPECT_NE(a.types[0]->module(), b.types[0]->module());
    probe::unload(a);
    EXPECT_EQ(velk_type_count(), before + 514);
    EXPECT_EQ(velk_module_types(&b.types[0]->descriptor(), out, 1024), 514u);
    probe::Report c = probe::load(path("ap225"));
    ASSERT_TRUE(c.handle);
    EXPECT_EQ(velk_module_types(&c.types[0]->descriptor(), out, 1024), 324u);
    EXPECT_EQ(velk_module_types(&b.types[0]->descriptor(), out, 1024), 514u);
    EXPECT_EQ(velk_type_at(velk_type_count() - 1), c.types.back());
    EXPECT_EQ(velk_type_at(before), b.types[0]);
    probe::unload(b);
    probe::unload(c);
    EXPECT_EQ(velk_type_count(), before);
}

// Each load after an unload registers the library anew, and reads by name
// answer the new load's attributes: the texts asked stay where they were,
// the library's classes come back where they were (the same address, as a
// rule), the first reads of a round ask what the round before asked last,
// before any type-init of the new load has run, and nothing remembered of
// the load before is answered.
TEST(LibrariesTogether, UnloadWithdrawsEveryTypeSoTheLibraryLoadsAgain) {
    unsigned before = velk_type_count();
    std::map<std::string, std::vector<std::string>> texts;  // of each class, asked in every round
    std::vector<std::vector<char>> held;
    for (int round = 0; round < 3; ++round) {
        // Memory the size of attribute records, taken from the heap before
        // the load: the new load's records do not come back where the last
        // load's were.
        held.assign(3000, std::vector<char>(sizeof(VelkAttribute)));
        probe::Report r = probe::load(path("ap201"));
        ASSERT_TRUE(r.handle) << r.error;
        EXPECT_EQ(velk_type_count(), before + 330);
        {
            VelkDesign design;
            unsigned reads = 0;
            // Every other round from the last type on. The first round
            // runs every type-init before its reads, so that nothing is
            // declared after them.
            std::vector<VelkType*> types = r.types;
            if (round % 2) std::reverse(types.begin(), types.end());
            if (round == 0)
                for (VelkType* t : types) t->force_load();
            for (VelkType* t : types) {
                // The entities, known by their family in the first round
                // and by their names in later ones, before their type-init.
                std::string cls = probe::className(t);
                if (round == 0) {
                    if (t->family() != VelkType::Entity) continue;
                } else if (!texts.count(cls)) {
                    continue;
                }
                std::vector<std::string>& asked = texts[cls];
                if (round == 0) {
                    std::set<std::string> names = {"no_such_attribute"};
                    std::set<VelkType*> seen;
                    namesOf(t, names, seen);
                    asked.assign(names.begin(), names.end());
                }
                VelkObject* o = t->creator()(design.defaultSection(), 0, 0);
                for (size_t k = 0; k < asked.size(); ++k) {
                    const std::string& text = asked[round % 2 ? asked.size() - 1 - k : k];
                    // After the first round, read before the type-init runs.
                    VelkAttribute* got = o->getAttribute(text.c_str());
                    VelkAttribute* expected = searched(t, text);
                    ASSERT_EQ(got, expected) << "round " << round << ", " << probe::className(t) << " " << text;
                    if (!expected) continue;
                    ASSERT_EQ(o->slotAddress(expected, 0).ptr, fieldOf(o, t, expected))
                        << "round " << round << ", " << probe::className(t) << " " << text;
                    ++reads;
                }
            }
            EXPECT_GT(reads, 500u);
        }
        ASSERT_TRUE(probe::forceLoad(r));
        EXPECT_EQ(r.forceOrder.size(), 330u);
        probe::unload(r);
        EXPECT_EQ(velk_type_count(), before);
    }
}

// A library loaded and unloaded as an application does, with nothing
// recorded.
void* openLibrary(const char* lib) {
#if defined(_WIN32)
    return LoadLibraryA(path(lib).c_str());
#else
    return dlopen(path(lib).c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void closeLibrary(void* handle) {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

// Addresses that nothing else takes until they are released.
void* reserveAddresses(size_t bytes) {
#if defined(_WIN32)
    return VirtualAlloc(0, bytes, MEM_RESERVE, PAGE_NOACCESS);
#else
    void* m = mmap(0, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? 0 : m;
#endif
}

void releaseAddresses(void* start, size_t bytes) {
    if (!start) return;
#if defined(_WIN32)
    (void)bytes;
    VirtualFree(start, 0, MEM_RELEASE);
#else
    munmap(start, bytes);
#endif
}

// Libraries loaded beside one another in many orders and unloaded, each at
// addresses shifted against the others from round to round: each unload
// takes every record of its library and no other. Unloads in the order of
// the loads (not the reverse), over this many layouts, take entries out of
// runs of the runtime's tables that wrap past their ends, in every run of
// the test.
TEST(LibrariesTogether, LoadsInManyOrdersAndLayoutsUnloadWithNoRecordLeft) {
    const char* const libs[] = {"ap201", "ap202", "ap225", "ap219", "ap221"};
    const unsigned count = sizeof libs / sizeof libs[0];
    const unsigned before = velk_type_count();
    unsigned seed = 2718;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    auto shuffled = [&next](std::vector<unsigned> v) {
        for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[next(static_cast<unsigned>(i))]);
        return v;
    };
    std::vector<std::pair<void*, size_t>> reserved;
#if defined(_WIN32)
    const int rounds = 12;  // loads cost much more under Wine; the layouts are varied on the other systems
#elif defined(VELK_TEST_ASAN)
    const int rounds = 24;  // loads cost twenty times more under the address sanitizer
#else
    const int rounds = 120;
#endif
    for (int round = 0; round < rounds; ++round) {
        // Four of the five, one by one in an order of the round's, the last
        // of them sometimes unloaded and loaded again at once.
        std::vector<unsigned> order;
        for (unsigned i = 0; i < count; ++i) order.push_back(i);
        order = shuffled(order);
        order.resize(count - 1);
        std::vector<void*> handles(count);
        std::vector<unsigned> types(count);
        unsigned expected = before;
        for (unsigned i : order) {
            // A reservation moves where the library goes against the
            // others: libraries are mapped at multiples of 2 MB.
            size_t bytes = (size_t(1 + next(97)) << 21) + size_t(next(61)) * 4096;
            reserved.push_back({reserveAddresses(bytes), bytes});
            handles[i] = openLibrary(libs[i]);
            ASSERT_TRUE(handles[i]) << libs[i];
            types[i] = velk_type_count() - expected;
            expected += types[i];
            ASSERT_GT(types[i], 300u) << libs[i];
        }
        if (next(2)) {
            unsigned i = order.back();
            closeLibrary(handles[i]);
            ASSERT_EQ(velk_type_count(), expected - types[i]) << "round " << round << ", " << libs[i] << " unloaded";
            handles[i] = openLibrary(libs[i]);
            ASSERT_TRUE(handles[i]) << libs[i];
            ASSERT_EQ(velk_type_count(), expected) << "round " << round << ", " << libs[i] << " loaded again";
        }
        // In the order of the loads: the entries of the first library go
        // from runs that hold entries of the later ones after them.
        for (unsigned i : order) {
            expected -= types[i];
            closeLibrary(handles[i]);
            ASSERT_EQ(velk_type_count(), expected) << "round " << round << ", " << libs[i] << " unloaded";
        }
        if (reserved.size() >= 32 || round == rounds - 1) {
            for (const auto& [start, size] : reserved) releaseAddresses(start, size);
            reserved.clear();
        }
    }
    EXPECT_EQ(velk_type_count(), before);
}

}  // namespace
