// The generator refuses malformed or inconsistent schema data, bad command
// lines and unusable output directories with a message naming the cause
// ("file:line: message" where a line is the cause), exits with 1 and leaves
// every directory as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A directory of this test process's own (other builds may run the test at the same time).
fs::path scratch(const std::string& name) {
    // The process id keeps concurrent runs apart. An empty name gives the process's own directory,
    // which the tests pass to remove_all() at their end to clear their roots and logs together.
    return fs::temp_directory_path() / ("velkgen_test_" + std::to_string(getpid())) / name;
}

// The file of an executable named `name` in a directory of the PATH, or "".
std::string onPath(const std::string& name) {
    // getenv() returns null when PATH is not set. The stream is then empty, the loop does not run
    // and the result is "".
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH stands for the current directory, so "/bin::/usr/bin" searches
        // "." second.
        fs::path file = fs::path(dir.empty() ? "." : dir) / name;
        // access() with X_OK also succeeds for a directory that may be searched, so directories
        // are ruled out separately.
        if (access(file.c_str(), X_OK) == 0 && !fs::is_directory(file)) return file.string();
    }
    return "";
}

const char* kLibrary =
    "library lib\n"
    "schema test_schema\n"
    "types\n"
    "  stp_a  lib\n"
    "  stp_b  lib\n";
// Defines exactly the two classes that kLibrary lists. The generator refuses a class that is
// listed but not defined and one that is defined but not listed, so the two texts have to change
// together.
const char* kTypes = "entity stp_a\nentity stp_b\n";
// Good data, for the command line and the output directory cases.
const std::map<std::string, std::string> kGood = {{"lib/library", kLibrary}, {"lib/x.types", kTypes}};

// A library listing the classes, each with its own origin.
std::string libraryOf(const std::vector<std::string>& classes, const std::string& more = "") {
    std::string text = "library lib\nschema s\ntypes\n";
    for (const std::string& c : classes) text += "  " + c + " lib\n";
    return text + more;
}

// Schema data whose cost passes the generator's limits.
std::map<std::string, std::string> diamonds(int levels) {
    // Each level puts two classes on top of the last stp_j and joins them in a new stp_j, so the
    // number of paths to stp_j0 doubles per level. Counted once per path and with itself, a stp_j
    // over one with n entries has 2n + 3: 1, 5, 13, 29, 61, 125, 253, 509, and 1021 for stp_j8.
    // That is the class the case expects to pass 1000, although the data goes on to level 20,
    // where the count would be above four million.
    std::string types = "entity stp_j0\n  v INTEGER\n";
    std::vector<std::string> classes{"stp_j0"};
    for (int i = 1; i <= levels; ++i) {
        std::string n = std::to_string(i), p = std::to_string(i - 1);
        types += "entity stp_a" + n + " : stp_j" + p + "\nentity stp_b" + n + " : stp_j" + p +
                 "\nentity stp_j" + n + " : stp_a" + n + ", stp_b" + n + "\n";
        for (const char* c : {"stp_a", "stp_b", "stp_j"}) classes.push_back(c + n);
    }
    return {{"lib/library", libraryOf(classes)}, {"lib/x.types", types}};
}
std::map<std::string, std::string> chain(int length) {
    std::string types = "entity stp_c0\n";
    std::vector<std::string> classes{"stp_c0"};
    for (int i = 1; i < length; ++i) {
        types += "entity stp_c" + std::to_string(i) + " : stp_c" + std::to_string(i - 1) + "\n";
        classes.push_back("stp_c" + std::to_string(i));
    }
    return {{"lib/library", libraryOf(classes)}, {"lib/x.types", types}};
}
// A class of many attributes and many subclasses.
std::map<std::string, std::string> wide(int attributes, int subclasses) {
    std::string types = "entity stp_w\n";
    std::vector<std::string> classes{"stp_w"};
    for (int i = 0; i < attributes; ++i) types += "  a" + std::to_string(i) + " INTEGER\n";
    for (int i = 0; i < subclasses; ++i) {
        types += "entity stp_s" + std::to_string(i) + " : stp_w\n";
        classes.push_back("stp_s" + std::to_string(i));
    }
    return {{"lib/library", libraryOf(classes)}, {"lib/x.types", types}};
}
// Makes length + 1 classes and `length` moves, each class placed after the next one. The last
// class has no move of its own, so this is a chain and not a cycle: with 101, stp_m0 depends on
// stp_m1 and so on up to stp_m101, one move more than the 100 allowed.
std::map<std::string, std::string> moveChain(int length) {
    std::string types, moves = "force_load_moves\n";
    std::vector<std::string> classes;
    for (int i = 0; i <= length; ++i) {
        types += "entity stp_m" + std::to_string(i) + "\n";
        classes.push_back("stp_m" + std::to_string(i));
        if (i < length) moves += "  stp_m" + std::to_string(i) + " after stp_m" + std::to_string(i + 1) + "\n";
    }
    return {{"lib/library", libraryOf(classes, moves)}, {"lib/x.types", types}};
}

// 4 + 296 = 300 bytes, the number that the messages about long names repeat. It is past the
// generator's limit of 200, while still a well-formed name.
const std::string kLongName = "stp_" + std::string(296, 'x');

// One input that the generator has to refuse. The files are written below a fresh root, the
// generator is run on library "lib" there, and the message is looked for anywhere in what it
// prints, so it can be a part of a line or span several.
struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative to the test's root; "x/" is a directory
    std::string message;                       // expected in the output
    // Pasted into a shell command as it stands, so "--checks --batches" reaches the generator as
    // two arguments.
    std::string options = "";                  // after the output directory
    // A case can point this below a file, as "afile/out" does, to make the directory impossible to
    // create.
    std::string out = "out";                   // the output directory, relative to the root
};

