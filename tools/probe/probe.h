// Loads a schema library and reports what the runtime saw: the order of its
// initialisers, its type records, the order of the schema entry point and the
// order of prototype destruction at unload.
#ifndef VELK_PROBE_H
#define VELK_PROBE_H

#include "velk/velk.h"
#include "velk/hooks.h"

#include <string>
#include <vector>

namespace probe {

struct Initialiser {
    enum Kind { Prototype, Descriptor } kind;
    std::string cls;
};

struct Report {
    void* handle = nullptr;
    std::string path;
    std::string error;
    std::vector<Initialiser> initialisers;  // in the order they ran
    std::vector<VelkType*> types;           // records of the library, in order of construction
    std::vector<VelkType*> forceOrder;      // force_load() calls of stp_schema_force_load()
    std::vector<std::string> unloadOrder;   // classes whose prototypes were destroyed, in order
    std::vector<std::string> unloadKinds;   // "object" or "aggregate" destructor per entry
};

// Loads the library and records its initialisers; error set on failure.
Report load(const std::string& path);
// Calls the library's stp_schema_force_load(); false if it has none.
bool forceLoad(Report& report);
// Unloads it and records the prototype destructions.
void unload(Report& report);

// The class of a type record: the name of its descriptor without "velktype_".
std::string className(VelkType* type);
std::string familyName(VelkType* type);  // entity, complex entity, select, aggregate, enumeration
// The offset of a declared field within its type's prototype.
long fieldOffset(VelkType* type, const VelkAttribute* attribute);

// The inspection text of one type (see the README for the format).
std::string describe(VelkType* type, unsigned position);

}  // namespace probe

#endif
