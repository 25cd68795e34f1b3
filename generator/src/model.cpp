/*
 * Turns the definitions of a resolved library into the names, C++ spellings, argument lists and
 * orderings that the generated sources are built from. The small functions map one name or value
 * type to one string. The larger ones build on each other: aggregateFacts follows an aggregate
 * down to its innermost element, sourceFiles uses that to group types into files, and
 * forceLoadOrder flattens those files into one sequence. Results are computed from the const
 * library on each call, and the only shared state is a few constant tables. Names are looked up
 * with lib.find and the result is mostly used at once, so supertypes and listed classes must
 * already be known to exist.
 */
#include "model.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace velkgen {

// The casts put bytes from 0x80 up after ASCII even where char is signed, so the order is the same
// on every platform. A name sorts before its own extensions, and equal names give false, as
// std::sort requires.
bool byteLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// Only a leading "stp_" is dropped, and only without IFC naming: "stp_point" becomes "point". A
// class name shorter than four characters fails the comparison and comes back whole.
std::string registeredName(const Library& lib, const Definition& d) {
    if (lib.ifcNaming()) return d.cls;
    if (d.cls.compare(0, 4, "stp_") == 0) return d.cls.substr(4);
    return d.cls;
}

// Enumerations are held by value under their class name. The default covers entities, selects and
// both sorts of aggregate, which are held by pointer.
std::string fieldType(const ValueType& v) {
    switch (v.kind) {
        case Kind::String:
        case Kind::Binary: return "char*";
        case Kind::Real: return "double";
        case Kind::Integer: return "int";
        case Kind::Boolean:
        case Kind::Logical: return "char";
        case Kind::Enumeration: return v.cls;
        default: return v.cls + "*";
    }
}

// Differs from fieldType only for strings and binaries, where the const lets callers pass
// literals. memberSymbol encodes these same types, so a change here needs one there.
std::string parameterType(const ValueType& v) {
    if (v.kind == Kind::String || v.kind == Kind::Binary) return "const char*";
    return fieldType(v);
}

std::string descriptorOf(const ValueType& v) {
    switch (v.kind) {
        case Kind::String: return "velktype_VelkSTR";
        case Kind::Binary: return "velktype_VelkBinarySTR";
        case Kind::Real: return "velktype_double";
        case Kind::Integer: return "velktype_int";
        case Kind::Boolean: return "velktype_VelkBoolean";
        case Kind::Logical: return "velktype_VelkLogical";
        default: return "velktype_" + v.cls;
    }
}

// The result is source text, not a value. Strings and binaries reach the default, where 0 is a
// null pointer just as for the class pointers. An enumeration gets -1 because 0 may be a real
// enumerator.
std::string unsetValue(const ValueType& v) {
    switch (v.kind) {
        case Kind::Real: return "0.0";
        case Kind::Integer:
        case Kind::Boolean:
        case Kind::Logical: return "0";
        case Kind::Enumeration: return "static_cast<" + v.cls + ">(-1)";
        default: return "0";
    }
}

// Strings and binaries are not counted, although fieldType spells them char*.
bool isPointer(const ValueType& v) {
    return v.kind == Kind::Entity || v.kind == Kind::Select || v.kind == Kind::Aggregate ||
           v.kind == Kind::PrimitiveAggregate;
}

bool isAggregateValue(const ValueType& v) {
    return v.kind == Kind::Aggregate || v.kind == Kind::PrimitiveAggregate;
}

// Only an exact match is respelled: "size" becomes "Size", while "sizes" stays as it is.
std::string attributeAccessor(const std::string& registered) {
    static const std::map<std::string, std::string> capitalised = {{"size", "Size"},
                                                                   {"design", "Design"},
                                                                   {"attributes", "Attributes"},
                                                                   {"class", "Class"},
                                                                   {"operator", "Operator"}};
    auto it = capitalised.find(registered);
    return it == capitalised.end() ? registered : it->second;
}

// The keys carry the leading underscore of an alternative's name, so "_class" matches here but
// "class" does not.
std::string alternativeAccessor(const std::string& registered) {
    static const std::map<std::string, std::string> capitalised = {
        {"_address", "_Address"}, {"_class", "_Class"}, {"_identifier", "_Identifier"}};
    auto it = capitalised.find(registered);
    return it == capitalised.end() ? registered : it->second;
}

std::string alternativeTest(const std::string& registered) {
    return "is" + alternativeAccessor(registered);
}

