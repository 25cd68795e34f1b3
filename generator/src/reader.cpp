// Reads the schema data files.
#include "schema.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace velkgen {

namespace {

// Turns the '.types' files of a schema directory, and the 'library' file of a library, into the
// structures that the rest of the generator works on. Both kinds of file go through readLines
// first, so the two parsers see only words, line numbers and indentation: an unindented line opens
// a definition or a section, and an indented one adds to what was opened above it. Malformed input
// stops the reading with a SchemaError that names the file and, where there is one, the line.
// Whether a supertype, value type or element named here is defined anywhere is not looked at.
struct Line {
    int number;
    bool indented;
    std::vector<std::string> words;
};

// Splits a file into lines of words; `#` starts a comment, commas and
// colons stand as words of their own.
std::vector<Line> readLines(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    // With an error code, status does not throw: a path that cannot be examined counts as not
    // existing and gets the first message below.
    fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) throw SchemaError(path, "no such file");
    if (fs::is_directory(status)) throw SchemaError(path, "is a directory, not a file");
    if (!fs::is_regular_file(status)) throw SchemaError(path, "is not a regular file");
    std::ifstream in(path);
    if (!in) throw SchemaError(path, std::string("cannot read the file: ") + std::strerror(errno));
    std::vector<Line> lines;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        // Counted before blank and comment lines are dropped, so that messages give the line as an
        // editor shows it.
        ++number;
        std::string::size_type hash = text.find('#');
        if (hash != std::string::npos) text.erase(hash);
        // Only the first character decides, a space or a tab; the depth of the indentation has no
        // meaning.
        Line line{number, !text.empty() && (text[0] == ' ' || text[0] == '\t'), {}};
        std::string word;
        auto flush = [&] {
            if (!word.empty()) line.words.push_back(word);
            word.clear();
        };
        for (char c : text) {
            // The cast matters: isspace is undefined for negative values, which bytes above 127
            // have where char is signed. A carriage return counts as space, so files with CRLF
            // line ends read the same.
            if (std::isspace(static_cast<unsigned char>(c))) {
                flush();
            } else if (c == ',' || c == ':') {
                // Ends the word before the mark, so spaces around it are optional: "entity a: b,c"
                // gives the words entity, a, ":", b, "," and c.
                flush();
                line.words.push_back(std::string(1, c));
            } else {
                word += c;
            }
        }
        flush();
        // Lines without words are left out, so the parsers may use words[0] without a check.
        if (!line.words.empty()) lines.push_back(line);
    }
    // getline ends the loop both at the end of the file and on a read error; only bad() tells them
    // apart. Without this, a file cut short by an error would pass for a complete one.
    if (in.bad()) throw SchemaError(path, number + 1, "cannot read the file further");
    return lines;
}

// Letters, digits and '_', not starting with a digit: "_2d" passes, "2d" and the empty string do
// not. Keywords pass too; checkNames refuses those for the names it checks.
bool isIdentifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// Returns word i after checking that it exists, is an identifier and is not too long. Callers may
// therefore pass an index past the end of the line and get a "missing" message; 'what' is the
// wording for it.
std::string expectName(const Line& l, size_t i, const std::string& path, const char* what) {
    if (i >= l.words.size()) throw SchemaError(path, l.number, std::string("missing ") + what);
    if (!isIdentifier(l.words[i]))
        throw SchemaError(path, l.number, std::string("not a name for ") + what + ": '" +
                                              l.words[i] + "'");
    if (l.words[i].size() > kMaxNameLength)
        throw SchemaError(path, l.number, std::string("the ") + what + " name has " +
                                              std::to_string(l.words[i].size()) +
                                              " bytes; a name has at most " +
                                              std::to_string(kMaxNameLength));
    return l.words[i];
}

