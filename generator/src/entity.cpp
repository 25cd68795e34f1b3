// Entity and complex entity classes.
#include "emit.h"

namespace velkgen {

namespace {

struct Attribute {
    const Member* member;
    ValueType type;
    std::string accessor;
    std::string field;
};

std::vector<Attribute> ownAttributes(const Library& lib, const Definition& d) {
    std::vector<Attribute> out;
    for (const Member& m : d.members)
        out.push_back({&m, lib.valueType(m.type, d, m.line), attributeAccessor(m.name), m.name + "_"});
    return out;
}

void emitAccessors(const Definition& d, const Attribute& a, Printer& p) {
    Printer::Vars v = {{"c", d.cls},
                       {"a", a.accessor},
                       {"f", a.field},
                       {"t", fieldType(a.type)},
                       {"pt", parameterType(a.type)},
                       {"agg", a.type.cls},
                       {"desc", descriptorOf(a.type)}};
    // Reader.
    if (isAggregateValue(a.type)) {
        p.print(v,
                "$t$ $c$::$a$() {\n"
                "    if (!$f$) {\n"
                "        VelkObject* self = this;\n"
                "        void* storage = velk_new(sizeof($agg$), self->design_section(), 0, $desc$);\n"
                "        $agg$* created = storage ? ::new (storage) $agg$(0) : 0;\n"
                "        self->modified();\n"
                "        $f$ = created;\n"
                "    }\n"
                "    if (static_cast<void*>($f$) == VELK_UNRESOLVED && !access_object(this, &$f$)) return 0;\n"
                "    return $f$;\n"
                "}\n");
    } else if (isPointer(a.type)) {
        p.print(v,
                "$t$ $c$::$a$() {\n"
                "    if (static_cast<void*>($f$) == VELK_UNRESOLVED && !access_object(this, &$f$)) return 0;\n"
                "    return $f$;\n"
                "}\n");
    } else {
        p.print(v, "$t$ $c$::$a$() { return $f$; }\n");
    }
    // Writer.
    if (a.type.kind == Kind::String || a.type.kind == Kind::Binary)
        p.print(v, "void $c$::$a$($pt$ value) { update_prim(static_cast<VelkObject*>(this), &$f$, value); }\n");
    else
        p.print(v,
                "void $c$::$a$($pt$ value) {\n"
                "    VelkObject::modified();\n"
                "    $f$ = value;\n"
                "}\n");
}

}  // namespace

Emitted emitEntity(const Library& lib, const Definition& d) {
    Emitted out;
    const std::string& c = d.cls;
    std::vector<Attribute> attributes = ownAttributes(lib, d);
    bool full = hasFullConstructor(lib, d);
    std::vector<Argument> args = fullConstructorArguments(lib, d);

    // Header.
    Printer h;
    h.raw(openHeader(c));
    std::set<std::string> included(d.supertypes.begin(), d.supertypes.end());
    for (const std::string& s : d.supertypes) h.print({{"s", s}}, "#include \"$s$.h\"\n");
    std::vector<ValueType> used;
    for (const Attribute& a : attributes) used.push_back(a.type);
    if (full)
        for (const Argument& a : args) used.push_back(lib.valueType(a.member->type, *a.owner, a.member->line));
    declareValueTypes(lib, used, included, h);

    std::string derivation;
    if (d.supertypes.empty()) derivation = "public virtual VelkStructure";
    for (const std::string& st : d.supertypes)
        derivation += (derivation.empty() ? "" : ", ") + std::string("public virtual ") + st;
    h.print({{"c", c}, {"bases", derivation}}, "\nclass STP_API $c$ : $bases$ {\npublic:\n");
    h.raw(operatorNewDeclarations());
    h.print({{"c", c}}, "\n    $c$();\n");
    if (full) {
        std::string params;
        for (const Argument& a : args) {
            ValueType t = lib.valueType(a.member->type, *a.owner, a.member->line);
            params += (params.empty() ? "" : ", ") + parameterType(t) + " " + parameterName(a.member->name);
        }
        h.print({{"c", c}, {"params", params}}, "    $c$($params$);\n");
    }
    h.raw(copyDeclarations(c));
    h.print({{"c", c}},
            "    virtual ~$c$();\n\n"
            "    virtual void* _address();\n"
            "    virtual VelkTypePtr& classType();\n");
    if (!attributes.empty()) h.print("\n");
    for (const Attribute& a : attributes) h.raw(accessorDeclarations(c, a.accessor, a.type));
    h.print({{"c", c}}, "\nprivate:\n    friend void $c$_typeinit(VelkTypePtr& type);\n");
    for (const Attribute& a : attributes)
        h.print({{"t", fieldType(a.type)}, {"f", a.field}}, "    $t$ $f$;\n");
    h.print({{"c", c}}, "};\n\nextern STP_DATA VelkTypePtr velktype_$c$;\n");
    h.raw(closeHeader(c));
    out.header = h.text();

    // Source.
    out.includes.insert(c);
    for (const Attribute& a : attributes)
        if (a.type.kind == Kind::Aggregate) out.includes.insert(a.type.cls);
    Printer s;
    s.print({{"c", c}}, "// $c$\n\n");
    s.raw(operatorNews(c));
    s.print("\n");
    std::string inits;
    for (const Attribute& a : attributes)
        inits += (inits.empty() ? " : " : ", ") + a.field + "(" + unsetValue(a.type) + ")";
    s.print({{"c", c}, {"inits", inits}}, "$c$::$c$()$inits$ {}\n");
    if (full) {
        std::string params, body;
        for (const Argument& a : args) {
            ValueType t = lib.valueType(a.member->type, *a.owner, a.member->line);
            params += (params.empty() ? "" : ", ") + parameterType(t) + " " + parameterName(a.member->name);
            body += "    this->" + a.owner->cls + "::" + attributeAccessor(a.member->name) + "(" +
                    parameterName(a.member->name) + ");\n";
        }
        s.print({{"c", c}, {"params", params}, {"body", body}}, "$c$::$c$($params$) {\n$body$}\n");
    }
    s.print({{"c", c}},
            "$c$::~$c$() {}\n"
            "void* $c$::_address() { return this; }\n"
            "VelkTypePtr& $c$::classType() { return velktype_$c$; }\n");
    for (const Attribute& a : attributes) emitAccessors(d, a, s);

    // Creator, cast and type-init.
    s.print({{"c", c}},
            "\nstatic VelkObject* $c$_create(VelkDesignSection* section, VelkDomain* domain, unsigned) {\n"
            "    void* storage = velk_new(sizeof($c$), section, domain, velktype_$c$);\n"
            "    if (!storage) return 0;\n"
            "    return static_cast<VelkObject*>(::new (storage) $c$);\n"
            "}\n\n"
            "static VelkObject* $c$_cast(void* object) {\n"
            "    return object ? static_cast<VelkObject*>(static_cast<$c$*>(object)) : 0;\n"
            "}\n\n"
            "void $c$_typeinit(VelkTypePtr& type) {\n"
            "    $c$* prototype = static_cast<$c$*>(type->prototypeObject());\n");
    std::vector<std::string> bases = baseList(lib, d);
    std::set<std::string> offsets;
    for (const std::string& b : bases) {
        std::string part = b == "VelkObject" ? "VelkStructure" : b;
        if (!offsets.insert(part).second) continue;
        s.print({{"part", part}},
                "    unsigned offset_$part$ = prototype ? static_cast<unsigned>(\n"
                "        reinterpret_cast<char*>(static_cast<$part$*>(prototype)) - reinterpret_cast<char*>(prototype)) : 0;\n");
    }
    s.print("    type->");
    bool first = true;
    auto chain = [&](const std::string& call) {
        s.raw(first ? call : "\n        ." + call);
        first = false;
    };
    for (const std::string& b : bases)
        chain("superOffset(velktype_" + c + ", velktype_" + b + ", offset_" +
              (b == "VelkObject" ? std::string("VelkStructure") : b) + ")");
    chain("superOffset(velktype_" + c + ", velktype_" + c + ", 0)");
    chain("schema(" + quoted(lib.file.schema) + ")");
    if (d.supertypes.empty()) chain("virtual_super(velktype_VelkStructure)");
    for (const std::string& st : d.supertypes) chain("virtual_super(velktype_" + st + ")");
    for (const Attribute& a : attributes)
        chain("variable(" + descriptorOf(a.type) + ", " + quoted(a.member->name) +
              ", prototype ? static_cast<void*>(&prototype->" + a.field +
              ") : reinterpret_cast<void*>(offsetof(" + c + ", " + a.field + ")))");
    if (d.family == Family::Complex) chain("make_complex()");
    s.print(";\n}\n\n");
    s.print({{"c", c}, {"name", quoted(registeredName(lib, d))}},
            "static $c$ $c$_prototype;\n"
            "STP_API VelkTypePtr velktype_$c$($name$, sizeof($c$), static_cast<VelkObject*>(&$c$_prototype),\n"
            "                                 $c$_create, $c$_typeinit, $c$_cast);\n\n");
    out.source = s.text();
    return out;
}

}  // namespace velkgen