// The messages are matched as substrings, so they leave out what varies: the root's path (hence
// "/out is a file" with nothing before it) and, for the cycle of supertypes, which of the two
// classes is reported. Line numbers in them refer to the text given in the same entry. Messages
// about a bad option go on with "\nusage:", so the usage text has to follow the cause directly. An
// entry's position in the table names its scratch directory, so entries can be added or moved
// freely.
const Case cases[] = {
    {"unknown attribute type",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  size stp_missing\nentity stp_b\n"}},
     "lib/x.types:2: unknown type 'stp_missing' in library lib"},
    {"unknown supertype",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a : stp_c\nentity stp_b\n"}},
     "lib/x.types:1: unknown supertype 'stp_c' of stp_a"},
    {"duplicate definition",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentity stp_b\n\nselect stp_a\n  _b stp_b\n"}},
     "lib/x.types:4: 'stp_a' is defined twice (first at"},
    {"duplicate in the list",
     {{"lib/library", std::string(kLibrary) + "  stp_a  lib\n"}, {"lib/x.types", kTypes}},
     "lib/library:6: 'stp_a' is listed twice (first on line 4)"},
    {"duplicate member",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  x INTEGER\n  x REAL\nentity stp_b\n"}},
     "lib/x.types:3: 'x' is declared twice in stp_a (first on line 2)"},
    {"cycle of supertypes",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a : stp_b\nentity stp_b : stp_a\n"}},
     ": cycle of supertypes through stp_"},
    {"listed but not defined",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n"}},
     "lib/library:5: 'stp_b' is not defined in directory lib"},
    {"defined but not listed",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentity stp_b\nentity stp_c\n"}},
     "lib/x.types:3: 'stp_c' is defined here but library lib does not list it"},
    {"enumerators out of order",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nenum stp_b\n  one 1\n"}},
     "lib/x.types:3: enumerators are listed in the order of their values"},
    {"enumerator value out of range",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nenum stp_b\n  b 99999999999\n"}},
     "lib/x.types:3: an enumerator's value is at most 2147483647: '99999999999'"},
    {"aggregate misnamed",
     {{"lib/library", "library lib\nschema s\ntypes\n  stp_a lib\n  SetOfstp_b lib\n"},
      {"lib/x.types", "entity stp_a\naggregate SetOfstp_b SET stp_a\n"}},
     "lib/x.types:2: an aggregate of SET stp_a is named SetOfstp_a, not SetOfstp_b"},
    {"unknown keyword",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentitee stp_b\n"}},
     "lib/x.types:2: unknown definition 'entitee'"},
    {"alternative without underscore",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nselect stp_b\n  a stp_a\n"}},
     "lib/x.types:3: a select alternative's registered name starts with '_'"},
    {"repeated constituent",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\ncomplex stp_b : stp_a, stp_a\n"}},
     "lib/x.types:2: supertype 'stp_a' given twice"},
    {"complex type forced again before its first place",
     {{"lib/library", "library lib\nschema s\ntypes\n  stp_a lib\n  stp_b lib\n  stp_a_and_b lib\n"
                      "complex_order\n  stp_a_and_b again\n  stp_a_and_b\n"},
      {"lib/x.types", "entity stp_a\nentity stp_b\ncomplex stp_a_and_b : stp_a, stp_b\n"}},
     "lib/library:8: 'stp_a_and_b' is ordered again before its first place"},
    {"complex type missing from complex_order",
     {{"lib/library", "library lib\nschema s\ntypes\n  stp_a lib\n  stp_a_and_b lib\n  stp_b lib\n"},
      {"lib/x.types", "entity stp_a\nentity stp_b\ncomplex stp_a_and_b : stp_a, stp_b\n"}},
     "lib/library:5: the complex entity stp_a_and_b is listed here but not in complex_order"},
    {"moves in a cycle",
     {{"lib/library", std::string(kLibrary) + "force_load_moves\n  stp_a after stp_b\n  stp_b after stp_a\n"},
      {"lib/x.types", kTypes}},
     "lib/library:7: the moves through 'stp_a' form a cycle"},
    {"move anchored at an aggregate of entities",
     {{"lib/library", libraryOf({"stp_a", "SetOfstp_a", "stp_b"}, "force_load_moves\n  stp_b after SetOfstp_a\n")},
      {"lib/x.types", "entity stp_a\naggregate SetOfstp_a SET stp_a\nentity stp_b\n"}},
     "lib/library:8: 'SetOfstp_a' is no anchor of a move"},
    {"move anchored at a complex entity",
     {{"lib/library", libraryOf({"stp_a", "stp_a_and_b", "stp_b", "stp_c"},
                                "complex_order\n  stp_a_and_b\nforce_load_moves\n  stp_c after stp_a_and_b\n")},
      {"lib/x.types", "entity stp_a\nentity stp_b\ncomplex stp_a_and_b : stp_a, stp_b\nentity stp_c\n"}},
     "lib/library:11: 'stp_a_and_b' is no anchor of a move"},
    {"unknown origin directory",
     {{"lib/library", "library lib\nschema s\ntypes\n  stp_a nowhere\n"}},
     "lib/library:4: no schema directory 'nowhere' for stp_a"},
    {"library named unlike its directory",
     {{"lib/library", "schema s\nlibrary other\ntypes\n  stp_a lib\n  stp_b lib\n"}, {"lib/x.types", kTypes}},
     "lib/library:2: library 'other' is in the directory 'lib'; a library is named after its directory"},

    // Files that are missing or not files.
    {"no library directory", {{"other/x.types", kTypes}}, "lib: no such library directory"},
    {"no library file", {{"lib/x.types", kTypes}}, "lib/library: no such file"},
    {"library file a directory", {{"lib/library/", ""}, {"lib/x.types", kTypes}},
     "lib/library: is a directory, not a file"},
    {"types file a directory", {{"lib/library", kLibrary}, {"lib/x.types", kTypes}, {"lib/zz.types/", ""}},
     "lib/zz.types: is a directory, not a file"},
    {"library without its name", {{"lib/library", "schema s\ntypes\n  stp_a lib\n"}, {"lib/x.types", "entity stp_a\n"}},
     "lib/library: no line 'library <name>'"},

    // Names: too long for a file name, or taken by C++, the runtime or the generated code.
    {"class name too long",
     {{"lib/library", libraryOf({kLongName})}, {"lib/x.types", "entity " + kLongName + "\n"}},
     "lib/library:4: the class name has 300 bytes; a name has at most 200"},
    {"member name too long",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  " + kLongName + " INTEGER\nentity stp_b\n"}},
     "lib/x.types:2: the member name has 300 bytes; a name has at most 200"},
    {"attribute named new",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  new INTEGER\nentity stp_b\n"}},
     "lib/x.types:2: attribute 'new' of stp_a: its accessor 'new' is a C++ keyword"},
    {"attribute named template",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentity stp_b\n  x REAL\n  template STRING\n"}},
     "lib/x.types:4: attribute 'template' of stp_b: its accessor 'template' is a C++ keyword"},
    {"attribute named data",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  data INTEGER\nentity stp_b\n"}},
     "lib/x.types:2: attribute 'data' of stp_a: its accessor 'data' is a member of the runtime's classes"},
    {"attribute named capacity",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  capacity ListOfDouble\nentity stp_b\n"}},
     "lib/x.types:2: attribute 'capacity' of stp_a: its accessor 'capacity' is a member of the runtime's classes"},
    {"attribute named classType",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentity stp_b : stp_a\n  classType stp_a\n"}},
     "lib/x.types:3: attribute 'classType' of stp_b: its accessor 'classType' is a member of the runtime's classes"},
    {"attribute named like a macro",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  errno INTEGER\nentity stp_b\n"}},
     "lib/x.types:2: attribute 'errno' of stp_a: its accessor 'errno' is a macro of the C++ library"},
    {"attribute named like its class",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  stp_a INTEGER\nentity stp_b\n"}},
     "lib/x.types:2: attribute 'stp_a' of stp_a: its accessor 'stp_a' is the constructor of its class"},
    {"attribute named like another class",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  stp_b INTEGER\nentity stp_b\n"}},
     "lib/x.types:2: attribute 'stp_b' of stp_a: its accessor 'stp_b' is the class stp_b ("},
    {"two accessors of one name",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  size INTEGER\n  Size REAL\nentity stp_b\n"}},
     "lib/x.types:3: attribute 'Size' of stp_a: its accessor 'Size' is also the accessor of attribute 'size'"},
    {"an accessor named like a field",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  x INTEGER\n  x_ REAL\nentity stp_b\n"}},
     "lib/x.types:3: attribute 'x_' of stp_a: its accessor 'x_' is also the field of attribute 'x'"},
    {"a field named like an earlier accessor",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  x_ REAL\n  x INTEGER\nentity stp_b\n"}},
     "lib/x.types:3: attribute 'x' of stp_a: its field 'x_' is also the accessor of attribute 'x_'"},
    {"alternative named like a runtime member",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nselect stp_b\n  _findObjects stp_a\n"}},
     "lib/x.types:3: alternative '_findObjects' of stp_b: its accessor '_findObjects' is a member of the runtime's classes"},
    {"class named int",
     {{"lib/library", libraryOf({"int", "stp_b"})}, {"lib/x.types", "entity stp_b\nentity int\n"}},
     "lib/x.types:2: class name 'int' is a C++ keyword"},
    {"class named concept",
     {{"lib/library", libraryOf({"concept"})}, {"lib/x.types", "entity concept\n"}},
     "lib/x.types:1: class name 'concept' is a keyword of C++20"},
    {"class named import",
     {{"lib/library", libraryOf({"import"})}, {"lib/x.types", "entity import\n"}},
     "lib/x.types:1: class name 'import' is a name that C++20 reads as a module directive"},
    {"attribute named like the other spelling of a keyword's accessor",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  requires INTEGER\n  Requires REAL\nentity stp_b\n"}},
     "lib/x.types:3: attribute 'Requires' of stp_a: its accessor 'Requires' is also the other spelling of the "
     "accessor of attribute 'requires'"},
    {"other spelling of a keyword's accessor taken",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  Co_await INTEGER\n  co_await REAL\nentity stp_b\n"}},
     "lib/x.types:3: attribute 'co_await' of stp_a: its accessor's other spelling 'Co_await' is also the accessor "
     "of attribute 'Co_await'"},
    {"attribute named constinit",
     {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\n  constinit INTEGER\nentity stp_b\n"}},
     "lib/x.types:2: attribute 'constinit' of stp_a: its accessor 'constinit' is a keyword of C++20 that g++ warns "
     "about as a name in every standard"},
    {"class named velk_schema",
     {{"lib/library", libraryOf({"velk_schema"})}, {"lib/x.types", "entity velk_schema\n"}},
     "lib/x.types:1: class name 'velk_schema' is the name of the header velk_schema.h"},
    {"class named like the library",
     {{"lib/library", libraryOf({"lib"})}, {"lib/x.types", "entity lib\n"}},
     "lib/x.types:1: class name 'lib' is the name of the library's header lib.h"},
    {"class named like the library's link function",
     {{"lib/library", libraryOf({"stp_library_lib"})}, {"lib/x.types", "entity stp_library_lib\n"}},
     "lib/x.types:1: 'stp_library_lib', the class stp_library_lib, is the function that code using the library refers to"},
    {"class named like the reference that keeps the library's link function",
     {{"lib/library", libraryOf({"stp_library_reference"})}, {"lib/x.types", "entity stp_library_reference\n"}},
     "lib/x.types:1: class name 'stp_library_reference' is a name of the generated code"},
    {"class named like a runtime class",
     {{"lib/library", libraryOf({"VelkUnion"})}, {"lib/x.types", "entity VelkUnion\n"}},
     "lib/x.types:1: class name 'VelkUnion' is a name of the runtime"},
    {"class named like a descriptor of the runtime",
     {{"lib/library", libraryOf({"VelkSTR"})}, {"lib/x.types", "entity VelkSTR\n"}},
     "lib/x.types:1: 'velktype_VelkSTR', the descriptor of VelkSTR, is a name of the runtime"},
    {"class named like a member of aggregate classes",
     {{"lib/library", libraryOf({"first", "SetOffirst"})}, {"lib/x.types", "entity first\naggregate SetOffirst SET first\n"}},
     "lib/x.types:1: class name 'first' is a member of the runtime's or the generated classes"},
    {"class named like a field",
     {{"lib/library", libraryOf({"stp_a", "x_"})}, {"lib/x.types", "entity stp_a\n  x x_\nentity x_\n"}},
     "lib/x.types:3: class name 'x_' is a name ending with '_', as fields do"},
    {"class named like another class's creator",
     {{"lib/library", libraryOf({"stp_a", "stp_a_create"})}, {"lib/x.types", "entity stp_a\nentity stp_a_create\n"}},
     "lib/x.types:2: 'stp_a_create', the class stp_a_create, is the creator of stp_a ("},
    {"class named like an earlier class's accessor check",
     {{"lib/library", libraryOf({"stp_a", "check_stp_a"})}, {"lib/x.types", "entity stp_a\nentity check_stp_a\n"}},
     "lib/x.types:2: 'check_stp_a', the class check_stp_a, is the accessor check of stp_a ("},
    {"complex entity whose accessor check an earlier select's name takes",
     {{"lib/library", libraryOf({"check_stp_a_and_b", "stp_a", "stp_b", "stp_a_and_b"},
                                "complex_order\n  stp_a_and_b\n")},
      {"lib/x.types", "select check_stp_a_and_b\n  _a stp_a\nentity stp_a\nentity stp_b\n"
                      "complex stp_a_and_b : stp_a, stp_b\n"}},
     "lib/x.types:5: 'check_stp_a_and_b', the accessor check of stp_a_and_b, is the class check_stp_a_and_b ("},
    {"enumerator named unset",
     {{"lib/library", libraryOf({"stp_k"})}, {"lib/x.types", "enum stp_k\n  set 0\n  unset 1\n"}},
     "lib/x.types:1: 'stp_k_unset', the unset enumerator of stp_k, is an enumerator of stp_k ("},

    // Costs past the limits.
    {"twenty levels of diamonds", diamonds(20), "the base list of stp_j8 has more than 1000 entries"},
    {"a chain of 1000 supertypes", chain(1000), "lib/x.types:102: stp_c101 has more than 100 levels of supertypes"},
    {"too many attributes of one class", wide(1001, 1),
     "lib/x.types:1: stp_w and its supertypes have more than 1000 attributes"},
    {"too many inherited attributes in all", wide(990, 101),
     "the entity classes of library lib up to stp_s99 pass the generator's limit of 100000"},
    {"a chain of moves", moveChain(101), "the chain of moves from 'stp_m0' is longer than 100"},

    // The command line.
    {"negative batches", kGood,
     "velkgen: --batches takes a whole number from 1 to 999, not '-1'\nusage: velkgen", "--batches -1"},
    {"no batches", kGood,
     "velkgen: --batches takes a whole number from 1 to 999, not '0'\nusage:", "--batches 0"},
    {"batches not a number", kGood,
     "velkgen: --batches takes a whole number from 1 to 999, not '8x'\nusage:", "--batches 8x"},
    {"batches without a number", kGood,
     "velkgen: --batches needs a number\nusage:", "--checks --batches"},
    {"outputs without a list", kGood,
     "velkgen: --outputs needs the file that lists the outputs\nusage:", "--outputs"},
    {"unreadable list of outputs", kGood,
     "cannot read nowhere/outputs", "--outputs nowhere/outputs"},
    {"unknown option", kGood,
     "velkgen: unknown argument '--check'\nusage:", "--check"},

    // Output directories that cannot be written.
    {"output path a file", {{"lib/library", kLibrary}, {"lib/x.types", kTypes}, {"out", "a file\n"}},
     "/out is a file"},
    {"output below a file", {{"lib/library", kLibrary}, {"lib/x.types", kTypes}, {"afile", "a file\n"}},
     "velkgen: cannot make the output directory ", "", "afile/out"},
    {"output's include a file", {{"lib/library", kLibrary}, {"lib/x.types", kTypes}, {"out/include", "a file\n"}},
     "/out/include is a file"},
    {"output header a directory",
     {{"lib/library", kLibrary}, {"lib/x.types", kTypes}, {"out/include/stp_b.h/", ""}},
     "/out/include/stp_b.h: it is a directory"},
};

struct Result {
    int status;          // exit code, or -1 when the generator did not exit
    std::string output;  // stdout and stderr
};

// Runs the generator on library "lib" below `root` and waits for it to end. A refusal is a normal
// result here, left for the caller to judge by status and output.
Result run(const fs::path& root, const fs::path& out, const std::string& options = "") {
    // The log stands beside the root and not in it. The tests compare snapshots of the root from
    // before and after the run, and a log inside would count as a file the generator had left. The
    // directory above the root has to exist, or the shell cannot open the log.
    fs::path log = root.parent_path() / (root.filename().string() + ".log");
    std::string command = std::string(VELKGEN) + " " + root.string() + " lib " + out.string() + " " +
                          options + " > " + log.string() + " 2>&1";
    int status = std::system(command.c_str());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // An end that was no normal exit becomes -1, so it cannot be taken for the status 1 that the
    // error cases expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// Writes a set of files below `root`, making the directories on the way. A file that exists
// already is replaced, which lets a test change its input between two runs.
void writeFiles(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, text] : files) {
        // A key ending in "/" asks for an empty directory, for cases where one stands in the place
        // of a file. back() needs a key that is not empty.
        if (rel.back() == '/') {
            fs::create_directories(root / rel);
            continue;
        }
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    }
}

