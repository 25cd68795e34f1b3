// The names that the generated code declares for a library's types: every
// one must be free in C++ and in the runtime, and no two types may declare
// the same. Data that breaks this would give code that does not compile, so
// it is refused at the line that gives the name.
#include "model.h"

#include <map>
#include <set>

namespace velkgen {

namespace {

// What the runtime's headers declare outside its classes: classes, types,
// functions, descriptors and macros.
const std::set<std::string> runtimeNames = {
    "VelkObject", "VelkStructure", "VelkUnion", "VelkAggregate", "VelkSet", "VelkList",
    "VelkArray", "VelkBag", "VelkPtrSet", "VelkPtrList", "VelkPtrArray", "VelkPtrBag",
    "VelkEnumList", "VelkEnum", "ListOfDouble", "ListOfInteger", "ListOfString", "ListOfBoolean",
    "SetOfInteger", "ArrayOfDouble", "VelkType", "VelkTypePtr", "VelkScratchTypePtr",
    "VelkAttribute", "VelkDesign",
    "VelkDesignSection", "VelkDomain", "VelkDataPtr", "VelkEvent", "VelkRuntimeAccess", "VelkElementStore",
    "VelkCreator", "VelkTypeInit", "VelkCast", "VelkConversion", "VelkResolver",
    "velk_build_aggname", "velk_new", "velk_new_in_default_section", "access_object",
    "update_prim", "velk_trace_start", "velk_trace_stop", "velk_trace_clear", "velk_trace_count",
    "velk_trace_event", "velk_fail_next_allocations", "velk_fail_next_element_allocations",
    "velk_mapped_bytes", "velk_pool_bytes", "velk_thread_states",
    "velk_refuse_alternative", "velk_refuse_alternative_clear", "velk_set_default_resolver",
    "velk_type_count",
    "velk_type_at", "velk_module_types", "velk_prototype_search", "velktype_VelkObject", "velktype_VelkStructure",
    "velktype_VelkUnion", "velktype_VelkEnum", "velktype_VelkEnumList", "velktype_VelkAggregate",
    "velktype_VelkSet", "velktype_VelkList", "velktype_VelkArray", "velktype_VelkBag",
    "velktype_VelkPtrSet", "velktype_VelkPtrList", "velktype_VelkPtrArray", "velktype_VelkPtrBag",
    "velktype_VelkSTR", "velktype_VelkBinarySTR", "velktype_double", "velktype_int",
    "velktype_VelkBoolean", "velktype_VelkLogical", "velktype_ListOfDouble",
    "velktype_ListOfInteger", "velktype_ListOfString", "velktype_ListOfBoolean",
    "velktype_SetOfInteger", "velktype_ArrayOfDouble", "VELK_API", "VELK_DATA", "VELK_EXPORT_DECL",
    "VELK_IMPORT_DECL", "VELK_IMPORT_DATA_DECL", "VELK_KEPT", "VELK_UNRESOLVED", "VELK_BUILDING_RUNTIME", "VELK_PRIMITIVE_AGGREGATE",
    "VELK_VELK_H", "VELK_CONFIG_H", "VELK_OBJECT_H", "VELK_UNION_H", "VELK_AGGREGATE_H",
    "VELK_TYPE_H", "VELK_DESIGN_H", "VELK_HOOKS_H", "VELK_CALLER_MODULE", "VELK_LABEL_PREFIX",
    "VELK_LABEL_PREFIX_", "velk_module_image_base", "VELK_READ_FIELD"};

// The members of the runtime's classes that entity and select classes derive
// from. An accessor of the same name hides or contradicts them.
const std::set<std::string> runtimeMembers = {
    "_address", "classType", "getAttribute", "size", "capacity", "recordSize", "recordCount",
    "display", "isEqual", "_findObjects", "activate", "data", "slotAddress", "slotType",
    "getData", "putData", "modified", "design_section", "isModified", "clearModified",
    "_resolveExternal", "putAttribute"};

// The members of aggregate classes: the runtime's and the generated ones.
// A class named like one could not be an element type.
const std::set<std::string> aggregateMembers = {
    "isObjectAllowed", "addObject", "emptyYourself", "_add", "_addIfAbsent", "_find", "_remove",
    "_put", "_insert", "_value", "_allocateElements", "elementAt", "appendRaw", "findRaw",
    "removeAt", "putRaw", "insertRaw", "storeString", "get", "_element", "_data", "first", "last",
    "find", "contains", "removeValue", "put", "add", "addIfAbsent", "insert"};

// Names that the generated code declares once for the library, or uses from
// the standard headers without a namespace.
const std::set<std::string> libraryNames = {
    "STP_API", "STP_DATA", "STP_COPY_OPERATIONS", "VELKGEN_BUILDING_LIBRARY", "VELKGEN_SCHEMA_H", "VELKGEN_SCHEMA_INTERNAL_H",
    "stp_identity_cast", "stp_schema_force_load", "force_load_schema", "stp_library_reference", "DllMain",
    "AccessorCheck", "accessorChecks", "accessorCheckCount", "offset_VelkStructure"};

// What the standard headers that the generated code includes declare outside
// a namespace (<stddef.h>, and the ISO C parts of <cstring> and <string>):
// a class of the same name would be hidden by them.
const std::set<std::string> standardNames = {
    "size_t", "ptrdiff_t", "max_align_t", "nullptr_t", "div_t", "ldiv_t", "lldiv_t", "abort",
    "exit", "atexit", "quick_exit", "at_quick_exit", "getenv", "system", "malloc", "calloc",
    "realloc", "free", "aligned_alloc", "atof", "atoi", "atol", "atoll", "strtod", "strtof",
    "strtold", "strtol", "strtoll", "strtoul", "strtoull", "rand", "srand", "bsearch", "qsort",
    "abs", "labs", "llabs", "div", "ldiv", "lldiv", "mblen", "mbtowc", "wctomb", "mbstowcs",
    "wcstombs", "memcpy", "memmove", "memset", "memcmp", "memchr", "strcpy", "strncpy", "strcat",
    "strncat", "strcmp", "strncmp", "strcoll", "strxfrm", "strchr", "strrchr", "strspn",
    "strcspn", "strpbrk", "strstr", "strtok", "strerror", "strlen"};

// Macros of the standard headers that the generated code includes (those of
// ISO C and the lower-case ones of the GNU C library): a name spelt like one
// is replaced before the compiler sees it.
const std::set<std::string> macros = {
    "NULL", "offsetof", "errno", "EDOM", "EILSEQ", "ERANGE", "EOF", "BUFSIZ", "FILENAME_MAX",
    "FOPEN_MAX", "L_tmpnam", "SEEK_CUR", "SEEK_END", "SEEK_SET", "TMP_MAX", "stdin", "stdout",
    "stderr", "EXIT_FAILURE", "EXIT_SUCCESS", "MB_CUR_MAX", "RAND_MAX", "WEOF", "WCHAR_MAX",
    "WCHAR_MIN", "SIZE_MAX", "assert", "alloca", "strdupa", "strndupa", "be16toh", "be32toh",
    "be64toh", "htobe16", "htobe32", "htobe64", "htole16", "htole32", "htole64", "le16toh",
    "le32toh", "le64toh"};

// The parameters and variables of the generated functions, which name
// classes in their bodies.
const std::set<std::string> variableNames = {
    "type", "prototype", "object", "generic", "attribute", "slot", "design", "section",
    "domain", "storage", "self", "created", "entry", "element", "index", "count", "capacity",
    "value", "size", "module", "reason"};

// The headers that the generated code includes by a name of its own: a
// class's header of that name would be found in their place.
const std::set<std::string> fixedHeaders = {"velk_schema", "schema_internal", "accessor_checks",
                                            "stddef", "new", "cstring", "string", "windows"};

// Why a name is taken before any type of the library declares it, or empty.
std::string takenBy(const std::string& name) {
    if (name == "constinit") return "a keyword of C++20 that g++ warns about as a name in every standard";
    if (isKeyword(name)) return "a C++ keyword";
    if (laterKeywordCondition(name)) return "a keyword of C++20";
    if (runtimeNames.count(name)) return "a name of the runtime";
    if (libraryNames.count(name)) return "a name of the generated code";
    if (macros.count(name)) return "a macro of the C++ library";
    if (standardNames.count(name)) return "a name of the C++ library";
    return "";
}

struct Declaration {
    std::string what;
    const Definition* by;
};

// The names a type declares outside any class, as its emitter spells them.
std::vector<std::pair<std::string, std::string>> globalNames(const Definition& d) {
    const std::string& c = d.cls;
    std::vector<std::pair<std::string, std::string>> names = {
        {c, "the class " + c},
        {"velktype_" + c, "the descriptor of " + c},
        {"VELKGEN_" + c + "_H", "the header guard of " + c},
        {c + "_typeinit", "the type-init of " + c}};
    if (d.family == Family::Enumeration) {
        for (const Member& m : d.members) names.push_back({c + "_" + m.name, "an enumerator of " + c});
        names.push_back({c + "_unset", "the unset enumerator of " + c});
        return names;
    }
    names.push_back({c + "_create", "the creator of " + c});
    names.push_back({c + "_prototype", "the prototype of " + c});
    if (d.family == Family::Entity || d.family == Family::Complex) {
        names.push_back({c + "_cast", "the cast of " + c});
        names.push_back({"offset_" + c, "the variable of the offset of " + c + " in type-inits"});
        names.push_back({"check_" + c, "the accessor check of " + c});
    }
    return names;
}

std::string where(const Definition& d) { return d.file + ":" + std::to_string(d.line); }

// A member function name of a class: free of C++, the runtime and every
// name the library declares outside classes, and unique in its class. A
// keyword of a later standard is free: the header declares the member under
// that name only where it is no keyword, and under its other spelling.
void checkMember(const Definition& d, const Member& m, const std::string& kind,
                 const std::string& name, const std::string& role,
                 const std::map<std::string, Declaration>& globals,
                 std::map<std::string, std::string>& inClass) {
    std::string problem = laterKeywordCondition(name) ? "" : takenBy(name);
    if (problem.empty() && runtimeMembers.count(name)) problem = "a member of the runtime's classes";
    if (problem.empty() && name == d.cls) problem = "the constructor of its class";
    if (problem.empty()) {
        auto g = globals.find(name);
        if (g != globals.end()) problem = g->second.what + " (" + where(*g->second.by) + ")";
    }
    if (problem.empty()) {
        auto c = inClass.find(name);
        if (c != inClass.end()) problem = "also " + c->second;
    }
    if (!problem.empty())
        throw SchemaError(d.file, m.line, kind + " '" + m.name + "' of " + d.cls + ": its " + role +
                                              " '" + name + "' is " + problem);
}

}  // namespace

void checkNames(const Library& lib) {
    std::map<std::string, Declaration> globals;
    const std::string libraryGuard = "VELKGEN_LIBRARY_" + lib.file.name + "_H";
    const std::string libraryFunction = "stp_library_" + lib.file.name;
    for (const Definition* d : lib.types) {
        std::string problem = takenBy(d->cls);
        if (problem.empty() && d->cls == "std") problem = "the namespace of the C++ library";
        if (problem.empty() && isModuleWord(d->cls))
            problem = "a name that C++20 reads as a module directive at the start of a line";
        // Fields, and the runtime's private members, end with '_'.
        if (problem.empty() && d->cls.back() == '_') problem = "a name ending with '_', as fields do";
        if (problem.empty() && (runtimeMembers.count(d->cls) || aggregateMembers.count(d->cls)))
            problem = "a member of the runtime's or the generated classes";
        if (problem.empty() && variableNames.count(d->cls))
            problem = "a variable name of the generated code";
        if (problem.empty() && fixedHeaders.count(d->cls))
            problem = "the name of the header " + d->cls + ".h that the generated code includes";
        if (problem.empty() && d->cls == lib.file.name)
            problem = "the name of the library's header " + d->cls + ".h";
        if (!problem.empty())
            throw SchemaError(d->file, d->line, "class name '" + d->cls + "' is " + problem);
        for (const auto& [name, what] : globalNames(*d)) {
            problem = name == libraryGuard ? "the header guard of the library's header"
                      : name == libraryFunction ? "the function that code using the library refers to"
                                                : takenBy(name);
            auto found = globals.find(name);
            if (problem.empty() && found != globals.end())
                problem = found->second.what + " (" + where(*found->second.by) + ")";
            if (!problem.empty())
                throw SchemaError(d->file, d->line, "'" + name + "', " + what + ", is " + problem);
            globals[name] = {what, d};
        }
    }
    for (const Definition* d : lib.types) {
        std::map<std::string, std::string> inClass;  // member name -> what it is
        if (d->family == Family::Entity || d->family == Family::Complex) {
            for (const Member& m : d->members) {
                std::string accessor = attributeAccessor(m.name);
                checkMember(*d, m, "attribute", accessor, "accessor", globals, inClass);
                inClass[accessor] = "the accessor of attribute '" + m.name + "'";
                if (laterKeywordCondition(accessor)) {
                    std::string other = otherSpelling(accessor);
                    checkMember(*d, m, "attribute", other, "accessor's other spelling", globals, inClass);
                    inClass[other] = "the other spelling of the accessor of attribute '" + m.name + "'";
                }
                checkMember(*d, m, "attribute", m.name + "_", "field", {}, inClass);
                inClass[m.name + "_"] = "the field of attribute '" + m.name + "'";
            }
        } else if (d->family == Family::Select) {
            for (const Member& m : d->members) {
                std::string accessor = alternativeAccessor(m.name), test = alternativeTest(m.name);
                checkMember(*d, m, "alternative", accessor, "accessor", globals, inClass);
                inClass[accessor] = "the accessor of alternative '" + m.name + "'";

                checkMember(*d, m, "alternative", test, "test", globals, inClass);
                inClass[test] = "the test of alternative '" + m.name + "'";
            }
        }
    }
}

}  // namespace velkgen
