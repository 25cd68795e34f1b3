// One emitter per family. Each writes a type's header and its part of the
// source file that holds it.
#ifndef VELKGEN_EMIT_H
#define VELKGEN_EMIT_H

#include "model.h"
#include "printer.h"

#include <set>
#include <string>

namespace velkgen {

struct Emitted {
    std::string header;                // the whole header of the type
    std::string source;                // its part of the source file
    std::set<std::string> includes;    // headers the source part needs
};

Emitted emitEntity(const Library& lib, const Definition& d);
Emitted emitSelect(const Library& lib, const Definition& d);
Emitted emitAggregate(const Library& lib, const Definition& d);
Emitted emitEnumeration(const Library& lib, const Definition& d);
Emitted emitType(const Library& lib, const Definition& d);

// The schema source file: the schema entry point and its force-load list.
std::string emitSchemaFile(const Library& lib);
// A test source checking generic access against the typed accessors.
std::string emitAccessorChecks(const Library& lib);
// The library's common header.
std::string emitCommonHeader(const Library& lib);
// The library's own header: all its classes and its entry point.
std::string emitLibraryHeader(const Library& lib);

// Shared pieces.
std::string headerGuard(const std::string& cls);
std::string openHeader(const std::string& cls);
std::string closeHeader(const std::string& cls);
// Forward declarations or includes for the classes a header names by value
// type; enumerations are included (held by value), other classes declared.
void declareValueTypes(const Library& lib, const std::vector<ValueType>& types,
                       const std::set<std::string>& included, Printer& p);
// The reader and writer of an attribute of class cls. One
// named like a keyword of a later standard is declared by its name where
// that is no keyword, and by its other spelling, bound by an assembler name
// to the same functions, in every standard.
std::string accessorDeclarations(const std::string& cls, const std::string& accessor, const ValueType& type);
std::string operatorNews(const std::string& cls);
std::string operatorNewDeclarations();
// The class's copy constructor and copy assignment, as the compiler would
// declare them, bound in each module that uses them (see velk_schema.h).
std::string copyDeclarations(const std::string& cls);
std::string quoted(const std::string& s);

}  // namespace velkgen

#endif
