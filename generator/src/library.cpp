// Resolves a library's type set by name and checks it.
#include "schema.h"

#include <filesystem>
#include <functional>
#include <set>

namespace velkgen {

bool isPrimitiveAggregate(const std::string& cls) {
    static const std::set<std::string> names = {"ListOfDouble",  "ListOfInteger", "ListOfString",
                                                "ListOfBoolean", "SetOfInteger",  "ArrayOfDouble"};
    return names.count(cls) != 0;
}

ValueType Library::valueType(const std::string& type, const Definition& where, int line) const {
    static const std::map<std::string, Kind> primitives = {
        {"STRING", Kind::String},   {"BINARY", Kind::Binary},   {"REAL", Kind::Real},
        {"INTEGER", Kind::Integer}, {"BOOLEAN", Kind::Boolean}, {"LOGICAL", Kind::Logical}};
    ValueType v;
    auto p = primitives.find(type);
    if (p != primitives.end()) {
        v.kind = p->second;
        return v;
    }
    v.cls = type;
    if (isPrimitiveAggregate(type)) {
        v.kind = Kind::PrimitiveAggregate;
        return v;
    }
    v.def = find(type);
    if (!v.def)
        throw SchemaError(where.file, line,
                          "unknown type '" + type + "' in library " + file.name);
    switch (v.def->family) {
        case Family::Entity:
        case Family::Complex: v.kind = Kind::Entity; break;
        case Family::Select: v.kind = Kind::Select; break;
        case Family::Aggregate: v.kind = Kind::Aggregate; break;
        case Family::Enumeration: v.kind = Kind::Enumeration; break;
    }
    return v;
}

std::string kindPrefix(const std::string& kind) {
    if (kind == "SET") return "SetOf";
    if (kind == "LIST") return "ListOf";
    if (kind == "ARRAY") return "ArrayOf";
    return "BagOf";
}

namespace {

void checkDefinition(const Library& lib, const Definition& d) {
    switch (d.family) {
        case Family::Entity:
        case Family::Complex:
            for (const std::string& s : d.supertypes) {
                const Definition* sd = lib.find(s);
                if (!sd)
                    throw SchemaError(d.file, d.line, "unknown supertype '" + s + "' of " + d.cls +
                                                          " in library " + lib.file.name);
                if (sd->family != Family::Entity && sd->family != Family::Complex)
                    throw SchemaError(d.file, d.line,
                                      "supertype '" + s + "' of " + d.cls + " is not an entity");
            }
            for (const Member& m : d.members) lib.valueType(m.type, d, m.line);
            break;
        case Family::Select:
            for (const Member& m : d.members) lib.valueType(m.type, d, m.line);
            break;
        case Family::Aggregate: {
            ValueType e = lib.valueType(d.element, d, d.line);
            if (e.kind != Kind::Entity && e.kind != Kind::Select && e.kind != Kind::Aggregate &&
                e.kind != Kind::Enumeration && e.kind != Kind::PrimitiveAggregate)
                throw SchemaError(d.file, d.line, "the element of an aggregate is a class, not " +
                                                      d.element);
            if (d.cls != kindPrefix(d.kind) + d.element)
                throw SchemaError(d.file, d.line, "an aggregate of " + d.kind + " " + d.element +
                                                      " is named " + kindPrefix(d.kind) +
                                                      d.element + ", not " + d.cls);
            break;
        }
        case Family::Enumeration: break;
    }
}

}  // namespace

Library resolveLibrary(const std::string& root, LibraryFile file,
                       std::map<std::string, Directory>& directories) {
    Library lib;
    lib.file = std::move(file);
    std::map<std::string, int> listed;
    for (const LibraryEntry& e : lib.file.types) {
        auto seen = listed.find(e.cls);
        if (seen != listed.end())
            throw SchemaError(lib.file.file, e.line, "'" + e.cls + "' is listed twice (first on line " +
                                                         std::to_string(seen->second) + ")");
        listed[e.cls] = e.line;
        if (!directories.count(e.origin)) {
            if (!std::filesystem::is_directory(std::filesystem::path(root) / e.origin))
                throw SchemaError(lib.file.file, e.line,
                                  "no schema directory '" + e.origin + "' for " + e.cls);
            readDirectory(root, e.origin, directories[e.origin]);
        }
        Directory& dir = directories[e.origin];
        auto def = dir.definitions.find(e.cls);
        if (def == dir.definitions.end())
            throw SchemaError(lib.file.file, e.line,
                              "'" + e.cls + "' is not defined in directory " + e.origin);
        lib.types.push_back(def->second.get());
        lib.byName[e.cls] = def->second.get();
    }
    // The library's own directory defines nothing that the library leaves out.
    auto own = directories.find(lib.file.name);
    if (own != directories.end())
        for (const auto& [cls, def] : own->second.definitions)
            if (!lib.byName.count(cls) || lib.byName[cls] != def.get())
                throw SchemaError(def->file, def->line,
                                  "'" + cls + "' is defined here but library " + lib.file.name +
                                      " does not list it with origin " + lib.file.name);

    for (const Definition* d : lib.types) checkDefinition(lib, *d);

    // No cycle of supertypes.
    std::map<const Definition*, int> state;  // 1 visiting, 2 done
    std::function<void(const Definition*)> visit = [&](const Definition* d) {
        if (state[d] == 2) return;
        if (state[d] == 1)
            throw SchemaError(d->file, d->line, "cycle of supertypes through " + d->cls);
        state[d] = 1;
        for (const std::string& s : d->supertypes) visit(lib.find(s));
        state[d] = 2;
    };
    for (const Definition* d : lib.types)
        if (d->family == Family::Entity || d->family == Family::Complex) visit(d);

    // Aggregates nest without cycles (an aggregate of itself cannot be named).
    // The complex order lists every complex type once.
    std::set<std::string> ordered;
    for (const LibraryEntry& e : lib.file.complexOrder) {
        const Definition* d = lib.find(e.cls);
        if (!d)
            throw SchemaError(lib.file.file, e.line, "complex_order names '" + e.cls +
                                                         "', which the library does not list");
        if (d->family != Family::Complex)
            throw SchemaError(lib.file.file, e.line, "'" + e.cls + "' is not a complex entity");
        bool first = ordered.insert(e.cls).second;
        if (e.origin == "again" && first)
            throw SchemaError(lib.file.file, e.line, "'" + e.cls + "' is ordered again before its first place");
        if (e.origin != "again" && !first)
            throw SchemaError(lib.file.file, e.line,
                              "'" + e.cls + "' is ordered twice (write 'again' for a second call)");
    }
    std::set<std::string> moved;
    for (const LibraryEntry& e : lib.file.forceLoadMoves) {
        const Definition* d = lib.find(e.cls);
        if (!d || !lib.find(e.origin))
            throw SchemaError(lib.file.file, e.line, "force_load_moves names a type the library does not list");
        if (d->family == Family::Complex || (d->family == Family::Aggregate && !isPrimitiveAggregate(d->element)))
            throw SchemaError(lib.file.file, e.line,
                              "only entity, select, enumeration types and aggregates of the runtime's "
                              "aggregates are moved");
        if (!moved.insert(e.cls).second)
            throw SchemaError(lib.file.file, e.line, "'" + e.cls + "' is moved twice");
    }
    // A chain of moves ends at a type that stands in its own place.
    std::map<std::string, std::string> anchor;
    for (const LibraryEntry& e : lib.file.forceLoadMoves) anchor[e.cls] = e.origin;
    for (const LibraryEntry& e : lib.file.forceLoadMoves) {
        std::string at = e.cls;
        for (size_t steps = 0; anchor.count(at); ++steps) {
            if (steps > anchor.size())
                throw SchemaError(lib.file.file, e.line, "the moves through '" + e.cls + "' form a cycle");
            at = anchor[at];
        }
    }
    for (const Definition* d : lib.types)
        if (d->family == Family::Complex && !ordered.count(d->cls))
            throw SchemaError(lib.file.file, 0,
                              "complex_order does not list the complex entity " + d->cls);
    return lib;
}

}  // namespace velkgen
