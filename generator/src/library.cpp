// Resolves a library's type set by name and checks it.
#include "schema.h"

#include <algorithm>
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

// Limits on what the generated code's size and the generator's time grow
// with, far above what real schemas need (the largest libraries: 9 levels
// of supertypes, base lists of 40 entries, 25 attributes of a class and its
// ancestors, 17,663 base-list entries and such attributes over all classes,
// chains of 2 moves). Base lists name an ancestor once per path to it, so
// repeated diamonds grow them exponentially.
constexpr int kMaxSupertypeLevels = 100;
constexpr size_t kMaxBaseList = 1000;
constexpr size_t kMaxAttributes = 1000;
constexpr size_t kMaxClassTotal = 100000;
constexpr size_t kMaxMoveChain = 100;

// A type the entry point forces in a place of its own, so that others can
// be moved after it (and be moved themselves): an entity, select or
// enumeration type, or an aggregate of the runtime's aggregates.
bool standsAlone(const Definition& d) {
    return d.family == Family::Entity || d.family == Family::Select ||
           d.family == Family::Enumeration ||
           (d.family == Family::Aggregate && isPrimitiveAggregate(d.element));
}

bool isEntity(const Definition& d) { return d.family == Family::Entity || d.family == Family::Complex; }

// No cycle of supertypes, and no more levels of them than the limit. The
// walk keeps no more than the limit on its stack, however long the chain.
void checkSupertypeLevels(const Library& lib) {
    std::map<const Definition*, int> levels;  // the class and its supertypes; 0 while being visited
    std::function<int(const Definition*, const Definition*, int)> visit =
        [&](const Definition* d, const Definition* start, int stack) -> int {
        auto found = levels.find(d);
        if (found != levels.end()) {
            if (found->second == 0)
                throw SchemaError(d->file, d->line, "cycle of supertypes through " + d->cls);
            return found->second;
        }
        if (stack - 1 > kMaxSupertypeLevels)
            throw SchemaError(start->file, start->line,
                              start->cls + " has more than " + std::to_string(kMaxSupertypeLevels) +
                                  " levels of supertypes, the generator's limit");
        levels[d] = 0;
        int deepest = 0;
        for (const std::string& s : d->supertypes)
            deepest = std::max(deepest, visit(lib.find(s), start, stack + 1));
        if (deepest > kMaxSupertypeLevels)
            throw SchemaError(d->file, d->line,
                              d->cls + " has more than " + std::to_string(kMaxSupertypeLevels) +
                                  " levels of supertypes, the generator's limit");
        return levels[d] = deepest + 1;
    };
    for (const Definition* d : lib.types)
        if (isEntity(*d)) visit(d, d, 1);
}

// The base lists and the attributes that full constructors take, counted
// before anything is generated from them.
void checkClassSizes(const Library& lib) {
    std::map<const Definition*, size_t> baseList;  // entries, at most the limit + 1
    std::function<size_t(const Definition*)> count = [&](const Definition* d) -> size_t {
        auto found = baseList.find(d);
        if (found != baseList.end()) return found->second;
        size_t n = d->supertypes.empty() ? 2 : 0;
        for (const std::string& s : d->supertypes) n = std::min(n + count(lib.find(s)) + 1, kMaxBaseList + 1);
        return baseList[d] = n;
    };
    size_t total = 0;
    for (const Definition* d : lib.types) {
        if (!isEntity(*d)) continue;
        size_t entries = count(d);
        if (entries > kMaxBaseList)
            throw SchemaError(d->file, d->line, "the base list of " + d->cls + " has more than " +
                                                    std::to_string(kMaxBaseList) +
                                                    " entries, the generator's limit "
                                                    "(an ancestor counts once per path to it)");
        // Attributes of the class and its ancestors, each ancestor once.
        std::set<const Definition*> seen{d};
        std::vector<const Definition*> todo{d};
        size_t attributes = 0;
        while (!todo.empty()) {
            const Definition* e = todo.back();
            todo.pop_back();
            attributes += e->members.size();
            for (const std::string& s : e->supertypes)
                if (seen.insert(lib.find(s)).second) todo.push_back(lib.find(s));
        }
        if (attributes > kMaxAttributes)
            throw SchemaError(d->file, d->line, d->cls + " and its supertypes have more than " +
                                                    std::to_string(kMaxAttributes) +
                                                    " attributes, the generator's limit");
        total += entries + attributes;
        if (total > kMaxClassTotal)
            throw SchemaError(d->file, d->line,
                              "the entity classes of library " + lib.file.name + " up to " + d->cls +
                                  " pass the generator's limit of " + std::to_string(kMaxClassTotal) +
                                  " base-list entries and inherited attributes in all");
    }
}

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

    checkSupertypeLevels(lib);
    checkClassSizes(lib);
    checkNames(lib);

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
        if (!standsAlone(*lib.find(e.origin)))
            throw SchemaError(lib.file.file, e.line,
                              "'" + e.origin + "' is no anchor of a move: types are moved after an entity, "
                              "select or enumeration type or an aggregate of the runtime's aggregates");
        if (!moved.insert(e.cls).second)
            throw SchemaError(lib.file.file, e.line, "'" + e.cls + "' is moved twice");
    }
    // A chain of moves ends at a type that stands in its own place.
    std::map<std::string, std::string> anchor;
    for (const LibraryEntry& e : lib.file.forceLoadMoves) anchor[e.cls] = e.origin;
    for (const LibraryEntry& e : lib.file.forceLoadMoves) {
        std::set<std::string> chain;
        for (std::string at = e.cls; anchor.count(at); at = anchor[at]) {
            if (!chain.insert(at).second)
                throw SchemaError(lib.file.file, e.line, "the moves through '" + e.cls + "' form a cycle");
            if (chain.size() > kMaxMoveChain)
                throw SchemaError(lib.file.file, e.line,
                                  "the chain of moves from '" + e.cls + "' is longer than " +
                                      std::to_string(kMaxMoveChain) + ", the generator's limit");
        }
    }
    for (const LibraryEntry& e : lib.file.types)
        if (lib.find(e.cls)->family == Family::Complex && !ordered.count(e.cls))
            throw SchemaError(lib.file.file, e.line,
                              "the complex entity " + e.cls + " is listed here but not in complex_order");
    return lib;
}

}  // namespace velkgen
