// Writes a library's generated sources: to a fresh directory first, then
// into place, so that a failure leaves the previous output untouched.
#include "output.h"

#include "emit.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace velkgen {

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string batchName(unsigned i) {
    char name[32];
    std::snprintf(name, sizeof name, "batch_%03u.cpp", i);
    return name;
}

}  // namespace

std::map<std::string, std::string> generate(const Library& lib, unsigned batches, bool checks) {
    std::map<std::string, std::string> files;  // relative path -> text
    files["include/velk_schema.h"] = emitCommonHeader(lib);
    files["src/schema_internal.h"] =
        "// Generated; do not edit. Internal to the library.\n"
        "#ifndef VELKGEN_SCHEMA_INTERNAL_H\n"
        "#define VELKGEN_SCHEMA_INTERNAL_H\n\n"
        "#include \"velk_schema.h\"\n\n"
        "VelkObject* stp_identity_cast(void* object);\n\n"
        "#endif\n";
    std::vector<SourceFile> sources = sourceFiles(lib);
    std::vector<std::string> names;
    for (const SourceFile& f : sources) {
        std::set<std::string> includes;
        std::string body;
        for (const Definition* d : f.types) {
            Emitted e = emitType(lib, *d);
            files["include/" + d->cls + ".h"] = e.header;
            includes.insert(e.includes.begin(), e.includes.end());
            body += e.source;
        }
        std::string text = "// Generated from the schema data; do not edit.\n\n"
                           "#include <new>\n\n"
                           "#include \"schema_internal.h\"\n";
        for (const std::string& i : includes) text += "#include \"" + i + ".h\"\n";
        text += "\n" + body;
        files["src/types/" + f.name + ".cpp"] = text;
        names.push_back(f.name);
    }
    // Batches of consecutive files: compiled together, linked in order, so
    // that initialisation keeps the order of the file names.
    if (batches == 0) batches = 1;
    size_t per = (names.size() + batches - 1) / batches;
    for (unsigned b = 0; b < batches; ++b) {
        std::string text = "// Generated; do not edit. Source files in the order of their names.\n";
        for (size_t i = b * per; i < names.size() && i < (b + 1) * per; ++i)
            text += "#include \"types/" + names[i] + ".cpp\"\n";
        files["src/" + batchName(b)] = text;
    }
    files["src/schema.cpp"] = emitSchemaFile(lib);
    files["include/" + lib.file.name + ".h"] = emitLibraryHeader(lib);
    std::string manifest;
    for (const std::string& n : names) manifest += n + "\n";
    files["files.txt"] = manifest;
    if (checks) files["checks/accessor_checks.cpp"] = emitAccessorChecks(lib);
    return files;
}

void writeOutput(const std::map<std::string, std::string>& files, const std::string& outDir) {
    fs::path out(outDir);
    fs::path fresh = out.string() + ".new";
    fs::remove_all(fresh);
    for (const auto& [rel, text] : files) writeFile(fresh / rel, text);
    // Move into place; unchanged files keep their time so nothing recompiles needlessly.
    fs::create_directories(out);
    for (const auto& [rel, text] : files) {
        fs::path target = out / rel;
        if (fs::exists(target) && readFile(target) == text) continue;
        fs::create_directories(target.parent_path());
        fs::rename(fresh / rel, target);
    }
    std::vector<fs::path> stale;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file() && !files.count(fs::relative(e.path(), out).generic_string()))
            stale.push_back(e.path());
    for (const fs::path& p : stale) fs::remove(p);
    fs::remove_all(fresh);
}

}  // namespace velkgen