namespace {

// The keywords of C++11 to C++17 (C++14 and C++17 added none).
const std::set<std::string> keywords = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char16_t", "char32_t", "class", "compl", "const", "constexpr",
    "const_cast", "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"};

// The keywords of C++20 that a member may be named like, each with where
// it is one: in C++20 (__cplusplus past C++17's), and before it with the
// option that brings it (g++ -fconcepts, -fcoroutines, -fchar8_t; clang++
// -fcoroutines-ts, -fchar8_t), which defines the feature's macro. char8_t is
// none in C++20 with -fno-char8_t; clang++ 14 does not define
// __cpp_consteval. import and module are no keywords (see isModuleWord).
const std::map<std::string, const char*> laterKeywords = {
    {"concept", "defined(__cpp_concepts) || __cplusplus > 201703L"},
    {"requires", "defined(__cpp_concepts) || __cplusplus > 201703L"},
    {"co_await", "defined(__cpp_impl_coroutine) || defined(__cpp_coroutines) || __cplusplus > 201703L"},
    {"co_return", "defined(__cpp_impl_coroutine) || defined(__cpp_coroutines) || __cplusplus > 201703L"},
    {"co_yield", "defined(__cpp_impl_coroutine) || defined(__cpp_coroutines) || __cplusplus > 201703L"},
    {"char8_t", "defined(__cpp_char8_t)"},
    {"consteval", "defined(__cpp_consteval) || __cplusplus > 201703L"}};

// constinit, the other keyword of C++20, counts as one in every standard:
// g++ warns about it as a name in all of them (-Wc++20-compat, on by
// default), so neither a header nor the library could declare it cleanly.
const char* const warnedKeyword = "constinit";

}  // namespace

// False for words such as "concept" that are keywords only under some standards. To cover those as
// well, ask laterKeywordCondition too, as parameterName does.
bool isKeyword(const std::string& name) { return keywords.count(name) != 0 || name == warnedKeyword; }

// The text returned is a string literal, so the pointer stays valid for the whole run.
const char* laterKeywordCondition(const std::string& name) {
    auto it = laterKeywords.find(name);
    return it == laterKeywords.end() ? nullptr : it->second;
}

