// velkgen: turns a library's schema data into C++ sources.
//
//   velkgen <schema root> <library> <output directory> [--batches N] [--checks]
//
// Reads <schema root>/<library>/library and the definitions it names, checks
// them, and writes include/ and src/ below the output directory. On a
// problem it prints "file:line: message", writes nothing and exits with 1;
// a bad command line gets the usage and 1 as well.
#include "output.h"

#include <charconv>
#include <iostream>

namespace {

const char* const kUsage =
    "usage: velkgen <schema root> <library> <output directory> [--batches N] [--checks]\n"
    "  --batches N  the type sources in N batch files, 1 to 999 (default 8)\n"
    "  --checks     also the source of the accessor checks\n";

int usage(const std::string& problem) {
    std::cerr << "velkgen: " << problem << "\n" << kUsage;
    return 1;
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
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--batches") {
            if (batchesGiven) return usage("--batches given twice");
            if (i + 1 == argc) return usage("--batches needs a number");
            std::string n = argv[++i];
            auto end = n.data() + n.size();
            auto parsed = std::from_chars(n.data(), end, batches);
            if (parsed.ec != std::errc() || parsed.ptr != end ||
                batches < 1 || batches > 999)
                return usage("--batches takes a whole number from 1 to 999, not '" + n + "'");
            batchesGiven = true;
        } else if (option == "--checks") {
            if (checks) return usage("--checks given twice");
            checks = true;
        } else {
            return usage("unknown argument '" + option + "'");
        }
    }
    try {
        std::map<std::string, velkgen::Directory> directories;
        velkgen::LibraryFile file = velkgen::readLibraryFile(root, name);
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
