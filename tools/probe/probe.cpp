/*
 * Loads a schema library at run time and turns what the runtime's trace recorded of it into a
 * Report and into text. A Report goes through load, then optionally forceLoad, then unload, which
 * share its library handle and its list of types. The trace belongs to the whole process, so each
 * of the three clears it, runs one operation between start and stop, and reads the events
 * afterwards. Class names come from the symbols at the descriptors' addresses, through one set of
 * library helpers for Windows and one for other systems.
 */
#include "probe.h"

#include <cstring>
#include <map>
#include <sstream>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace probe {

namespace {

#if defined(_WIN32)

void* openLibrary(const std::string& path, std::string& error) {
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m) error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(m);
}
void* findSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
// Exported names by address, per loaded module; a module unloaded may be
// replaced by another at the same address, so closing forgets them all.
std::map<HMODULE, std::map<const void*, std::string>>& exportNames() {
    static std::map<HMODULE, std::map<const void*, std::string>> modules;
    return modules;
}

void closeLibrary(void* handle) {
    exportNames().clear();
    FreeLibrary(static_cast<HMODULE>(handle));
}

// The exported name of an address, read from its module's export directory.
std::string symbolName(const void* address) {
    HMODULE m = 0;
    // The first flag makes the second argument an address inside the module instead of a module
    // name. The other leaves the reference count alone, so that a lookup does not keep the library
    // loaded after closeLibrary.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &m))
        return "";
    std::map<HMODULE, std::map<const void*, std::string>>& modules = exportNames();
    auto found = modules.find(m);
    if (found == modules.end()) {
        // The entry is made even for a module without an export directory, so its headers are read
        // once and later lookups find the empty map.
        std::map<const void*, std::string>& names = modules[m];
        const char* base = reinterpret_cast<const char*>(m);
        // A module handle is the address its image is mapped at, and the offsets in the headers
        // and export tables count from there.
        const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
            base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        if (dir.Size) {
            const IMAGE_EXPORT_DIRECTORY* exports =
                reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
            const DWORD* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
            const DWORD* nameList = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
            const WORD* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
            // Names and ordinals run in parallel, and an ordinal indexes the functions: if
            // ordinals[2] is 5, name 2 belongs to functions[5]. Where two names share an address,
            // the later one stays.
            for (DWORD i = 0; i < exports->NumberOfNames; ++i)
                names[base + functions[ordinals[i]]] = base + nameList[i];
        }
        found = modules.find(m);
    }
    auto name = found->second.find(address);
    return name == found->second.end() ? "" : name->second;
}

#else

void* openLibrary(const std::string& path, std::string& error) {
    // With RTLD_LOCAL the library's symbols do not serve libraries loaded later, so findSymbol has
    // to look them up through this handle.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) error = dlerror();
    return handle;
}
void* findSymbol(void* handle, const char* name) { return dlsym(handle, name); }
void closeLibrary(void* handle) { dlclose(handle); }

// dladdr gives the nearest symbol at or below the address, while the Windows lookup wants an exact
// match. The name is copied into a string because dli_sname points into the library's own memory.
std::string symbolName(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || !info.dli_sname) return "";
    return info.dli_sname;
}

#endif


}  // namespace

// A descriptor exported as velktype_stp_address gives "stp_address"; without that prefix the
// type's own name serves, or an empty string if it has none. The library must still be loaded, as
// both the symbol and the record are read.
std::string className(VelkType* type) {
    if (!type) return "";
    std::string s = symbolName(&type->descriptor());
    const std::string prefix = "velktype_";
    if (s.compare(0, prefix.size(), prefix) == 0) return s.substr(prefix.size());
    return type->typeName() ? type->typeName() : "";
}

std::string familyName(VelkType* type) {
    switch (type->family()) {
        case VelkType::Entity: return type->isComplex() ? "complex entity" : "entity";
        case VelkType::Select: return "select";
        case VelkType::Aggregate: return "aggregate";
        case VelkType::Enumeration: return "enumeration";
        default: return "builtin";
    }
}

// The declared address points into the type's prototype object, so the distance from its start is
// the field's offset: 0x1010 in a prototype at 0x1000 gives 16.
long fieldOffset(VelkType* type, const VelkAttribute* attribute) {
    char* start = static_cast<char*>(type->prototypeObject());
    return static_cast<char*>(attribute->declaredAddress()) - start;
}