// Every file and directory below dir, with the contents and times of files.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // The key is the path relative to `dir`, and two snapshots are compared as maps, so an added,
    // missing or altered entry makes them differ.
    std::map<std::string, std::string> entries;
    // The iterator does not follow links to directories by default. A linked directory appears as
    // one entry without its contents, and a test that uses such a link has to take a snapshot of
    // the target as well.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).generic_string();
        if (e.is_directory()) {
            // The slash keeps a directory apart from a file of the same name, so one replaced by
            // the other is noticed.
            entries[rel + "/"] = "";
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // With the time included, a file rewritten with the very same text still counts as
        // changed.
        entries[rel] = text.str() + "@" + std::to_string(e.last_write_time().time_since_epoch().count());
    }
    return entries;
}

// A previous output of the generator, with files of others beside and among its own.
void previousOutput(const fs::path& out) {
    // The input for the earlier output lies in a root of its own, so the root under test gains
    // nothing but the output directory.
    fs::path root = scratch("previous");
    fs::remove_all(root);
    writeFiles(root, {{"lib/library", kLibrary}, {"lib/x.types", kTypes}});
    // ASSERT_EQ ends this function and not the test that called it. The run uses --checks so that
    // the output has a "checks" directory too, which a later run without the option has to remove.
    ASSERT_EQ(run(root, out, "--checks").status, 0);
    // The files of others lie at the top of the output, in a directory of their own, and in
    // "include" among the generated headers, where removing a whole directory would take them
    // along.
    writeFiles(out, {{"keep.txt", "mine\n"}, {"mine/notes.md", "notes\n"}, {"include/notes.h", "// mine\n"}});
    fs::remove_all(root);
}

