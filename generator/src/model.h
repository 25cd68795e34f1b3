// What the emitters need to know about a type, derived from its definition
// inside one library: names, C++ types, base lists, constructors, files and
// orders.
#ifndef VELKGEN_MODEL_H
#define VELKGEN_MODEL_H

#include "schema.h"

#include <string>
#include <vector>

namespace velkgen {

// Registered name of an entity, complex entity, select or enumeration.
std::string registeredName(const Library& lib, const Definition& d);

// C++ spellings of a value type.
std::string fieldType(const ValueType& v);      // field and reader result
std::string parameterType(const ValueType& v);  // writer and constructor parameter
std::string descriptorOf(const ValueType& v);   // velktype_... registered for it
std::string unsetValue(const ValueType& v);
bool isPointer(const ValueType& v);             // entity, select, aggregate or primitive aggregate
bool isAggregateValue(const ValueType& v);      // read with create-on-first-read

// Accessor names: attributes and select alternatives keep their registered
// name except the few written with a capital letter.
std::string attributeAccessor(const std::string& registered);
std::string alternativeAccessor(const std::string& registered);  // "_Identifier"
std::string alternativeTest(const std::string& registered);      // "is_Identifier"
// A C++ identifier for a parameter named after an attribute: the name, with
// '_' after a keyword of any standard.
std::string parameterName(const std::string& registered);

// C++ keywords. Those of C++11, the oldest standard the headers accept, are
// keywords in every standard: no declared name may be one. So is constinit
// of C++20, which g++ warns about as a name in every standard.
bool isKeyword(const std::string& name);
// Any other keyword of a later standard (C++20: concept, requires, co_await, ...)
// is one only where its condition holds: a preprocessor expression, true
// where the compiler treats the name as a keyword or warns about it as a
// name. A member function of such a name is declared under its own name
// only where the condition is false, and under its other spelling in every
// standard; null for any other name.
const char* laterKeywordCondition(const std::string& name);
// The other spelling: the first letter capitalised ("Concept").
std::string otherSpelling(const std::string& accessor);
// Names that C++20 reads as a module directive at the start of a line when a
// name follows (import, module): free as member names, not as class names.
bool isModuleWord(const std::string& name);
// The symbol of the member function cls::name(), or cls::name(parameter):
// its name under the Itanium C++ ABI, which the keywords do not change.
std::string memberSymbol(const std::string& cls, const std::string& name, const ValueType* parameter);

// Entities and complex entities.
std::vector<std::string> baseList(const Library& lib, const Definition& d);
struct Argument {
    const Definition* owner;  // the entity that declares the attribute
    const Member* member;
};
std::vector<Argument> fullConstructorArguments(const Library& lib, const Definition& d);
bool hasFullConstructor(const Library& lib, const Definition& d);

// Aggregates.
struct AggregateFacts {
    std::string base;          // VelkPtrSet, ..., VelkEnumList
    std::string kindType;      // VelkSet, VelkList, VelkArray, VelkBag
    std::string element;       // element class
    std::string elementDescriptor;
    std::string nameArgument;  // first argument of velk_build_aggname
    std::string elementName;   // for the type-init's variable: null (read from the record) or a literal
    const Definition* innermost = nullptr;  // null when the innermost element is a primitive aggregate
    int level = 1;
    bool enumerations = false;  // elements are enumeration values
};
AggregateFacts aggregateFacts(const Library& lib, const Definition& d);

// Source files: each non-aggregate type has one, an aggregate goes with its
// innermost element, or has one of its own when that is a primitive aggregate.
struct SourceFile {
    std::string name;
    std::vector<const Definition*> types;  // in initialisation order
};
std::vector<SourceFile> sourceFiles(const Library& lib);

// The order of the schema entry point.
std::vector<const Definition*> forceLoadOrder(const Library& lib);

// Byte order of names.
bool byteLess(const std::string& a, const std::string& b);

}  // namespace velkgen

#endif
