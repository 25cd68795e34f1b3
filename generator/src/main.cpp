// velkgen: turns a library's schema data into C++ sources.
//
//   velkgen <schema root> <library> <output directory> [--batches N] [--checks]
//
// Reads <schema root>/<library>/library and the definitions it names, checks
// them, and writes include/ and src/ below the output directory. On a
// problem it prints "file:line: message", writes nothing and exits with 1.
#include "output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: velkgen <schema root> <library> <output directory> [--batches N] [--checks]\n";
        return 2;
    }
    std::string root = argv[1], name = argv[2], out = argv[3];
    unsigned batches = 8;
    bool checks = false;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--batches") == 0 && i + 1 < argc)
            batches = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--checks") == 0)
            checks = true;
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
        velkgen::writeOutput(velkgen::generate(lib, batches, checks), out);
    } catch (const velkgen::SchemaError& e) {
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "velkgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