// "a, b, c" from word i to the end of the line.
std::vector<std::string> nameList(const Line& l, size_t i, const std::string& path,
                                  const char* what) {
    // Stays empty when the line has no word i, which is not an error here: the caller decides
    // whether an empty list is allowed.
    std::vector<std::string> names;
    while (i < l.words.size()) {
        names.push_back(expectName(l, i, path, what));
        ++i;
        if (i < l.words.size()) {
            if (l.words[i] != ",")
                throw SchemaError(path, l.number, "expected ',' between " + std::string(what) +
                                                      "s, found '" + l.words[i] + "'");
            ++i;
            // A comma must be followed by another name. Without this check the loop would end here
            // and "a, b," would be taken as "a, b".
            if (i == l.words.size())
                throw SchemaError(path, l.number, std::string("missing ") + what + " after ','");
        }
    }
    return names;
}

void readTypesFile(const std::string& path, const std::string& directory, Directory& out) {
    // Points into a definition that 'out' owns. It starts as null for each file, so a file cannot
    // go on adding members to the last definition of the file before it.
    Definition* current = nullptr;
    std::map<std::string, int> memberLines;  // of the current definition
    for (const Line& l : readLines(path)) {
        if (l.indented) {
            if (!current) throw SchemaError(path, l.number, "member line outside a definition");
            if (current->family == Family::Complex || current->family == Family::Aggregate)
                throw SchemaError(path, l.number, "a " +
                                                      std::string(current->family ==
                                                                          Family::Complex
                                                                      ? "complex entity"
                                                                      : "aggregate") +
                                                      " has no members");
            if (l.words.size() != 2)
                throw SchemaError(path, l.number, "a member is '<name> <type or value>'");
            Member m;
            m.line = l.number;
            m.name = expectName(l, 0, path, "member");
            if (current->family == Family::Enumeration) {
                const std::string& v = l.words[1];
                // from_chars would accept a minus sign and stop quietly at the first character
                // that is no digit, so "-1" and "3x" have to be refused before it.
                if (v.empty() || !std::all_of(v.begin(), v.end(), ::isdigit))
                    throw SchemaError(path, l.number, "an enumerator's value is a number: '" +
                                                          v + "'");
                // With digits only, the one failure left is a value too large for int, such as
                // 2147483648.
                if (std::from_chars(v.data(), v.data() + v.size(), m.value).ec != std::errc())
                    throw SchemaError(path, l.number,
                                      "an enumerator's value is at most " +
                                          std::to_string(std::numeric_limits<int>::max()) + ": '" + v + "'");
            } else {
                m.type = expectName(l, 1, path, "value type");
            }
            // Reading the first character is fine, as expectName lets no empty name through.
            if (current->family == Family::Select && m.name[0] != '_')
                throw SchemaError(path, l.number,
                                  "a select alternative's registered name starts with '_': '" +
                                      m.name + "'");
            // emplace leaves an existing entry alone, so after a failure first.first is the
            // earlier declaration, whose line the message gives.
            auto first = memberLines.emplace(m.name, m.line);
            if (!first.second)
                throw SchemaError(path, l.number, "'" + m.name + "' is declared twice in " +
                                                      current->cls + " (first on line " +
                                                      std::to_string(first.first->second) + ")");
            current->members.push_back(m);
            continue;
        }
        // Filled in and checked completely before it goes into 'out', so a refused line leaves no
        // half-read definition there.
        auto def = std::make_unique<Definition>();
        def->directory = directory;
        def->file = path;
        def->line = l.number;
        const std::string& keyword = l.words[0];
        if (keyword == "entity" || keyword == "complex") {
            def->family = keyword == "entity" ? Family::Entity : Family::Complex;
            def->cls = expectName(l, 1, path, "class");
            if (l.words.size() > 2) {
                if (l.words[2] != ":")
                    throw SchemaError(path, l.number, "expected ':' before the supertypes");
                // The names start at word 3, after the keyword, the class and the colon: "entity a
                // : b, c" gives b and c.
                def->supertypes = nameList(l, 3, path, "supertype");
                if (def->supertypes.empty())
                    throw SchemaError(path, l.number, "missing supertype after ':'");
            }
            // This also catches a complex entity without any ':', whose list of supertypes is
            // still empty.
            if (def->family == Family::Complex && def->supertypes.size() < 2)
                throw SchemaError(path, l.number, "a complex entity has two or more constituents");
            std::set<std::string> given;
            for (const std::string& s : def->supertypes)
                if (!given.insert(s).second)
                    throw SchemaError(path, l.number, "supertype '" + s + "' given twice");
        } else if (keyword == "select" || keyword == "enum") {
            def->family = keyword == "select" ? Family::Select : Family::Enumeration;
            def->cls = expectName(l, 1, path, "class");
            if (l.words.size() != 2)
                throw SchemaError(path, l.number, "unexpected words after '" + def->cls + "'");
        } else if (keyword == "aggregate") {
            def->family = Family::Aggregate;
            if (l.words.size() != 4)
                throw SchemaError(path, l.number, "an aggregate is 'aggregate <class> <kind> <element>'");
            def->cls = expectName(l, 1, path, "class");
            def->kind = l.words[2];
            if (def->kind != "SET" && def->kind != "LIST" && def->kind != "ARRAY" &&
                def->kind != "BAG")
                throw SchemaError(path, l.number, "unknown aggregate kind '" + def->kind +
                                                      "' (SET, LIST, ARRAY or BAG)");
            def->element = expectName(l, 3, path, "element");
        } else {
            throw SchemaError(path, l.number, "unknown definition '" + keyword +
                                                  "' (entity, complex, select, enum, aggregate)");
        }
        // 'out' collects the definitions of all the files read into it, so this finds a class
        // repeated in another file as well as in this one.
        auto found = out.definitions.find(def->cls);
        if (found != out.definitions.end())
            throw SchemaError(path, l.number, "'" + def->cls + "' is defined twice (first at " +
                                                  found->second->file + ":" +
                                                  std::to_string(found->second->line) + ")");
        // Taken before the move below empties def. The object itself stays where it is, and its
        // entry is never replaced, since a second definition is refused above; the pointer thus
        // holds for the member lines that follow.
        current = def.get();
        memberLines.clear();
        out.definitions[def->cls] = std::move(def);
    }
    // These checks wait for the end of the file because the members come after the line that opens
    // their definition. 'out' may hold definitions from other files, which are passed over.
    for (auto& [name, def] : out.definitions) {
        if (def->file != path) continue;
        if (def->family == Family::Select && def->members.empty())
            throw SchemaError(def->file, def->line, "select " + name + " has no alternative");
        if (def->family == Family::Enumeration) {
            if (def->members.empty())
                throw SchemaError(def->file, def->line, "enumeration " + name + " has no enumerator");
            // Each value must equal its position: with the values 0, 1, 3 the third enumerator, at
            // i = 2, is refused with "expected 2". Later code may so take the position for the
            // value.
            for (size_t i = 0; i < def->members.size(); ++i)
                if (def->members[i].value != static_cast<int>(i))
                    throw SchemaError(def->file, def->members[i].line,
                                      "enumerators are listed in the order of their values, "
                                      "from 0 without gaps: expected " +
                                          std::to_string(i));
        }
    }
}

}  // namespace

