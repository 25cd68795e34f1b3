// Pieces shared by the emitters.
#include "emit.h"

namespace velkgen {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string headerGuard(const std::string& cls) { return "VELKGEN_" + cls + "_H"; }

std::string openHeader(const std::string& cls) {
    Printer p;
    p.print({{"guard", headerGuard(cls)}},
            "// Generated from the schema data; do not edit.\n"
            "#ifndef $guard$\n"
            "#define $guard$\n\n"
            "#include \"velk_schema.h\"\n");
    return p.text();
}

std::string closeHeader(const std::string& cls) { return "\n#endif  // " + headerGuard(cls) + "\n"; }

std::string accessorDeclarations(const std::string& cls, const std::string& accessor, const ValueType& type) {
    Printer p;
    Printer::Vars v = {{"a", accessor}, {"t", fieldType(type)}, {"pt", parameterType(type)}};
    const char* condition = laterKeywordCondition(accessor);
    if (!condition) {
        p.print(v, "    $t$ $a$();\n    void $a$($pt$ value);\n");
        return p.text();
    }
    // Declared by its own name where that is no keyword, and by another
    // that names the same functions in every standard.
    v["if"] = condition;
    v["o"] = otherSpelling(accessor);
    v["get"] = memberSymbol(cls, accessor, nullptr);
    v["set"] = memberSymbol(cls, accessor, &type);
    p.print(v,
            "#if !($if$)\n"
            "    $t$ $a$();\n"
            "    void $a$($pt$ value);\n"
            "#endif\n"
            "    // $a$(), also where '$a$' is a keyword\n"
            "    $t$ $o$() __asm__(\"$get$\");\n"
            "    void $o$($pt$ value) __asm__(\"$set$\");\n");
    return p.text();
}

void declareValueTypes(const Library& lib, const std::vector<ValueType>& types,
                       const std::set<std::string>& included, Printer& p) {
    (void)lib;
    std::set<std::string> includes, declarations;
    for (const ValueType& v : types) {
        if (v.kind == Kind::Enumeration)
            includes.insert(v.cls);
        else if (v.def && !included.count(v.cls))
            declarations.insert(v.cls);
    }
    for (const std::string& i : includes)
        if (!included.count(i)) p.print({{"h", i}}, "#include \"$h$.h\"\n");
    if (!declarations.empty()) p.print("\n");
    for (const std::string& d : declarations)
        p.print({{"c", d}}, "class $c$;\nextern STP_DATA VelkTypePtr velktype_$c$;\n");
}

// The overloads are non-throwing: a failed allocation answers null, and the
// new-expression then constructs nothing and yields null.
std::string operatorNewDeclarations() {
    return "    static void* operator new(size_t size) noexcept;\n"
           "    static void* operator new(size_t size, VelkDesign* design) noexcept;\n"
           "    static void* operator new(size_t size, VelkDesignSection* section) noexcept;\n"
           "    static void* operator new(size_t size, VelkDesignSection* section, VelkDomain* domain) noexcept;\n";
}

std::string copyDeclarations(const std::string& cls) {
    Printer p;
    p.print({{"c", cls}}, "    STP_COPY_OPERATIONS($c$)\n");
    return p.text();
}

std::string operatorNews(const std::string& cls) {
    Printer p;
    p.print({{"c", cls}},
            "void* $c$::operator new(size_t size) noexcept { return ::operator new(size, std::nothrow); }\n"
            "void* $c$::operator new(size_t size, VelkDesign* design) noexcept {\n"
            "    return velk_new_in_default_section(static_cast<unsigned>(size), design, 0, velktype_$c$);\n"
            "}\n"
            "void* $c$::operator new(size_t size, VelkDesignSection* section) noexcept {\n"
            "    return velk_new(static_cast<unsigned>(size), section, 0, velktype_$c$);\n"
            "}\n"
            "void* $c$::operator new(size_t size, VelkDesignSection* section, VelkDomain* domain) noexcept {\n"
            "    return velk_new(static_cast<unsigned>(size), section, domain, velktype_$c$);\n"
            "}\n");
    return p.text();
}

Emitted emitType(const Library& lib, const Definition& d) {
    switch (d.family) {
        case Family::Entity:
        case Family::Complex: return emitEntity(lib, d);
        case Family::Select: return emitSelect(lib, d);
        case Family::Aggregate: return emitAggregate(lib, d);
        case Family::Enumeration: return emitEnumeration(lib, d);
    }
    return {};
}

std::string emitCommonHeader(const Library& lib) {
    Printer p;
    p.print({{"lib", lib.file.name}},
            "// Generated from the schema data of $lib$; do not edit.\n"
            "// Included by every header of the library.\n"
            "#ifndef VELKGEN_SCHEMA_H\n"
            "#define VELKGEN_SCHEMA_H\n\n"
            "#include <stddef.h>\n\n"
            "#include \"velk/velk.h\"\n\n"
            "#if defined(VELKGEN_BUILDING_LIBRARY)\n"
            "#  define STP_API VELK_EXPORT_DECL\n"
            "#  define STP_DATA VELK_EXPORT_DECL\n"
            "#else\n"
            "#  define STP_API VELK_IMPORT_DECL\n"
            "#  define STP_DATA VELK_IMPORT_DATA_DECL\n"
            "#endif\n\n"
            "// The copy constructor and copy assignment of a class, as the compiler\n"
            "// would declare them. They are inline, so every module that copies\n"
            "// objects has its own; on ELF they are bound inside it (hidden), so that\n"
            "// it never calls the copy of another module, which may be built from\n"
            "// the headers of another schema library with classes of the same names.\n"
            "#if defined(__ELF__)\n"
            "#  define STP_COPY_OPERATIONS(Class) \\\n"
            "    __attribute__((visibility(\"hidden\"))) Class(Class&) = default; \\\n"
            "    __attribute__((visibility(\"hidden\"))) Class& operator=(const Class&) = default;\n"
            "#else\n"
            "#  define STP_COPY_OPERATIONS(Class)\n"
            "#endif\n\n"
            "// Every file that includes a header of the library refers to it through\n"
            "// this function: linking the library is enough for it to be loaded, also\n"
            "// when the code uses only descriptors (weak references, which alone would\n"
            "// leave it out under --as-needed), and code built without the library\n"
            "// fails to link, naming stp_library_$lib$().\n"
            "#if defined(__ELF__) && !defined(VELKGEN_BUILDING_LIBRARY)\n"
            "STP_API void stp_library_$lib$();\n"
            "namespace {\n"
            "VELK_KEPT void (*const stp_library_reference)() = &stp_library_$lib$;\n"
            "}\n"
            "#endif\n\n"
            "#endif\n");
    return p.text();
}

std::string emitLibraryHeader(const Library& lib) {
    Printer p;
    p.print({{"lib", lib.file.name}},
            "// Generated from the schema data of $lib$; do not edit.\n"
            "// Every class of the library, and its schema entry point.\n"
            "#ifndef VELKGEN_LIBRARY_$lib$_H\n"
            "#define VELKGEN_LIBRARY_$lib$_H\n\n"
            "#include \"velk_schema.h\"\n\n");
    std::set<std::string> headers;
    for (const Definition* d : lib.types) headers.insert(d->cls);
    for (const std::string& h : headers) p.print({{"h", h}}, "#include \"$h$.h\"\n");
    if (!lib.ifcNaming())
        p.print("\n// Forces every type of the library (runs every type-init).\n"
                "STP_API void stp_schema_force_load();\n");
    p.print({{"lib", lib.file.name}}, "\n#endif  // VELKGEN_LIBRARY_$lib$_H\n");
    return p.text();
}

}  // namespace velkgen
