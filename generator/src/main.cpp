// velkgen: turns a library's schema data into C++ sources.
//
//   velkgen <schema root> <library> <output directory> [--batches N] [--checks]
//           [--outputs <list>]
//
// Reads <schema root>/<library>/library and the definitions it names, checks
// them, and writes include/ and src/ below the output directory. On a
// problem it prints "file:line: message", writes nothing and exits with 1.
// With --outputs, <list> names (one a line, relative to the output
// directory) the files the build expects; velkgen writes nothing unless it
// would write exactly those.
#include "output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

namespace {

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
    if (argc < 4) {
        std::cerr << "usage: velkgen <schema root> <library> <output directory> [--batches N] [--checks]"
                     " [--outputs <list>]\n";
        return 2;
    }
    std::string root = argv[1], name = argv[2], out = argv[3];
    unsigned batches = 8;
    bool checks = false;
    std::string outputs;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--batches") == 0 && i + 1 < argc)
            batches = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--checks") == 0)
            checks = true;
        else if (std::strcmp(argv[i], "--outputs") == 0 && i + 1 < argc)
            outputs = argv[++i];
        else {
            std::cerr << "velkgen: unknown argument " << argv[i] << "\n";
            return 2;
        }
    }
    try {
        std::map<std::string, velkgen::Directory> directories;
        velkgen::LibraryFile file = velkgen::readLibraryFile(
            (std::filesystem::path(root) / name / "library").string());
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