Report load(const std::string& path) {
    Report r;
    r.path = path;
    velk_trace_clear();
    // Tracing has to run before the library is opened, since its static initialisers run inside
    // that call.
    velk_trace_start();
    r.handle = openLibrary(path, r.error);
    velk_trace_stop();
    if (!r.handle) return r;
    std::map<const void*, bool> built;
    for (unsigned i = 0; i < velk_trace_count(); ++i) {
        const VelkEvent& e = velk_trace_event(i);
        // Events are read in order, so a descriptor counts a prototype only if the object in its
        // slot was built before it. ObjectBuilt at P followed by DescriptorBuilt with slot P gives
        // two initialisers, Prototype then Descriptor, both under the descriptor's class name.
        if (e.kind == VelkEvent::ObjectBuilt) built[e.object] = true;
        if (e.kind != VelkEvent::DescriptorBuilt) continue;
        std::string cls = className(e.type);
        if (e.slot && built.count(e.slot)) r.initialisers.push_back({Initialiser::Prototype, cls});
        r.initialisers.push_back({Initialiser::Descriptor, cls});
        r.types.push_back(e.type);
    }
    velk_trace_clear();
    return r;
}

bool forceLoad(Report& r) {
    // The mangled name of stp_schema_force_load(). A library without it gives false and leaves the
    // report as it was.
    void* f = findSymbol(r.handle, "_Z21stp_schema_force_loadv");
    if (!f) return false;
    velk_trace_clear();
    velk_trace_start();
    reinterpret_cast<void (*)()>(f)();
    velk_trace_stop();
    // A second call replaces the order of the first instead of adding to it.
    r.forceOrder.clear();
    for (unsigned i = 0; i < velk_trace_count(); ++i) {
        const VelkEvent& e = velk_trace_event(i);
        if (e.kind == VelkEvent::ForceLoad) r.forceOrder.push_back(e.type);
    }
    velk_trace_clear();
    return true;
}

void unload(Report& r) {
    // The names are gathered before closing, while symbols and records can still be read.
    // Afterwards the prototypes' addresses serve merely as keys to match events and are not
    // followed.
    std::map<const void*, std::string> prototypes;
    for (VelkType* t : r.types)
        if (t->prototype()) prototypes[t->prototype()] = className(t);
    velk_trace_clear();
    velk_trace_start();
    closeLibrary(r.handle);
    velk_trace_stop();
    r.handle = nullptr;
    // These pointers lead to the library's types, so they go with it; the initialisers hold names
    // as strings and stay.
    r.types.clear();
    r.forceOrder.clear();
    std::string pendingAggregate;
    for (unsigned i = 0; i < velk_trace_count(); ++i) {
        const VelkEvent& e = velk_trace_event(i);
        // An aggregate's destruction is followed by that of its object part at the same address.
        // AggregateDestroyed then ObjectDestroyed for one prototype gives a single "aggregate"
        // entry; ObjectDestroyed alone gives "object".
        if (e.kind == VelkEvent::AggregateDestroyed && prototypes.count(e.object))
            pendingAggregate = prototypes[e.object];
        if (e.kind == VelkEvent::ObjectDestroyed && prototypes.count(e.object)) {
            r.unloadOrder.push_back(prototypes[e.object]);
            r.unloadKinds.push_back(pendingAggregate == prototypes[e.object] ? "aggregate" : "object");
            pendingAggregate.clear();
        }
    }
    velk_trace_clear();
}

// Writes a header of five lines, then the declarations in their own order, with "-" for a missing
// type name, schema or element name.
std::string describe(VelkType* t, unsigned position) {
    std::ostringstream o;
    o << "type " << position << " " << className(t) << "\n";
    o << "  family " << familyName(t) << "\n";
    o << "  name " << (t->typeName() ? t->typeName() : "-") << "\n";
    o << "  size " << t->instanceSize() << "\n";
    o << "  schema " << (t->schemaName() ? t->schemaName() : "-") << "\n";
    for (unsigned i = 0; i < t->declarationCount(); ++i) {
        const VelkType::Declaration& d = t->declaration(i);
        switch (d.kind) {
            case VelkType::Declaration::SuperOffset:
                o << "  base " << className(d.type->record()) << " " << d.offset << "\n";
                break;
            case VelkType::Declaration::Super: o << "  super " << className(d.type->record()) << "\n"; break;
            case VelkType::Declaration::VirtualSuper:
                o << "  virtual_super " << className(d.type->record()) << "\n";
                break;
            case VelkType::Declaration::Variable:
                // The same kind of declaration means an attribute, an alternative or an element,
                // depending on the family. For an entity the last number is the offset in the
                // prototype, computed as in fieldOffset.
                if (t->family() == VelkType::Entity)
                    o << "  attribute " << d.name << " " << className(d.type->record()) << " "
                      << static_cast<char*>(d.address) - static_cast<char*>(t->prototypeObject())
                      << "\n";
                else if (t->family() == VelkType::Select)
                    o << "  alternative " << d.name << " " << className(d.type->record()) << "\n";
                else
                    o << "  element " << className(d.type->record()) << " " << (d.name ? d.name : "-")
                      << "\n";
                break;
            case VelkType::Declaration::Enumerator:
                o << "  enumerator " << d.name << " " << d.value << "\n";
                break;
            case VelkType::Declaration::MakeComplex: o << "  complex\n"; break;
            // Adds no line, as the header already has one for the schema.
            case VelkType::Declaration::Schema: break;
        }
    }
    return o.str();
}

}  // namespace probe