// Adds the directory's definitions to those already in 'out'; only the name is replaced.
void readDirectory(const std::string& root, const std::string& name, Directory& out) {
    namespace fs = std::filesystem;
    out.name = name;
    fs::path dir = fs::path(root) / name;
    if (!fs::is_directory(dir)) throw SchemaError(dir.string(), "no such schema directory");
    std::vector<std::string> files;
    std::error_code error;
    // increment reports a failure through 'error' where ++ would throw. The loop then ends as if
    // the listing were complete, so the check after it is needed to refuse a partial list.
    for (fs::directory_iterator e(dir, error), end; !error && e != end; e.increment(error))
        if (e->path().extension() == ".types") files.push_back(e->path().string());
    if (error) throw SchemaError(dir.string(), "cannot list the directory: " + error.message());
    // A directory is listed in no particular order. Sorting makes the reading order, and with it
    // which of two equal definitions is reported as the first, the same on every run.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) readTypesFile(f, name, out);
}

LibraryFile readLibraryFile(const std::string& root, const std::string& name) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(root) / name;
    if (!fs::is_directory(root)) throw SchemaError(root, "no such schema root directory");
    if (!fs::is_directory(dir)) throw SchemaError(dir.string(), "no such library directory");
    const std::string path = (dir / "library").string();
    LibraryFile lib;
    lib.file = path;
    // The section that indented lines belong to. Head is the state outside the three sections,
    // where an indented line is refused.
    enum { Head, Types, Complex, Moves } section = Head;
    for (const Line& l : readLines(path)) {
        const std::string& w = l.words[0];
        if (!l.indented) {
            if (w == "types" || w == "complex_order" || w == "force_load_moves") {
                if (l.words.size() != 1)
                    throw SchemaError(path, l.number, "unexpected words after '" + w + "'");
                section = w == "types" ? Types : w == "complex_order" ? Complex : Moves;
                continue;
            }
            if (l.words.size() != 2)
                throw SchemaError(path, l.number, "expected '<setting> <value>'");
            if (w == "library") {
                lib.name = expectName(l, 1, path, "library");
                // The directory's name is the library's: its own types are
                // those whose origin is this directory.
                if (lib.name != name)
                    throw SchemaError(path, l.number, "library '" + lib.name +
                                                          "' is in the directory '" + name +
                                                          "'; a library is named after its directory");
            } else if (w == "schema")
                lib.schema = expectName(l, 1, path, "schema");
            else if (w == "naming") {
                lib.naming = l.words[1];
                if (lib.naming != "stp" && lib.naming != "ifc")
                    throw SchemaError(path, l.number, "naming is 'stp' or 'ifc'");
            } else if (w == "force_load_first") {
                lib.forceLoadFirst = l.words[1];
                if (lib.forceLoadFirst != "selects" && lib.forceLoadFirst != "entities")
                    throw SchemaError(path, l.number, "force_load_first is 'selects' or 'entities'");
            } else if (w == "name_order") {
                lib.nameOrder = l.words[1];
                if (lib.nameOrder != "bytes" && lib.nameOrder != "nocase")
                    throw SchemaError(path, l.number, "name_order is 'bytes' or 'nocase'");
            } else
                throw SchemaError(path, l.number, "unknown setting '" + w + "'");
            // A setting closes the section before it, so type lines cannot go on after one without
            // a new 'types' line.
            section = Head;
            continue;
        }
        if (section == Types) {
            if (l.words.size() != 2)
                throw SchemaError(path, l.number, "a type line is '<class> <directory>'");
            // The braces evaluate their parts from left to right, so a bad class name is reported
            // before a bad directory. The order of the lines is kept.
            lib.types.push_back({expectName(l, 0, path, "class"),
                                 expectName(l, 1, path, "directory"), l.number});
        } else if (section == Moves) {
            if (l.words.size() != 3 || l.words[1] != "after")
                throw SchemaError(path, l.number, "a force_load_moves line is '<class> after <class>'");
            lib.forceLoadMoves.push_back({expectName(l, 0, path, "class"), expectName(l, 2, path, "class"),
                                          l.number});
        } else if (section == Complex) {
            // "<class>", or "<class> again" where the entry point forces a type a second time.
            if (l.words.size() > 2 || (l.words.size() == 2 && l.words[1] != "again"))
                throw SchemaError(path, l.number, "a complex_order line is '<class>' or '<class> again'");
            lib.complexOrder.push_back({expectName(l, 0, path, "class"), l.words.size() == 2 ? "again" : "",
                                        l.number});
        } else {
            throw SchemaError(path, l.number,
                              "indented line outside 'types', 'complex_order' or 'force_load_moves'");
        }
    }
    // Settings may come in any order, so whether one is missing is known only at the end. A schema
    // line is required with the naming 'stp' only; with 'ifc' the schema may stay empty.
    if (lib.name.empty()) throw SchemaError(path, "no line 'library <name>'");
    if (lib.schema.empty() && lib.naming == "stp")
        throw SchemaError(path, "no line 'schema <name>'");
    return lib;
}

}  // namespace velkgen