// The cast is needed because toupper is undefined for negative char values. A name that starts
// with an underscore comes back unchanged.
std::string otherSpelling(const std::string& accessor) {
    std::string s = accessor;
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

bool isModuleWord(const std::string& name) { return name == "import" || name == "module"; }

// The underscore is added whatever the condition of a later keyword says, so a parameter has one
// spelling in every standard: "class" gives "class_" and "concept" gives "concept_".
std::string parameterName(const std::string& registered) {
    return isKeyword(registered) || laterKeywordCondition(registered) ? registered + "_" : registered;
}

// Each name is written with its length in front, and classes are taken to be in the global
// namespace. For class Foo and member concept, no parameter gives "_ZN3Foo7conceptEv", an int
// gives "_ZN3Foo7conceptEi" and a Foo* gives "_ZN3Foo7conceptEPS_".
std::string memberSymbol(const std::string& cls, const std::string& name, const ValueType* parameter) {
    auto source = [](const std::string& n) { return std::to_string(n.size()) + n; };
    std::string symbol = "_ZN" + source(cls) + source(name) + "E";
    if (!parameter) return symbol + "v";
    switch (parameter->kind) {
        case Kind::String:
        case Kind::Binary: return symbol + "PKc";
        case Kind::Real: return symbol + "d";
        case Kind::Integer: return symbol + "i";
        case Kind::Boolean:
        case Kind::Logical: return symbol + "c";
        case Kind::Enumeration: return symbol + source(parameter->cls);
        default:
            // The class itself is the symbol's first substitution.
            return symbol + "P" + (parameter->cls == cls ? std::string("S_") : source(parameter->cls));
    }
}

// Depth first, with the bases of a supertype before the supertype and d itself left out. If B
// derives from the root A, the list for a subtype of B is VelkObject, VelkStructure, A, B. Repeats
// are kept: an ancestor reached along two paths appears once for each. The recursion ends only
// because supertypes form no cycle.
std::vector<std::string> baseList(const Library& lib, const Definition& d) {
    std::vector<std::string> list;
    if (d.supertypes.empty()) return {"VelkObject", "VelkStructure"};
    for (const std::string& s : d.supertypes) {
        std::vector<std::string> sub = baseList(lib, *lib.find(s));
        list.insert(list.end(), sub.begin(), sub.end());
        list.push_back(s);
    }
    return list;
}

// Inherited attributes come before an entity's own, with supertypes in declared order. The
// arguments point into the definitions, so they must not outlive them.
std::vector<Argument> fullConstructorArguments(const Library& lib, const Definition& d) {
    std::vector<Argument> args;
    std::set<const Definition*> contributed;
    std::function<void(const Definition*)> walk = [&](const Definition* e) {
        for (const std::string& s : e->supertypes) walk(lib.find(s));
        // An ancestor shared by several supertypes gives its attributes only once, at its first
        // visit. If D derives from B and C, and both from A, the order is A, B, C, D.
        if (!contributed.insert(e).second) return;
        for (const Member& m : e->members) args.push_back({e, &m});
    };
    walk(&d);
    return args;
}

// Names are compared across all owners, since two attributes of the same name from different
// supertypes would become two parameters of one name. Under IFC naming 21 arguments are still
// accepted and 22 are not.
bool hasFullConstructor(const Library& lib, const Definition& d) {
    std::vector<Argument> args = fullConstructorArguments(lib, d);
    if (args.empty()) return false;
    if (lib.ifcNaming() && args.size() > 21) return false;
    std::set<std::string> names;
    for (const Argument& a : args)
        if (!names.insert(a.member->name).second) return false;
    return true;
}

namespace {

// Any kind other than the three tested is taken as a bag.
std::string kindName(const std::string& kind) {
    if (kind == "SET") return "Set";
    if (kind == "LIST") return "List";
    if (kind == "ARRAY") return "Array";
    return "Bag";
}

}  // namespace

// Works from the outside in: the element's value type decides the case, and a nested aggregate
// takes its innermost type and level from a recursive call on its element.
AggregateFacts aggregateFacts(const Library& lib, const Definition& d) {
    AggregateFacts f;
    f.kindType = "Velk" + kindName(d.kind);
    f.element = d.element;
    ValueType e = lib.valueType(d.element, d, d.line);
    f.elementDescriptor = descriptorOf(e);
    f.enumerations = e.kind == Kind::Enumeration;
    // Enumeration values are not pointers, so they share one base whatever the kind; kindType
    // still tells a set from a list.
    f.base = f.enumerations ? "VelkEnumList" : "VelkPtr" + kindName(d.kind);
    // The primitive aggregate counts as level 1 itself, so its container is at level 2. The null
    // innermost type is passed up through further nesting and later gives each such aggregate its
    // own file.
    if (e.kind == Kind::PrimitiveAggregate) {
        f.nameArgument = d.cls;
        f.innermost = nullptr;
        f.level = 2;
    } else if (e.kind == Kind::Aggregate) {
        AggregateFacts inner = aggregateFacts(lib, *e.def);
        f.innermost = inner.innermost;
        f.level = inner.level + 1;
        // Each level puts its own kind prefix before the inner name, so a list of sets of points
        // gets the list prefix, the set prefix and then the registered name of the point.
        f.nameArgument = lib.ifcNaming() || !inner.innermost ? d.cls
                                                             : kindPrefix(d.kind) + inner.nameArgument;
    } else {
        f.innermost = e.def;
        f.level = 1;
        f.nameArgument = lib.ifcNaming() ? d.cls : kindPrefix(d.kind) + registeredName(lib, *e.def);
    }
    f.elementName = f.enumerations ? "\"" + d.element + "\"" : "";
    return f;
}

// The first pass makes a file for each type that heads one and sets the other aggregates aside.
// The second appends those to the file of their innermost element, so the owner stays first in
// types, which forceLoadOrder relies on.
std::vector<SourceFile> sourceFiles(const Library& lib) {
    std::map<std::string, SourceFile> files;
    std::map<const Definition*, std::vector<const Definition*>> aggregates;
    for (const Definition* d : lib.types) {
        if (d->family != Family::Aggregate) {
            files[d->cls].name = d->cls;
            files[d->cls].types.push_back(d);
            continue;
        }
        AggregateFacts f = aggregateFacts(lib, *d);
        if (!f.innermost) {
            files[d->cls].name = d->cls;
            files[d->cls].types.push_back(d);
        } else {
            aggregates[f.innermost].push_back(d);
        }
    }
    // This map is ordered by address, which may differ between runs, but each owner fills only its
    // own file, so the result does not depend on it.
    for (auto& [owner, list] : aggregates) {
        std::map<const Definition*, int> level;
        for (const Definition* a : list) level[a] = aggregateFacts(lib, *a).level;
        // An aggregate must follow the aggregate it contains, so lower levels go first: a list of
        // points precedes a list of such lists. Names settle ties and keep the output repeatable.
        std::sort(list.begin(), list.end(), [&](const Definition* a, const Definition* b) {
            if (level[a] != level[b]) return level[a] < level[b];
            return byteLess(a->cls, b->cls);
        });
        SourceFile& f = files[owner->cls];
        f.types.insert(f.types.end(), list.begin(), list.end());
    }
    std::vector<SourceFile> out;
    for (auto& [name, f] : files) out.push_back(f);
    std::sort(out.begin(), out.end(),
              [](const SourceFile& a, const SourceFile& b) { return byteLess(a.name, b.name); });
    return out;
}

// Whole files are ordered by their first type, the head, and each head brings the aggregates of
// its file along. The runs are value types and entities in either order, then complex entities,
// then aggregates over primitive aggregates.
std::vector<const Definition*> forceLoadOrder(const Library& lib) {
    std::vector<SourceFile> files = sourceFiles(lib);
    std::vector<const Definition*> valueTypes, entities, primitives, order;
    std::map<const Definition*, const SourceFile*> fileOf;
    for (const SourceFile& f : files) {
        const Definition* head = f.types.front();
        // These pointers refer to elements of files, which must not be resized from here on.
        fileOf[head] = &f;
        switch (head->family) {
            case Family::Select:
            case Family::Enumeration: valueTypes.push_back(head); break;
            case Family::Entity: entities.push_back(head); break;
            case Family::Aggregate: primitives.push_back(head); break;
            // Complex entities join no sorted run; they enter through the library's complexOrder
            // list below, or as moved types.
            case Family::Complex: break;
        }
    }
    // Names compare byte by byte, or alphabetically ignoring case (bytes
    // breaking ties) where the library says so.
    auto nameLess = [&](const Definition* a, const Definition* b) {
        // With "nocase", "alpha" comes before "Zeta"; by bytes the capital goes first. The tie
        // break keeps "Ab" and "ab" distinct, so the sort has one possible result.
        if (lib.file.nameOrder == "nocase") {
            std::string la = a->cls, lb = b->cls;
            for (char& c : la) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (char& c : lb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (la != lb) return byteLess(la, lb);
        }
        return byteLess(a->cls, b->cls);
    };
    // Only these two runs are sorted again. The primitives keep the byte order of sourceFiles,
    // even with "nocase".
    std::sort(valueTypes.begin(), valueTypes.end(), nameLess);
    std::sort(entities.begin(), entities.end(), nameLess);
    // A type the library moves stands right after its anchor, whatever its run.
    std::map<std::string, std::vector<const Definition*>> after;
    std::set<const Definition*> moved;
    // Several types moved to the same anchor keep the order in which the library lists them.
    for (const LibraryEntry& m : lib.file.forceLoadMoves) {
        after[m.origin].push_back(lib.find(m.cls));
        moved.insert(lib.find(m.cls));
    }
    // Moves can chain: with B moved after A and C after B, placing A gives A, B, C, each with its
    // aggregates. The name placed must head a file, as fileOf has no entry for an aggregate that
    // sits in its element's file. Looking up after may add empty entries, which leaves the list
    // being looped over intact because std::map does not relocate its elements.
    std::function<void(const Definition*)> place = [&](const Definition* h) {
        order.insert(order.end(), fileOf[h]->types.begin(), fileOf[h]->types.end());
        for (const Definition* m : after[h->cls]) place(m);
    };
    // Moved heads are skipped here because place emits them behind their anchor; without the test
    // they would appear twice.
    auto withAggregates = [&](const std::vector<const Definition*>& heads) {
        for (const Definition* h : heads)
            if (!moved.count(h)) place(h);
    };
    // Any value other than "entities", including none, puts the value types first.
    if (lib.file.forceLoadFirst == "entities") {
        withAggregates(entities);
        withAggregates(valueTypes);
    } else {
        withAggregates(valueTypes);
        withAggregates(entities);
    }
    // The library's list alone decides this order; no name sorting applies.
    for (const LibraryEntry& e : lib.file.complexOrder) place(lib.find(e.cls));
    withAggregates(primitives);
    return order;
}

}  // namespace velkgen