// Each run is judged three ways: the status is 1, the message appears, and the root looks as it
// did before. These are EXPECT checks, so a case that fails does not keep the remaining ones from
// running.
TEST(GeneratorErrors, NameTheCauseExitWithOneAndChangeNothing) {
    for (const Case& c : cases) {
        fs::path root = scratch("case_" + std::to_string(&c - cases));
        fs::path out = root / c.out;
        bool ownOutput = false;
        // rfind("out", 0) == 0 means that the path starts with "out". Such a case, or one with
        // "afile", puts something of its own where the output would go, and an earlier output
        // could not be generated there.
        for (const auto& [rel, text] : c.files) ownOutput |= rel.rfind("out", 0) == 0 || rel == "afile";
        // With no output directory, then (where the case sets none of its own)
        // over an earlier output holding files of others.
        for (bool previous : {false, true}) {
            if (previous && ownOutput) continue;
            // Both passes start from an empty root, so the second is not affected by what the
            // first left.
            fs::remove_all(root);
            fs::create_directories(root);
            writeFiles(root, c.files);
            // Has to come before the snapshot, because the earlier output is part of what the
            // refused run must leave alone.
            if (previous) previousOutput(out);
            // Covers the whole root, so a changed input file or a working directory left beside
            // the output would show as well as a change in the output.
            std::map<std::string, std::string> before = snapshot(root);
            Result r = run(root, out, c.options);
            std::string what = c.name + (previous ? " (over an earlier output)" : "");
            EXPECT_EQ(r.status, 1) << what << ":\n" << r.output;
            EXPECT_NE(r.output.find(c.message), std::string::npos)
                << what << ": expected \"" << c.message << "\" in:\n" << r.output;
            // The comparison includes file times, so an output that was removed and written again
            // with the same contents would fail here.
            EXPECT_EQ(snapshot(root), before) << what << ": files written, changed or removed";
        }
    }
    fs::remove_all(scratch(""));
}

