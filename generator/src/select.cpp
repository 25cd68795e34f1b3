// Select classes.
#include "emit.h"

namespace velkgen {

namespace {

// Where an alternative's value lives in the value slot.
std::string slotMember(const ValueType& v) {
    switch (v.kind) {
        case Kind::String:
        case Kind::Binary: return "value_.text";
        case Kind::Real: return "value_.real";
        case Kind::Integer:
        case Kind::Enumeration: return "value_.integer";
        case Kind::Boolean:
        case Kind::Logical: return "value_.flag";
        default: return "value_.object";
    }
}

}  // namespace

Emitted emitSelect(const Library& lib, const Definition& d) {
    Emitted out;
    const std::string& c = d.cls;
    std::vector<ValueType> types;
    for (const Member& m : d.members) types.push_back(lib.valueType(m.type, d, m.line));

    Printer h;
    h.raw(openHeader(c));
    declareValueTypes(lib, types, {}, h);
    h.print({{"c", c}}, "\nclass STP_API $c$ : public VelkUnion {\npublic:\n");
    h.raw(operatorNewDeclarations());
    h.print({{"c", c}}, "\n    $c$();\n");
    h.raw(copyDeclarations(c));
    h.print({{"c", c}},
            "    virtual ~$c$();\n\n"
            "    virtual void* _address();\n"
            "    virtual VelkTypePtr& classType();\n\n");
    for (size_t i = 0; i < d.members.size(); ++i)
        h.print({{"a", alternativeAccessor(d.members[i].name)},
                 {"is", alternativeTest(d.members[i].name)},
                 {"t", fieldType(types[i])},
                 {"pt", parameterType(types[i])}},
                "    $t$ $a$();\n"
                "    void $a$($pt$ value);\n"
                "    char $is$();\n");
    h.print({{"c", c}},
            "\nprivate:\n"
            "    union {\n"
            "        void* object;\n"
            "        double real;\n"
            "        int integer;\n"
            "        char flag;\n"
            "        char* text;\n"
            "    } value_;\n"
            "};\n\n"
            "extern STP_DATA VelkTypePtr velktype_$c$;\n");
    h.raw(closeHeader(c));
    out.header = h.text();

    out.includes.insert(c);
    Printer s;
    s.print({{"c", c}},
            "// $c$\n\n"
            "static_assert(sizeof($c$) == 56, \"a select is its VelkUnion part and an 8-byte slot\");\n\n");
    s.raw(operatorNews(c));
    s.print({{"c", c}},
            "\n$c$::$c$() { value_.real = 0.0; value_.object = 0; }\n"
            "$c$::~$c$() {}\n"
            "void* $c$::_address() { return this; }\n"
            "VelkTypePtr& $c$::classType() { return velktype_$c$; }\n");
    for (size_t i = 0; i < d.members.size(); ++i) {
        const ValueType& t = types[i];
        Printer::Vars v = {{"c", c},
                           {"a", alternativeAccessor(d.members[i].name)},
                           {"is", alternativeTest(d.members[i].name)},
                           {"name", quoted(d.members[i].name)},
                           {"t", fieldType(t)},
                           {"pt", parameterType(t)},
                           {"slot", slotMember(t)}};
        if (isPointer(t))
            s.print(v,
                    "$t$ $c$::$a$() {\n"
                    "    if ($slot$ == VELK_UNRESOLVED && !access_object(this, &$slot$)) return 0;\n"
                    "    return static_cast<$t$>($slot$);\n"
                    "}\n"
                    "void $c$::$a$($pt$ value) {\n"
                    "    if (!putAttribute($name$)) return;\n"
                    "    VelkObject::modified();\n"
                    "    $slot$ = value;\n"
                    "}\n");
        else if (t.kind == Kind::Enumeration)
            s.print(v,
                    "$t$ $c$::$a$() { return static_cast<$t$>($slot$); }\n"
                    "void $c$::$a$($pt$ value) {\n"
                    "    if (!putAttribute($name$)) return;\n"
                    "    update_prim(this, reinterpret_cast<$t$*>(&$slot$), value);\n"
                    "}\n");
        else
            s.print(v,
                    "$t$ $c$::$a$() { return $slot$; }\n"
                    "void $c$::$a$($pt$ value) {\n"
                    "    if (!putAttribute($name$)) return;\n"
                    "    update_prim(this, &$slot$, value);\n"
                    "}\n");
        s.print(v, "char $c$::$is$() { return getAttribute($name$) == getAttribute(static_cast<const char*>(0)); }\n");
    }
    s.print({{"c", c}, {"schema", quoted(lib.file.schema)}, {"name", quoted(registeredName(lib, d))}},
            "\nstatic VelkObject* $c$_create(VelkDesignSection* section, VelkDomain* domain, unsigned) {\n"
            "    void* storage = velk_new(sizeof($c$), section, domain, velktype_$c$);\n"
            "    if (!storage) return 0;\n"
            "    return ::new (storage) $c$;\n"
            "}\n\n"
            "static void $c$_typeinit(VelkTypePtr& type) {\n"
            "    type->superOffset(velktype_$c$, velktype_VelkObject, 0)\n"
            "        .superOffset(velktype_$c$, velktype_VelkUnion, 0)\n"
            "        .superOffset(velktype_$c$, velktype_$c$, 0)\n"
            "        .schema($schema$)\n"
            "        .super(velktype_VelkUnion)");
    for (size_t i = 0; i < d.members.size(); ++i)
        s.print({{"desc", descriptorOf(types[i])}, {"name", quoted(d.members[i].name)}},
                "\n        .variable($desc$, $name$, 0)");
    s.print({{"c", c}, {"name", quoted(registeredName(lib, d))}},
            ";\n}\n\n"
            "static $c$ $c$_prototype;\n"
            "STP_API VelkTypePtr velktype_$c$($name$, sizeof($c$), &$c$_prototype, $c$_create,\n"
            "                                 $c$_typeinit, stp_identity_cast);\n\n");
    out.source = s.text();
    return out;
}

}  // namespace velkgen
