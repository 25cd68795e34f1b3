// Enumeration types.
#include "emit.h"

#include <cctype>

namespace velkgen {

namespace {

// The C++ enumerator: the type name and the enumerator's registered name.
std::string enumeratorName(const Definition& d, const Member& m) { return d.cls + "_" + m.name; }

}  // namespace

Emitted emitEnumeration(const Library& lib, const Definition& d) {
    Emitted out;
    const std::string& c = d.cls;
    Printer h;
    h.raw(openHeader(c));
    h.print({{"c", c}}, "\nenum $c$ {\n");
    for (const Member& m : d.members)
        h.print({{"e", enumeratorName(d, m)}, {"v", std::to_string(m.value)}}, "    $e$ = $v$,\n");
    h.print({{"c", c}},
            "    $c$_unset = -1\n"
            "};\n\n"
            "STP_API void update_prim(VelkObject* object, $c$* slot, $c$ value);\n\n"
            "extern STP_DATA VelkTypePtr velktype_$c$;\n");
    h.raw(closeHeader(c));
    out.header = h.text();

    out.includes.insert(c);
    Printer s;
    s.print({{"c", c}, {"schema", quoted(lib.file.schema)}},
            "// $c$\n\n"
            "static_assert(sizeof($c$) == 4, \"an enumeration is four bytes\");\n\n"
            "STP_API void update_prim(VelkObject* object, $c$* slot, $c$ value) {\n"
            "    object->modified();\n"
            "    *slot = value;\n"
            "}\n\n"
            "static void $c$_typeinit(VelkTypePtr&) {\n"
            "    velktype_$c$->superOffset(velktype_$c$, velktype_VelkEnum, 0)\n"
            "        .super(velktype_VelkEnum)\n"
            "        .schema($schema$)");
    for (const Member& m : d.members)
        s.print({{"n", quoted(m.name)}, {"v", std::to_string(m.value)}}, "\n        .enumerator($n$, $v$)");
    s.print({{"c", c}, {"name", quoted(registeredName(lib, d))}},
            ";\n}\n\n"
            "STP_API VelkTypePtr velktype_$c$($name$, 4, $c$_typeinit, 0);\n\n");
    out.source = s.text();
    return out;
}

std::string emitSchemaFile(const Library& lib) {
    Printer s;
    s.print({{"lib", lib.file.name}, {"schema", lib.file.schema}},
            "// Generated from the schema data of $lib$; do not edit.\n"
            "// Schema entry point of \"$schema$\": forces every type of the library.\n\n"
            "#include \"velk_schema.h\"\n"
            "#include \"schema_internal.h\"\n\n");
    if (!lib.ifcNaming()) {
        std::vector<const Definition*> order = forceLoadOrder(lib);
        for (const Definition* d : order)
            s.print({{"c", d->cls}}, "extern STP_API VelkTypePtr velktype_$c$;\n");
        s.print("\nstatic void force_load_schema() {\n");
        for (const Definition* d : order) s.print({{"c", d->cls}}, "    velktype_$c$->force_load();\n");
        s.print("}\n\n"
                "STP_API void stp_schema_force_load() { force_load_schema(); }\n\n");
    }
    s.print({{"lib", lib.file.name}},
            "// What every file that includes the library's headers refers to (see\n"
            "// velk_schema.h).\n"
            "#if defined(__ELF__)\n"
            "STP_API void stp_library_$lib$() {}\n"
            "#endif\n\n");
    s.print("// The entry function of the Windows library: no thread notifications,\n"
            "// nothing else.\n"
            "#if defined(_WIN32)\n"
            "#include <windows.h>\n\n"
            "extern \"C\" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {\n"
            "    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);\n"
            "    return TRUE;\n"
            "}\n"
            "#endif\n\n");
    s.print("// The cast of every select and aggregate type: they begin with their VelkObject part.\n"
            "VelkObject* stp_identity_cast(void* object) { return static_cast<VelkObject*>(object); }\n");
    return s.text();
}

}  // namespace velkgen
