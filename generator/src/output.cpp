// Writes a library's generated sources: to a fresh directory first, then
// into place, so that a failure leaves the previous output untouched.
#include "output.h"

#include "emit.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace velkgen {

namespace {

// The list of every file the generator wrote into an output directory, one
// relative path a line. A later run removes the ones it no longer writes,
// and nothing else: other files in the directory are never touched.
const char* const kWrittenList = "written.txt";
const std::string kWrittenHeader = "# Written by velkgen; its next run here removes what it no longer writes.";

// Filesystem failures as "cannot <what> <path>: <cause>".
[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& error) {
    throw std::runtime_error("cannot " + what + " " + path.string() + ": " + error.message());
}

void makeDirectories(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) fail("create the directory", dir, error);
}

void writeFile(const fs::path& path, const std::string& text) {
    makeDirectories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    if (!out) fail("write", path, std::error_code(errno, std::generic_category()));
    out << text;
    out.close();
    if (!out) fail("write", path, std::error_code(errno, std::generic_category()));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files a previous run wrote into out, as it listed them (nothing when
// the list is not the generator's); lines that are not paths inside the
// directory are ignored.
std::set<std::string> previouslyWritten(const fs::path& out) {
    std::set<std::string> written;
    std::ifstream in(out / kWrittenList);
    std::string line;
    if (!std::getline(in, line) || line != kWrittenHeader) return written;
    while (std::getline(in, line)) {
        fs::path p(line);
        bool inside = !line.empty() && p.is_relative() && !p.has_root_name();
        for (const fs::path& part : p)
            if (part == ".." || part == ".") inside = false;
        if (inside) written.insert(p.generic_string());
    }
    return written;
}

std::string listOf(const std::set<std::string>& paths) {
    std::string text = kWrittenHeader + "\n";
    for (const std::string& p : paths) text += p + "\n";
    return text;
}

// The highest directory of path's ancestors (path included) that does not
// exist yet: what the output would create. Empty when path exists.
fs::path firstMissing(const fs::path& path) {
    fs::path missing;
    for (fs::path p = fs::absolute(path); !p.empty() && !fs::exists(p); p = p.parent_path()) {
        missing = p;
        if (p == p.parent_path()) break;
    }
    return missing;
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
    std::set<std::string> all{kWrittenList};
    for (const auto& [rel, text] : files) all.insert(rel);
    files[kWrittenList] = listOf(all);
    return files;
}

void writeOutput(const std::map<std::string, std::string>& files, const std::string& outDir) {
    fs::path out = fs::absolute(outDir).lexically_normal();
    if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();  // "out/"
    fs::path fresh = out.string() + ".new";
    std::error_code error;
    fs::path created = firstMissing(out);
    fs::path existing = created.empty() ? out : created.parent_path();
    if (!fs::is_directory(existing))
        throw std::runtime_error("cannot make the output directory " + out.string() + ": " +
                                 existing.string() + " is a file");
    // Every file goes to a fresh directory first: most failures happen there,
    // before the output directory changes.
    fs::remove_all(fresh, error);
    if (error) fail("remove the old", fresh, error);

    std::set<std::string> previous = previouslyWritten(out), written = previous;
    for (const auto& [rel, text] : files) written.insert(rel);
    struct Installed {
        fs::path target;
        bool existed;
        std::string old;
        fs::file_time_type time;
    };
    std::vector<Installed> installed;
    std::vector<fs::path> directories;  // made in the output directory
    auto undo = [&] {
        std::error_code ignored;
        for (auto i = installed.rbegin(); i != installed.rend(); ++i) {
            if (!i->existed) {
                fs::remove(i->target, ignored);
                continue;
            }
            std::ofstream back(i->target, std::ios::binary);
            back << i->old;
            back.close();
            fs::last_write_time(i->target, i->time, ignored);
        }
        for (auto d = directories.rbegin(); d != directories.rend(); ++d) fs::remove(*d, ignored);
        fs::remove_all(fresh, ignored);
        if (!created.empty()) fs::remove_all(created, ignored);
    };
    try {
        // Until the sweep below is done, the list names what earlier runs wrote as well.
        for (const auto& [rel, text] : files)
            writeFile(fresh / rel, rel == kWrittenList ? listOf(written) : text);

        // Nothing in the way: every directory on the way to a target is one
        // (or missing) and no target is a directory.
        std::vector<std::string> order{kWrittenList};  // the list first: it names all the others
        for (const auto& [rel, text] : files)
            if (rel != kWrittenList) order.push_back(rel);
        for (const std::string& rel : order) {
            fs::path target = out / rel;
            if (fs::is_directory(target))
                throw std::runtime_error("cannot write " + target.string() + ": it is a directory");
            for (fs::path p = target.parent_path(); p != out && !p.empty(); p = p.parent_path())
                if (fs::exists(p) && !fs::is_directory(p))
                    throw std::runtime_error("cannot write " + target.string() + ": " + p.string() +
                                             " is a file");
        }
        // Into place; unchanged files keep their time so nothing recompiles needlessly.
        for (const std::string& rel : order) {
            fs::path target = out / rel;
            std::vector<fs::path> missing;
            for (fs::path p = target.parent_path(); !fs::exists(p); p = p.parent_path()) missing.push_back(p);
            for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
                fs::create_directory(*p, error);
                if (error) fail("create the directory", *p, error);
                directories.push_back(*p);
            }
            bool existed = fs::exists(target);
            std::string old = existed ? readFile(target) : std::string();
            std::string text = rel == kWrittenList ? listOf(written) : files.at(rel);
            if (existed && old == text) continue;
            fs::file_time_type time = existed ? fs::last_write_time(target) : fs::file_time_type();
            fs::rename(fresh / rel, target, error);
            if (error) fail("move into place", target, error);
            installed.push_back({target, existed, std::move(old), time});
        }
    } catch (...) {
        undo();
        throw;
    }
    // What this run no longer writes, of what an earlier run wrote; a file
    // that cannot be removed stays listed for the next run.
    std::set<std::string> kept;
    for (const std::string& rel : previous) {
        if (files.count(rel)) continue;
        fs::path p = out / rel;
        if (!fs::is_regular_file(fs::symlink_status(p))) continue;
        if (!fs::remove(p, error)) {
            kept.insert(rel);
            continue;
        }
        for (fs::path d = p.parent_path(); d != out && fs::is_empty(d, error); d = d.parent_path())
            if (!fs::remove(d, error)) break;
    }
    for (const auto& [rel, text] : files) kept.insert(rel);
    if (kept != written) {
        // Should this fail, the list in place names the removed files too,
        // which later runs pass over.
        std::ofstream list(fresh / kWrittenList, std::ios::binary);
        list << listOf(kept);
        list.close();
        if (list) fs::rename(fresh / kWrittenList, out / kWrittenList, error);
    }
    fs::remove_all(fresh, error);
}

}  // namespace velkgen
