// A test source for a library: for every entity and complex entity class, a
// function that sets every attribute of the class (inherited ones through the
// class that declares them) to a value of its own through the typed writers,
// then reads each back through the runtime's generic access and compares.
#include "emit.h"

namespace velkgen {

namespace {

struct Sample {
    std::string value;   // written through the typed writer
    std::string type;    // of the slot
    bool text = false;   // strings: compare contents as well
};

Sample sampleFor(const Library& lib, const ValueType& v, unsigned n) {
    Sample s;
    s.type = fieldType(v);
    switch (v.kind) {
        case Kind::String:
        case Kind::Binary:
            s.value = "\"v" + std::to_string(n) + "\"";
            s.text = true;
            break;
        case Kind::Real: s.value = std::to_string(n) + ".5"; break;
        case Kind::Integer: s.value = std::to_string(1000 + n); break;
        case Kind::Boolean:
        case Kind::Logical: s.value = std::to_string(1 + n % 100); break;
        case Kind::Enumeration: {
            const Definition* e = lib.find(v.cls);
            s.value = "static_cast<" + v.cls + ">(" + std::to_string(n % e->members.size()) + ")";
            break;
        }
        default:
            s.value = "reinterpret_cast<" + v.cls + "*>(static_cast<size_t>(" +
                      std::to_string(0x10000 + 16 * n) + "))";
    }
    return s;
}

}  // namespace

std::string emitAccessorChecks(const Library& lib) {
    Printer p;
    p.print({{"lib", lib.file.name}},
            "// Generated from the schema data of $lib$; do not edit.\n"
            "// Generic access through the runtime against the typed accessors.\n\n"
            "#include <cstring>\n"
            "#include <string>\n\n"
            "#include \"accessor_checks.h\"\n");
    std::vector<const Definition*> entities;
    for (const Definition* d : lib.types)
        if (d->family == Family::Entity || d->family == Family::Complex) {
            entities.push_back(d);
            p.print({{"c", d->cls}}, "#include \"$c$.h\"\n");
        }
    p.print("\nnamespace {\n\n");
    unsigned n = 0;
    for (const Definition* d : entities) {
        p.print({{"c", d->cls}},
                "std::string check_$c$(VelkDesign* design) {\n"
                "    $c$* object = new (design) $c$;\n"
                "    if (!object) return \"no storage\";\n"
                "    VelkObject* generic = object;\n");
        std::vector<Argument> args = fullConstructorArguments(lib, *d);
        std::vector<Sample> samples;
        for (const Argument& a : args) {
            ValueType v = lib.valueType(a.member->type, *a.owner, a.member->line);
            samples.push_back(sampleFor(lib, v, n++));
            // An accessor named like a later keyword is written through its
            // other spelling, which must name the same function.
            std::string accessor = attributeAccessor(a.member->name);
            if (laterKeywordCondition(accessor)) accessor = otherSpelling(accessor);
            p.print({{"s", a.owner->cls}, {"a", accessor}, {"v", samples.back().value}},
                    "    object->$s$::$a$($v$);\n");
        }
        for (size_t i = 0; i < args.size(); ++i) {
            const Argument& a = args[i];
            bool unique = true;
            for (size_t j = 0; j < args.size(); ++j)
                if (j != i && args[j].member->name == a.member->name) unique = false;
            Printer::Vars v = {{"s", a.owner->cls},
                               {"value", samples[i].value},
                               {"a", attributeAccessor(a.member->name)},
                               {"name", quoted(a.member->name)},
                               {"t", samples[i].type},
                               {"what", quoted(d->cls + "." + a.member->name)}};
            p.print(v,
                    "    {\n"
                    "        VelkAttribute* attribute = velktype_$s$->findAttribute($name$);\n"
                    "        if (!attribute) return std::string(\"no attribute \") + $what$;\n");
            if (unique)
                p.print(v,
                        "        if (generic->getAttribute($name$) != attribute)\n"
                        "            return std::string(\"another attribute found for \") + $what$;\n");
            p.print(v,
                    "        void* slot = generic->slotAddress(attribute, 0).ptr;\n"
                    "        if (!slot) return std::string(\"no slot for \") + $what$;\n"
                    "        if (*static_cast<$t$*>(slot) != object->$s$::$a$())\n"
                    "            return std::string(\"generic and typed reads differ for \") + $what$;\n");
            if (laterKeywordCondition(attributeAccessor(a.member->name))) {
                Printer::Vars w = v;
                w["o"] = otherSpelling(attributeAccessor(a.member->name));
                p.print(w,
                        "        if (*static_cast<$t$*>(slot) != object->$s$::$o$())\n"
                        "            return std::string(\"generic and other spelling's reads differ for \") + $what$;\n");
            }
            if (samples[i].text)
                p.print(v,
                        "        if (std::strcmp(*static_cast<char**>(slot), $value$) != 0)\n"
                        "            return std::string(\"wrong text for \") + $what$;\n");
            p.print("    }\n");
        }
        p.print("    return std::string();\n}\n\n");
    }
    p.print("}  // namespace\n\n"
            "const AccessorCheck accessorChecks[] = {\n");
    for (const Definition* d : entities)
        p.print({{"c", d->cls}, {"n", quoted(d->cls)}}, "    {$n$, check_$c$},\n");
    p.print({{"count", std::to_string(entities.size())}},
            "};\n"
            "const unsigned accessorCheckCount = $count$;\n");
    return p.text();
}

}  // namespace velkgen