// Every name the runtime's headers declare (classes, functions, descriptors,
// macros) is refused as a class name: the generated code could not declare it.
TEST(GeneratorErrors, RefuseClassesNamedLikeTheRuntime) {
    // A set, since many names occur in several headers and one run of the generator for each is
    // enough.
    std::set<std::string> names;
    // The pattern looks at plain text and not at declarations, so a name that a header mentions
    // only in a comment is tried as well.
    std::regex name("\\b(Velk[A-Za-z]+|velk_[a-z_]+|velktype_[A-Za-z]+|VELK_[A-Z_]+)\\b");
    for (const auto& e : fs::directory_iterator(fs::path(SCHEMA_ROOT) / "../runtime/include/velk")) {
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        // Needs a variable of its own: the regex iterators point into the string and would dangle
        // over a temporary.
        std::string header = text.str();
        for (std::sregex_iterator m(header.begin(), header.end(), name), end; m != end; ++m)
            names.insert(m->str());
    }
    // Guards the loop below, which would pass without trying anything if the directory held no
    // headers or the pattern matched nothing.
    ASSERT_GT(names.size(), 50u);
    fs::path root = scratch("runtime_names");
    for (const std::string& n : names) {
        fs::remove_all(root);
        writeFiles(root, {{"lib/library", libraryOf({n})}, {"lib/x.types", "entity " + n + "\n"}});
        Result r = run(root, root / "out");
        EXPECT_EQ(r.status, 1) << n << ":\n" << r.output;
        // This is the part that two messages share: the one for a name taken directly, as
        // VelkUnion, and the one for a class whose descriptor's name is taken, as VelkSTR with
        // velktype_VelkSTR.
        EXPECT_NE(r.output.find("is a name of the runtime"), std::string::npos) << n << ":\n" << r.output;
    }
    fs::remove_all(scratch(""));
}

