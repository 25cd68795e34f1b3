// velkgen: turns a library's schema data into C++ sources.
//
//   velkgen <schema root> <library> <output directory> [--batches N] [--checks]
//           [--outputs <list>]
//
// Reads <schema root>/<library>/library and the definitions it names, checks
// them, and writes include/ and src/ below the output directory. On a
// problem it prints "file:line: message", writes nothing and exits with 1;
// a bad command line gets the usage and 1 as well.
// With --outputs, <list> names (one a line, relative to the output
// directory) the files the build expects; velkgen writes nothing unless it
// would write exactly those.
#include "output.h"

#include <charconv>
#include <fstream>
#include <iostream>
#include <set>

namespace {

const char* const kUsage =
    "usage: velkgen <schema root> <library> <output directory> [--batches N] [--checks]\n"
    "               [--outputs <list>]\n"
    "  --batches N       the type sources in N batch files, 1 to 999 (default 8)\n"
    "  --checks          also the source of the accessor checks\n"
    "  --outputs <list>  write only if the files written are those the list names\n";

int usage(const std::string& problem) {
    std::cerr << "velkgen: " << problem << "\n" << kUsage;
    return 1;
}

// Empty when the files to be written are the expected ones, else what differs.
std::string compareOutputs(const std::map<std::string, std::string>& files, const std::string& list) {
    std::ifstream in(list);
    if (!in) return "cannot read " + list;
    std::set<std::string> expected;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) expected.insert(line);
    std::string missing, unexpected;
    size_t nMissing = 0, nUnexpected = 0;
    for (const auto& f : files)
        if (!expected.count(f.first) && nUnexpected++ == 0) unexpected = f.first;
    for (const std::string& e : expected)
        if (!files.count(e) && nMissing++ == 0) missing = e;
    if (!nMissing && !nUnexpected) return "";
    std::string why = list + ": the build expects " + std::to_string(expected.size()) +
                      " generated files, the generator writes " + std::to_string(files.size());
    if (nUnexpected)
        why += "; " + std::to_string(nUnexpected) + " not expected (first " + unexpected + ")";
    if (nMissing) why += "; " + std::to_string(nMissing) + " not written (first " + missing + ")";
    return why;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage("expected a schema root, a library and an output directory");
    std::string root = argv[1], name = argv[2], out = argv[3];
    if (root.empty() || out.empty()) return usage("an empty path");
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
        return usage("the library is a directory name in the schema root, not '" + name + "'");
    unsigned batches = 8;
    bool batchesGiven = false, checks = false;
    std::string outputs;
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--batches") {
            if (batchesGiven) return usage("--batches given twice");
            if (i + 1 == argc) return usage("--batches needs a number");
            std::string n = argv[++i];
            auto end = n.data() + n.size();
            auto parsed = std::from_chars(n.data(), end, batches);
            if (parsed.ec != std::errc() || parsed.ptr != end || batches < 1 || batches > 999)
                return usage("--batches takes a whole number from 1 to 999, not '" + n + "'");
            batchesGiven = true;
        } else if (option == "--checks") {
            if (checks) return usage("--checks given twice");
            checks = true;
        } else if (option == "--outputs") {
            if (!outputs.empty()) return usage("--outputs given twice");
            if (i + 1 == argc || !*argv[i + 1]) return usage("--outputs needs the file that lists the outputs");
            outputs = argv[++i];
        } else {
            return usage("unknown argument '" + option + "'");
        }
    }
    try {
        std::map<std::string, velkgen::Directory> directories;
        velkgen::LibraryFile file = velkgen::readLibraryFile(root, name);
        velkgen::Library lib = velkgen::resolveLibrary(root, file, directories);
        std::map<std::string, std::string> files = velkgen::generate(lib, batches, checks);
        if (!outputs.empty()) {
            std::string why = compareOutputs(files, outputs);
            if (!why.empty()) {
                std::cerr << why << "\n";
                return 1;
            }
        }
        velkgen::writeOutput(files, out);
    } catch (const velkgen::SchemaError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "velkgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
