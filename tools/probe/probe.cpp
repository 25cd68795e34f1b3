#include "probe.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <sstream>

namespace probe {

namespace {

std::string symbolName(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || !info.dli_sname) return "";
    return info.dli_sname;
}

std::string typeLabel(VelkTypePtr& t) { return className(t.record()); }

}  // namespace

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

long fieldOffset(VelkType* type, const VelkAttribute* attribute) {
    char* start = static_cast<char*>(type->prototypeObject());
    return static_cast<char*>(attribute->declaredAddress()) - start;
}

Report load(const std::string& path) {
    Report r;
    r.path = path;
    velk_trace_clear();
    velk_trace_start();
    r.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    velk_trace_stop();
    if (!r.handle) {
        r.error = dlerror();
        return r;
    }
    std::map<const void*, bool> built;
    for (unsigned i = 0; i < velk_trace_count(); ++i) {
        const VelkEvent& e = velk_trace_event(i);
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
    void* f = dlsym(r.handle, "_Z21stp_schema_force_loadv");
    if (!f) return false;
    velk_trace_clear();
    velk_trace_start();
    reinterpret_cast<void (*)()>(f)();
    velk_trace_stop();
    r.forceOrder.clear();
    for (unsigned i = 0; i < velk_trace_count(); ++i) {
        const VelkEvent& e = velk_trace_event(i);
        if (e.kind == VelkEvent::ForceLoad) r.forceOrder.push_back(e.type);
    }
    velk_trace_clear();
    return true;
}

void unload(Report& r) {
    std::map<const void*, std::string> prototypes;
    for (VelkType* t : r.types)
        if (t->prototype()) prototypes[t->prototype()] = className(t);
    velk_trace_clear();
    velk_trace_start();
    dlclose(r.handle);
    velk_trace_stop();
    r.handle = nullptr;
    r.types.clear();
    r.forceOrder.clear();
    std::string pendingAggregate;
    for (unsigned i = 0; i < velk_trace_count(); ++i) {
        const VelkEvent& e = velk_trace_event(i);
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
                o << "  base " << typeLabel(*d.type) << " " << d.offset << "\n";
                break;
            case VelkType::Declaration::Super: o << "  super " << typeLabel(*d.type) << "\n"; break;
            case VelkType::Declaration::VirtualSuper:
                o << "  virtual_super " << typeLabel(*d.type) << "\n";
                break;
            case VelkType::Declaration::Variable:
                if (t->family() == VelkType::Entity)
                    o << "  attribute " << d.name << " " << typeLabel(*d.type) << " "
                      << static_cast<char*>(d.address) - static_cast<char*>(t->prototypeObject())
                      << "\n";
                else if (t->family() == VelkType::Select)
                    o << "  alternative " << d.name << " " << typeLabel(*d.type) << "\n";
                else
                    o << "  element " << typeLabel(*d.type) << " " << (d.name ? d.name : "-")
                      << "\n";
                break;
            case VelkType::Declaration::Enumerator:
                o << "  enumerator " << d.name << " " << d.value << "\n";
                break;
            case VelkType::Declaration::MakeComplex: o << "  complex\n"; break;
            case VelkType::Declaration::Schema: break;
        }
    }
    return o.str();
}

}  // namespace probe
