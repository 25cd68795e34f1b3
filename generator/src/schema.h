// The schema data as the generator reads it, and a library's resolved type set.
#ifndef VELKGEN_SCHEMA_H
#define VELKGEN_SCHEMA_H

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkgen {

// A problem in the schema data, reported as "file:line: message", or as
// "file: message" where no line is the cause (a missing file).
struct SchemaError : std::runtime_error {
    SchemaError(const std::string& file, int line, const std::string& message)
        : std::runtime_error(file + ":" + std::to_string(line) + ": " + message) {}
    SchemaError(const std::string& file, const std::string& message)
        : std::runtime_error(file + ": " + message) {}
};

// The longest name the data may give (class, member, library and directory
// names): class names name files, and a file name has at most 255 bytes.
constexpr size_t kMaxNameLength = 200;

enum class Family { Entity, Complex, Select, Aggregate, Enumeration };

struct Member {
    std::string name;  // registered name
    std::string type;  // value type as written (STRING, stp_date, ListOfDouble, ...)
    int value = 0;     // enumerators
    int line = 0;
};

struct Definition {
    Family family = Family::Entity;
    std::string cls;
    std::vector<std::string> supertypes;  // entity supertypes or complex constituents
    std::vector<Member> members;          // attributes, alternatives or enumerators
    std::string kind;                     // aggregates: SET, LIST, ARRAY, BAG
    std::string element;                  // aggregates: element class
    std::string directory;                // where the definition lives
    std::string file;
    int line = 0;
};

// All definitions of one schema directory, by class name.
struct Directory {
    std::string name;
    std::map<std::string, std::unique_ptr<Definition>> definitions;
};

struct LibraryEntry {
    std::string cls;
    std::string origin;
    int line = 0;
};

struct LibraryFile {
    std::string name;    // ap201
    std::string schema;  // explicit_draughting
    std::string naming = "stp";
    // Schema entry point: which run comes first, and how names compare.
    std::string forceLoadFirst = "selects";  // or "entities"
    std::string nameOrder = "bytes";         // or "nocase"
    std::string file;
    std::vector<LibraryEntry> types;
    std::vector<LibraryEntry> complexOrder;
    // Types the entry point forces right after another one (origin: the anchor).
    std::vector<LibraryEntry> forceLoadMoves;
};

// Value kinds.
enum class Kind {
    String,
    Binary,
    Real,
    Integer,
    Boolean,
    Logical,
    PrimitiveAggregate,
    Entity,
    Select,
    Aggregate,
    Enumeration
};

struct ValueType {
    Kind kind = Kind::String;
    std::string cls;              // class of generated or primitive aggregate kinds
    const Definition* def = nullptr;  // generated types
};

// The resolved library: every type of the library bound to the definition it
// compiles, every name resolved inside the library.
class Library {
public:
    LibraryFile file;
    std::vector<const Definition*> types;  // in the order of the list
    std::map<std::string, const Definition*> byName;

    const Definition* find(const std::string& cls) const {
        auto it = byName.find(cls);
        return it == byName.end() ? nullptr : it->second;
    }
    // The value type of a member's or element's type name; throws when unknown.
    ValueType valueType(const std::string& type, const Definition& where, int line) const;
    bool ifcNaming() const { return file.naming == "ifc"; }
};

bool isPrimitiveAggregate(const std::string& cls);
// "SetOf", "ListOf", "ArrayOf" or "BagOf" for SET, LIST, ARRAY or BAG.
std::string kindPrefix(const std::string& kind);

// Reading and resolving (reader.cpp, library.cpp).
void readDirectory(const std::string& root, const std::string& name, Directory& out);
// <root>/<name>/library; the library it names is <name>.
LibraryFile readLibraryFile(const std::string& root, const std::string& name);
Library resolveLibrary(const std::string& root, LibraryFile file,
                       std::map<std::string, Directory>& directories);
// Refuses names that the generated code cannot declare (names.cpp).
void checkNames(const Library& lib);

}  // namespace velkgen

#endif