// A failure while the files move into place (here: a directory of the output
// on another filesystem, where no file can be renamed to) puts back what had
// moved already.
TEST(GeneratorErrors, FailureWhileMovingIntoPlaceRestoresTheOutput) {
    // The second place is in /dev/shm, on Linux usually a filesystem in memory, and also carries
    // the process id.
    fs::path root = scratch("restore"), out = root / "out", elsewhere = "/dev/shm/velkgen_test_" + std::to_string(getpid());
    struct stat a, b;
    fs::create_directories(root);
    // rename() fails between filesystems, and st_dev tells whether there are two. The order of the
    // conditions matters: the device numbers are read after both calls to stat() have succeeded.
    // The root has to exist by now, hence the create_directories() before.
    if (stat(root.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second filesystem at /dev/shm";
    previousOutput(out);
    fs::remove_all(elsewhere);
    // The sources move to the other filesystem and a link takes their place. The output looks the
    // same through its paths, but a file renamed into "src" from beside the output now crosses
    // filesystems and fails.
    fs::copy(out / "src", elsewhere, fs::copy_options::recursive);
    fs::remove_all(out / "src");
    fs::create_directory_symlink(elsewhere, out / "src");
    // Two snapshots are needed because the one of `out` stops at the link and does not see the
    // sources behind it.
    std::map<std::string, std::string> before = snapshot(out), beforeElsewhere = snapshot(elsewhere);
    // The new data adds stp_c and gives stp_a an attribute, so the run has both a new header and a
    // changed one to put in place. Restoring the output then means removing the one and bringing
    // back the other.
    writeFiles(root, {{"lib/library", std::string(kLibrary) + "  stp_c  lib\n"},
                      {"lib/x.types", "entity stp_a\n  x INTEGER\nentity stp_b\nentity stp_c\n"}});
    Result r = run(root, out, "--checks");
    EXPECT_EQ(r.status, 1) << r.output;
    // Makes sure that the run got as far as moving files. A refusal for another reason would leave
    // the output unchanged too, and the checks below would prove nothing.
    EXPECT_NE(r.output.find("velkgen: cannot move into place "), std::string::npos) << r.output;
    EXPECT_EQ(snapshot(out), before);
    EXPECT_EQ(snapshot(elsewhere), beforeElsewhere);
    // "out.new" is a working directory beside the output, and a failed run may not leave it
    // behind.
    EXPECT_FALSE(fs::exists(root / "out.new"));
    // This copy lies outside the scratch directory, so the removal below does not reach it.
    fs::remove_all(elsewhere);
    fs::remove_all(scratch(""));
}

// Over an earlier output, a run removes the files that it wrote before and no
// longer writes, keeps the files of others and the times of unchanged files.
TEST(Generator, RemovesOnlyTheStaleFilesItWrote) {
    fs::path root = scratch("stale"), out = root / "out";
    fs::remove_all(root);
    previousOutput(out);
    // An hour back is far enough that a rewritten file could not show the same time, however
    // coarse the filesystem's clock.
    fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(out / "include/stp_a.h", old);
    // stp_b is gone and the run below has no --checks, so the files of stp_b and of the checks are
    // stale. stp_a is defined as before and its header keeps its text, which is why its time has
    // to stay.
    writeFiles(root, {{"lib/library", "library lib\nschema s\ntypes\n  stp_a lib\n"}, {"lib/x.types", "entity stp_a\n"}});
    Result r = run(root, out);
    ASSERT_EQ(r.status, 0) << r.output;
    // The last entry is the directory itself: once its generated files are gone, it has to go too.
    for (const char* gone : {"include/stp_b.h", "src/types/stp_b.cpp", "checks/accessor_checks.cpp", "checks"})
        EXPECT_FALSE(fs::exists(out / gone)) << gone;
    for (const char* kept : {"keep.txt", "mine/notes.md", "include/notes.h", "include/stp_a.h", "src/types/stp_a.cpp"})
        EXPECT_TRUE(fs::exists(out / kept)) << kept;
    // The old time survives when the generator leaves a file with unchanged contents in place
    // instead of replacing it.
    EXPECT_EQ(fs::last_write_time(out / "include/stp_a.h"), old);
    EXPECT_FALSE(fs::exists(root / "out.new"));
    // A list of another's making names nothing to remove.
    std::ofstream(out / "written.txt") << "keep.txt\ninclude/notes.h\n";
    // The list just written names two files of others. The run has to succeed and leave both, so a
    // name in that list is not reason enough to remove a file.
    ASSERT_EQ(run(root, out).status, 0);
    EXPECT_TRUE(fs::exists(out / "keep.txt"));
    EXPECT_TRUE(fs::exists(out / "include/notes.h"));
    fs::remove_all(scratch(""));
}

// The force_load() calls of a generated schema file, in order.
std::vector<std::string> forced(const fs::path& schemaFile) {
    // Reads the order back from the generated text instead of running it, so the test needs
    // neither a compiler nor the runtime.
    std::ifstream in(schemaFile);
    std::vector<std::string> out;
    // A call counts when it stands at the start of a line behind exactly four spaces, the layout
    // of the generated code. "    velktype_stp_a->force_load();" gives "stp_a".
    std::string line, prefix = "    velktype_";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find("->force_load();") != std::string::npos)
            out.push_back(line.substr(prefix.size(), line.find("->") - prefix.size()));
    return out;
}

TEST(Generator, ForceLoadOrderFollowsTheLibrarysSettings) {
    // The set has one of each kind that the settings treat differently: entities, a select, an
    // aggregate and a complex entity. stp_Z is capitalised because its place among the others
    // depends on whether case counts.
    const char* types =
        "entity stp_b\nentity stp_Z\nentity stp_c\nentity stp_d\n"
        "select stp_s\n  _b stp_b\n"
        "aggregate SetOfstp_c SET stp_c\n"
        "complex stp_b_and_c : stp_b, stp_c\n";
    // In byte order 'Z' comes before 'b', so stp_Z is listed first. The complex entity has to
    // appear in complex_order as well, or the generator refuses the library.
    const char* list = "types\n  stp_Z lib\n  stp_b lib\n  stp_c lib\n  stp_d lib\n  stp_s lib\n"
                       "  SetOfstp_c lib\n  stp_b_and_c lib\ncomplex_order\n  stp_b_and_c\n";
    struct Setting {
        // Goes between the schema line and the list of types. Empty means the default order.
        const char* head;
        std::vector<std::string> expected;
    };
    // By default the select comes first, then the entities in byte order with the aggregate right
    // after its element's class, and the complex entity last. With nocase, stp_Z moves behind
    // stp_d. With entities first, the select moves behind them but stays before the complex
    // entity. The move puts stp_c after stp_s, and SetOfstp_c goes along with its class.
    const Setting settings[] = {
        {"", {"stp_s", "stp_Z", "stp_b", "stp_c", "SetOfstp_c", "stp_d", "stp_b_and_c"}},
        {"name_order nocase\n", {"stp_s", "stp_b", "stp_c", "SetOfstp_c", "stp_d", "stp_Z", "stp_b_and_c"}},
        {"force_load_first entities\n", {"stp_Z", "stp_b", "stp_c", "SetOfstp_c", "stp_d", "stp_s", "stp_b_and_c"}},
        {"force_load_moves\n  stp_c after stp_s\n",
         {"stp_s", "stp_c", "SetOfstp_c", "stp_Z", "stp_b", "stp_d", "stp_b_and_c"}},
    };
    fs::path root = scratch("order");
    for (const Setting& setting : settings) {
        fs::remove_all(root);
        fs::create_directories(root / "lib");
        // The temporary stream is destroyed at the end of the statement, which closes the file, so
        // the generator finds it complete.
        std::ofstream(root / "lib/x.types") << types;
        std::ofstream(root / "lib/library") << "library lib\nschema s\n" << setting.head << list;
        Result r = run(root, root / "out");
        ASSERT_EQ(r.status, 0) << r.output;
        // The whole sequence is compared, so a type that is missing or forced twice fails as well
        // as one out of place.
        EXPECT_EQ(forced(root / "out/src/schema.cpp"), setting.expected) << setting.head;
    }
    fs::remove_all(scratch(""));
}

// Attributes named like the keywords of C++20, of every kind of value: the
// headers compile warning-free in every standard, with the options of g++
// and clang++ (each where installed) that make some of them keywords before
// C++20 and the one that makes char8_t none in it; the other spellings name
// the functions the library defines.
TEST(Generator, MembersNamedLikeLaterKeywords) {
    // stp_k has the keyword-like names, each with another type of value where possible. stp_l
    // derives from it, so the names are also tried as inherited members.
    const char* types =
        "enum stp_e\n  a 0\n  b 1\n"
        "entity stp_o\n"
        "entity stp_k\n"
        "  concept STRING\n  requires REAL\n  co_await INTEGER\n  co_return BOOLEAN\n  co_yield LOGICAL\n"
        "  char8_t stp_e\n  consteval stp_k\n  import stp_o\n  module BINARY\n"
        "entity stp_l : stp_k\n  x INTEGER\n";
    fs::path root = scratch("keywords");
    fs::remove_all(root);
    writeFiles(root, {{"lib/library", libraryOf({"stp_e", "stp_o", "stp_k", "stp_l"})}, {"lib/x.types", types}});
    Result r = run(root, root / "out");
    ASSERT_EQ(r.status, 0) << r.output;
    // The header of the derived class is enough: it needs the complete base class, and so brings
    // the declarations of stp_k with it.
    std::ofstream(root / "headers.cpp") << "#include \"stp_l.h\"\n";
    // With -Werror a warning fails the command, so the exit status alone tells whether the headers
    // compile warning-free.
    std::string flags = " -Wall -Wextra -pedantic -Werror -I" + std::string(SCHEMA_ROOT) + "/../runtime/include -I" +
                        (root / "out/include").string() + " -I" + (root / "out/src").string() + " ";
    std::string compile = std::string(CXX) + flags;
    std::vector<std::pair<std::string, std::string>> standards;  // compiler, standard and options
    // The plain standards are tried with the project's own compiler. The options added below may
    // bring in the other one.
    for (const char* s : {"-std=c++11", "-std=c++14", "-std=c++17", "-std=c++20"}) standards.push_back({CXX, s});
    // Each compiler's options, with that compiler: the project's where it
    // is that one, otherwise the one on the PATH, so that the options of
    // both are tried whichever builds the project. An option that the one on
    // the PATH no longer takes is left out.
    struct Options {
        // Compared with CXX_ID to see whether the project is built with this compiler.
        const char* id;
        const char* cxx;
        std::vector<const char*> standards;
    };
    const Options options[] = {
        {"GNU", "g++",
         {"-std=c++17 -fconcepts", "-std=c++17 -fcoroutines", "-std=c++17 -fchar8_t", "-std=c++20 -fno-char8_t"}},
        {"Clang", "clang++", {"-std=c++17 -fcoroutines-ts", "-std=c++17 -fchar8_t", "-std=c++20 -fno-char8_t"}},
    };
    for (const Options& o : options) {
        bool own = std::string(CXX_ID) == o.id;
        std::string cxx = own ? std::string(CXX) : onPath(o.cxx);
        // A compiler that is not installed is reported in the output and does not fail the test.
        if (cxx.empty()) {
            std::cout << "(" << o.cxx << " is not on the PATH: its options are not tried)\n";
            continue;
        }
        // The two compilers are treated differently. An option goes to the project's own compiler
        // without a trial, so the test fails if that compiler refuses it. For the other one it is
        // tried on an empty input first, with -Werror so that a mere warning about the option
        // counts as a refusal too, and is then left out.
        for (const char* s : o.standards)
            if (own || std::system((cxx + " " + s + " -Werror -fsyntax-only -x c++ /dev/null 2>/dev/null").c_str()) == 0)
                standards.push_back({cxx, s});
    }
    // -fsyntax-only checks the headers without writing an object file for each combination.
    for (const auto& [cxx, standard] : standards)
        EXPECT_EQ(std::system((cxx + flags + standard + " -fsyntax-only " + (root / "headers.cpp").string()).c_str()), 0)
            << cxx << " " << standard;
    // The definitions and calls through the other spellings in one object:
    // a call whose symbol names no function of the classes stays undefined.
    std::ofstream(root / "calls.cpp")
        << "#include \"types/stp_k.cpp\"\n#include \"stp_l.h\"\n"
           "void calls(stp_l* l) {\n"
           "    l->Concept(l->Concept());\n    l->Requires(l->Requires());\n"
           "    l->Co_await(l->Co_await());\n    l->Co_return(l->Co_return());\n"
           "    l->Co_yield(l->Co_yield());\n    l->Char8_t(l->Char8_t());\n"
           "    l->Consteval(l->Consteval());\n"
           "    l->import(l->import());\n    l->module(l->module());\n"
           "}\n";
    // The object and the list of its symbols lie in the root and go with it.
    fs::path object = root / "calls.o", undefined = root / "undefined.txt";
    // Compiled but not linked, so a call to a function without a definition is no error here and
    // stays in the object as an undefined symbol.
    ASSERT_EQ(std::system((compile + "-std=c++17 -fPIC -Wno-invalid-offsetof -DVELKGEN_BUILDING_LIBRARY -c " + (root / "calls.cpp").string() +
                           " -o " + object.string()).c_str()), 0);
    // With -u, nm lists just the undefined symbols. Those of the runtime are among them and are
    // expected.
    ASSERT_EQ(std::system(("nm -u " + object.string() + " > " + undefined.string()).c_str()), 0);
    std::ifstream in(undefined);
    std::string line, stray;
    // "_ZN5stp_k" begins the mangled names of the members of stp_k, the 5 being the length of the
    // class name. The calls go through a stp_l pointer, but inherited functions are named after
    // the class that declares them. calls.cpp includes the source that defines them, so one still
    // undefined has a spelling that leads to no definition.
    while (std::getline(in, line))
        if (line.find("_ZN5stp_k") != std::string::npos)
            stray += line + "\n";
    // The stray symbols are gathered in one string, so a failure prints them together.
    EXPECT_EQ(stray, "");
    fs::remove_all(scratch(""));
}

// The other spelling of an attribute named like a keyword names functions
// that the library defines, for a value of every kind: a program that calls
// each one's getter and setter by it (at C++20, where only it names them)
// links with the library built from the generated sources.
TEST(Generator, OtherSpellingsOfEveryKindOfValueLink) {
    // Class, attribute, value type.
    const char* const attributes[][3] = {
        {"stp_k", "concept", "STRING"},  {"stp_k", "requires", "BINARY"},  {"stp_k", "co_await", "REAL"},
        {"stp_k", "co_return", "INTEGER"}, {"stp_k", "co_yield", "BOOLEAN"}, {"stp_k", "char8_t", "LOGICAL"},
        {"stp_k", "consteval", "stp_e"}, {"stp_m", "concept", "stp_o"},    {"stp_m", "requires", "stp_m"},
        {"stp_m", "co_await", "stp_s"},  {"stp_m", "co_return", "SetOfstp_o"}, {"stp_m", "co_yield", "ListOfDouble"},
    };
    // The types that the attributes refer to: an enumeration, an entity, a select and an
    // aggregate, beside the primitive ones named in the table.
    std::string types = "enum stp_e\n  a 0\n  b 1\nentity stp_o\nselect stp_s\n  _o stp_o\n"
                        "aggregate SetOfstp_o SET stp_o\n";
    // cls starts empty and differs from the first row's class, so the loop opens with an entity
    // line.
    std::string calls = "#include \"lib.h\"\n", cls;
    for (const auto& [c, name, type] : attributes) {
        // A new entity begins when the class differs from that of the row before. The rows of one
        // class have to stay together in the table, or the class would be defined twice.
        if (cls != c) types += "entity " + (cls = c) + "\n";
        types += "  " + std::string(name) + " " + type + "\n";
        // The other spelling has its first letter in upper case: "co_await" becomes "Co_await".
        std::string other = std::string(1, static_cast<char>(std::toupper(name[0]))) + (name + 1);
        // The first row gives "void stp_k_concept(stp_k* o) { o->Concept(o->Concept()); }". The
        // inner call is the getter and the outer one the setter, so one line needs both symbols.
        // Class and attribute together keep the function names distinct.
        calls += "void " + cls + "_" + name + "(" + cls + "* o) { o->" + other + "(o->" + other + "()); }\n";
    }
    // main() calls none of these functions. Linking is the whole test, and their objects are not
    // needed at run time.
    calls += "int main() {}\n";
    fs::path root = scratch("other_spellings");
    fs::remove_all(root);
    writeFiles(root, {{"lib/library", libraryOf({"stp_e", "stp_o", "stp_s", "SetOfstp_o", "stp_k", "stp_m"})},
                      {"lib/x.types", types},
                      {"calls.cpp", calls}});
    // One batch puts the sources of the types into batch_000.cpp, so the build below can name its
    // files without knowing how the types would be spread.
    Result r = run(root, root / "out", "--batches 1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string include = " -I" + std::string(SCHEMA_ROOT) + "/../runtime/include -I" + (root / "out/include").string();
    std::string src = (root / "out/src").string(), library = (root / "lib.so").string();
    // Kept in the root and read below, so a failure can show what the tools printed.
    fs::path log = root / "link.log";
    // The library as its build makes it (only what the headers export is
    // seen outside it), then the program.
    std::string build = std::string(CXX) +
                        " -std=c++17 -shared -fPIC -fvisibility=hidden -fvisibility-inlines-hidden "
                        "-DVELKGEN_BUILDING_LIBRARY -Wno-invalid-offsetof" + include + " -I" + src + " " + src +
                        "/batch_000.cpp " + src + "/schema.cpp -o " + library + " " + RUNTIME + " && " + CXX +
                        " -std=c++20" + include + " " + (root / "calls.cpp").string() + " -o " +
                        (root / "calls").string() + " " + library + " " + RUNTIME;
    // The two commands are joined by &&, so the program is not tried when the library does not
    // build, and a failure of either makes the status nonzero.
    int status = std::system((build + " > " + log.string() + " 2>&1").c_str());
    std::ifstream in(log);
    std::stringstream output;
    output << in.rdbuf();
    EXPECT_EQ(status, 0) << output.str();
    fs::remove_all(scratch(""));
}

TEST(Generator, SameInputGivesTheSameOutput) {
    // Two separate directories, both cleared first: over an earlier output the second run could
    // keep files, and the comparison would say less.
    fs::path a = scratch("same_a"), b = scratch("same_b");
    fs::remove_all(a);
    fs::remove_all(b);
    // Called without run(), which would put its log beside the given root, here the directory of
    // the real schema data.
    std::string base = std::string(VELKGEN) + " " + SCHEMA_ROOT + " ap201 ";
    ASSERT_EQ(std::system((base + a.string()).c_str()), 0);
    ASSERT_EQ(std::system((base + b.string()).c_str()), 0);
    // diff -r exits with 1 both when a file differs and when one exists on one side only.
    ASSERT_EQ(std::system(("diff -r " + a.string() + " " + b.string() + " > /dev/null").c_str()), 0);
    // Two empty outputs would be equal as well, so one file that ap201 has to have is looked for.
    EXPECT_TRUE(fs::exists(a / "src/types/stp_address.cpp"));
    fs::remove_all(scratch(""));
}

// With --outputs the generator writes only when the files it writes are the
// listed ones, so the build's list of outputs cannot go stale unnoticed.
TEST(Generator, WritesOnlyTheListedOutputs) {
    fs::path root = scratch("outputs");
    fs::remove_all(root);
    writeFiles(root, {{"lib/library", kLibrary}, {"lib/x.types", "entity stp_a\nentity stp_b\n  a stp_a\n"}});
    // A run without --outputs comes first. It shows which files the generator writes for this data
    // and serves as the reference for the accepted run.
    ASSERT_EQ(run(root, root / "all").status, 0);
    // One path per line, relative to the output and with forward slashes. Directories are left
    // out.
    std::string listed;
    for (const auto& e : fs::recursive_directory_iterator(root / "all"))
        if (e.is_regular_file()) listed += fs::relative(e.path(), root / "all").generic_string() + "\n";
    // The erase() below relies on this entry. Without it, find() would return npos and erase()
    // would throw.
    ASSERT_NE(listed.find("src/types/stp_b.cpp\n"), std::string::npos) << listed;
    std::string without = listed;
    // sizeof counts the terminating null of the literal, hence the -1. The newline belongs to the
    // removed part, so no empty line stays in the list.
    without.erase(without.find("src/types/stp_b.cpp\n"), sizeof "src/types/stp_b.cpp\n" - 1);
    // A list to pass with --outputs and what has to come of it.
    struct Expect {
        std::string list;
        std::string message;  // empty: written
    };
    // Each path ends with a newline, so the newlines number the files.
    std::string count = std::to_string(std::count(listed.begin(), listed.end(), '\n'));
    // The lists show that names are compared and not just counted. One name too few and one too
    // many are the simple cases. A list with one name exchanged has the right number of entries
    // and is still refused, and so is one where a repeated name makes up for a missing one.
    const Expect expects[] = {
        {listed, ""},
        {without, "1 not expected (first src/types/stp_b.cpp)"},
        {listed + "src/types/stp_c.cpp\n", "1 not written (first src/types/stp_c.cpp)"},
        // As many names as the generator writes, one of them another.
        {without + "src/types/stp_c.cpp\n",
         "the build expects " + count + " generated files, the generator writes " + count +
             "; 1 not expected (first src/types/stp_b.cpp); 1 not written (first src/types/stp_c.cpp)"},
        // As many lines, one name twice in place of another.
        {without + "include/stp_a.h\n", "; 1 not expected (first src/types/stp_b.cpp)"},
    };
    for (const Expect& e : expects) {
        // The output has to be absent before each run, so that finding none afterwards speaks
        // about this run.
        fs::remove_all(root / "out");
        std::ofstream(root / "outputs") << e.list;
        Result r = run(root, root / "out", "--outputs " + (root / "outputs").string());
        if (e.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.output;
            // An accepted list must not alter what is written: the output equals that of the run
            // without the option.
            EXPECT_EQ(std::system(("diff -r " + (root / "all").string() + " " + (root / "out").string()).c_str()), 0);
        } else {
            EXPECT_EQ(r.status, 1) << e.message;
            EXPECT_NE(r.output.find(e.message), std::string::npos) << r.output;
            // The refusal has to come before the output directory is made.
            EXPECT_FALSE(fs::exists(root / "out")) << e.message;
        }
    }
    fs::remove_all(scratch(""));
}

}  // namespace
