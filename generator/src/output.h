#ifndef VELKGEN_OUTPUT_H
#define VELKGEN_OUTPUT_H

#include "schema.h"

#include <map>
#include <string>

namespace velkgen {

// Every generated file of a library, by path relative to the output directory.
std::map<std::string, std::string> generate(const Library& lib, unsigned batches, bool checks);
void writeOutput(const std::map<std::string, std::string>& files, const std::string& outDir);

}  // namespace velkgen

#endif
