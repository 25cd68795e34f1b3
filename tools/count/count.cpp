// velk-count: the work whose instructions tools/count-instructions counts
// under Valgrind's callgrind. Each command does one piece of work in a
// process of its own; around each part that is counted it zeroes callgrind's
// counts before and dumps them after, under a label that says what the part
// was (the script reads the dumps). Run without Valgrind, the requests do
// nothing, and `reads-in-type-init` prints the time of its type-init.
//
// It uses only what the runtime's headers have offered for long (hand-made
// descriptors, declarations, scratch records, the registry's questions), so
// that it builds against earlier runtimes too, to count them alike.
#include <valgrind/callgrind.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velk/hooks.h"
#include "velk/velk.h"

namespace {

// A text that stays as long as the process, as the runtime wants of names.
const char* kept(const std::string& text) { return (new std::string(text))->c_str(); }

// A type no one used before, never destroyed (as a library's).
VelkTypePtr* newType(const std::string& name, VelkTypeInit typeInit) {
    return new VelkTypePtr(kept(name), 32, nullptr, nullptr, typeInit, nullptr);
}

// An attribute's address as a type-init declares it: its field's offset.
void* at(long offset) { return reinterpret_cast<void*>(offset); }

// The counted part begins and ends.
void begin() { CALLGRIND_ZERO_STATS; }
void end(const std::string& label) { CALLGRIND_DUMP_STATS_AT(label.c_str()); }

void entityInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, "its_own", at(8));
}

// `count` records made and loaded, each an entity with one attribute.
std::vector<VelkTypePtr*> loadedRecords(const char* prefix, int count) {
    std::vector<VelkTypePtr*> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(newType(prefix + std::to_string(i), entityInit));
        (*records.back())->force_load();
    }
    return records;
}

// ---------------------------------------------------------------------------
// Runs that declare on records beside their own. Each counts the first use
// of the outermost type; the script takes from it the same with no records,
// and divides by the declarations on records beside the runs' own (or the
// scratch records let go).

struct Stopped {};  // thrown by the third run

struct Runs {
    std::vector<VelkTypePtr*> records;  // loaded before, declared on by the runs
    std::vector<VelkTypePtr*> inner;    // the runs nested in the outermost, in order
    VelkTypePtr* like = nullptr;        // of the scratch records
} runs;

void declareOnEach(const char* name, long offset) {
    for (VelkTypePtr* r : runs.records) (*r)->variable(velktype_int, name, at(offset));
}

// A single run that declares once on each record.
void singleInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    declareOnEach("by_the_run", 12);
}

// Nested runs, each declaring on each record: the outermost first, then the
// one in it, which hands what it added on each to the outermost as it
// finishes. Two deep, the second is innerInit; three deep, secondInit.
void outerInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    declareOnEach("by_the_outer_run", 12);
    (*runs.inner[0])->force_load();
}
void innerInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    declareOnEach("by_the_inner_run", 16);
}

// Three deep: the third throws after its declarations, and the second
// catches and finishes.
void secondInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    declareOnEach("by_the_second_run", 16);
    try {
        (*runs.inner[1])->force_load();
    } catch (const Stopped&) {
    }
}
void thirdInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    declareOnEach("by_the_third_run", 20);
    throw Stopped();
}

// One run makes `records` scratch records, runs the type-init of each and
// declares on it; then it lets them go, in the order it made them.
int scratchCount = 0;
void scratchInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    std::vector<VelkScratchTypePtr*> scratch;
    scratch.reserve(scratchCount);
    for (int i = 0; i < scratchCount; ++i) {
        scratch.push_back(new VelkScratchTypePtr(*runs.like));
        (*scratch.back())->force_load();
        (*scratch.back())->variable(velktype_int, "declared_in_the_run", at(12));
    }
    for (VelkScratchTypePtr* s : scratch) delete s;
}

int runsCommand(const std::string& scenario, int records) {
    VelkTypePtr* outermost = 0;
    int declarations = 0;
    if (scenario == "single") {
        runs.records = loadedRecords("count_record_", records);
        outermost = newType("count_single_run", singleInit);
        declarations = records;
    } else if (scenario == "nested") {
        runs.records = loadedRecords("count_record_", records);
        outermost = newType("count_outer_run", outerInit);
        runs.inner.push_back(newType("count_inner_run", innerInit));
        declarations = 2 * records;
    } else if (scenario == "stop") {
        runs.records = loadedRecords("count_record_", records);
        outermost = newType("count_first_run", outerInit);
        runs.inner.push_back(newType("count_second_run", secondInit));
        runs.inner.push_back(newType("count_third_run", thirdInit));
        declarations = 3 * records;
    } else if (scenario == "scratch") {
        runs.like = newType("count_scratch_of", entityInit);
        scratchCount = records;
        outermost = newType("count_scratch_run", scratchInit);
        declarations = records;
    } else {
        std::fprintf(stderr, "velk-count: no scenario %s\n", scenario.c_str());
        return 2;
    }
    begin();
    (*outermost)->force_load();
    end("runs " + scenario + " records=" + std::to_string(records) + " declarations=" + std::to_string(declarations));
    return 0;
}

// ---------------------------------------------------------------------------
// Reads by name.

// A type-init that declares `readsCount` attributes a<i> on its own record
// and reads each by name right after declaring it.
std::vector<const char*> readNames;
void declareAndReadInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    for (const char* name : readNames) {
        self->variable(velktype_int, name, at(8));
        self->findAttribute(name);
    }
}

int readsInTypeInit(int n) {
    for (int i = 0; i < n; ++i) readNames.push_back(kept("a" + std::to_string(i)));
    VelkTypePtr* t = newType("count_reads", declareAndReadInit);
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    begin();
    (*t)->force_load();
    end("reads-in-type-init n=" + std::to_string(n));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!RUNNING_ON_VALGRIND) std::printf("reads-in-type-init n=%d seconds=%.6f\n", n, seconds);
    return 0;
}

// The hash of attribute names of the runtime at d0b64c5, to pick names of
// 32 bytes that all had one hash there: a word's top byte reached only the
// top byte of the state before its end, so names that differ only in the
// top bytes of their words had at most 256 hashes.
unsigned hashAtD0b64c5(const char* s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (size_t i = 0; i + 8 < n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, sizeof w);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    }
    uint64_t w;
    std::memcpy(&w, s + n - 8, sizeof w);
    h ^= w;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return static_cast<unsigned>(h >> 32);
}

// The first `count` names of 32 bytes made of [a-z0-9_], differing only at
// places 7, 15, 23 and 31 (the top byte of each word), that share the hash
// of the first of them at d0b64c5; in the order of the places' characters,
// place 31 changing fastest.
std::vector<std::string> namesOfOneHash(int count) {
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    const int letters = sizeof alphabet - 1;
    std::string name = "attribute_of_a_hand_made_type_xx";
    std::vector<std::string> names;
    unsigned hash = 0;
    for (int a = 0; a < letters && static_cast<int>(names.size()) < count; ++a)
        for (int b = 0; b < letters && static_cast<int>(names.size()) < count; ++b)
            for (int c = 0; c < letters && static_cast<int>(names.size()) < count; ++c)
                for (int d = 0; d < letters && static_cast<int>(names.size()) < count; ++d) {
                    name[7] = alphabet[a];
                    name[15] = alphabet[b];
                    name[23] = alphabet[c];
                    name[31] = alphabet[d];
                    unsigned h = hashAtD0b64c5(name.data(), name.size());
                    if (names.empty()) hash = h;
                    if (h == hash) names.push_back(name);
                }
    return names;
}

struct Chain {
    std::vector<VelkTypePtr*> types;
    std::vector<const char*> names;
} chain;

void chainInit(VelkTypePtr& self) {
    int i = std::atoi(self->typeName() + std::strlen("count_chain_"));
    self->virtual_super(i ? *chain.types[i - 1] : velktype_VelkStructure)
        .variable(velktype_int, chain.names[i], at(8));
}

// A chain of `n` hand-made types, each the supertype of the next, none
// loaded, each declaring one attribute named after its place: the first
// read of the last (the first type's attribute) loads them all.
int chainCommand(int n, const std::string& names) {
    std::vector<std::string> ofOneHash;
    if (names == "one-hash") {
        ofOneHash = namesOfOneHash(n);
        if (static_cast<int>(ofOneHash.size()) < n) {
            std::fprintf(stderr, "velk-count: only %zu names of one hash\n", ofOneHash.size());
            return 1;
        }
    }
    for (int i = 0; i < n; ++i) {
        char name[64];
        if (names == "a")
            std::snprintf(name, sizeof name, "a%d", i);
        else if (names == "chain")
            std::snprintf(name, sizeof name, "chain_%d", i);
        else if (names == "attr")
            std::snprintf(name, sizeof name, "attr_%05d", i);
        else if (names == "one-hash")
            std::snprintf(name, sizeof name, "%s", ofOneHash[i].c_str());
        else {
            std::fprintf(stderr, "velk-count: no names %s\n", names.c_str());
            return 2;
        }
        chain.names.push_back(kept(name));
        chain.types.push_back(newType("count_chain_" + std::to_string(i), chainInit));
    }
    VelkType* last = chain.types.back()->record();
    begin();
    VelkAttribute* found = last->findAttribute(chain.names[0]);
    end("chain n=" + std::to_string(n) + " names=" + names);
    if (found != (*chain.types[0])->attribute(0)) {
        std::fprintf(stderr, "velk-count: the chain's read found another attribute\n");
        return 1;
    }
    return 0;
}

// `n` loaded types, each declaring a<i>, read by name inside one type-init.
std::vector<VelkTypePtr*> readTypes;
void readEachInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    for (size_t i = 0; i < readTypes.size(); ++i) (*readTypes[i])->findAttribute(readNames[i]);
}
void ownAttributeInit(VelkTypePtr& self) {
    int i = std::atoi(self->typeName() + std::strlen("count_loaded_"));
    self->virtual_super(velktype_VelkStructure).variable(velktype_int, readNames[i], at(8));
}

int loadedReads(int n) {
    for (int i = 0; i < n; ++i) {
        readNames.push_back(kept("a" + std::to_string(i)));
        readTypes.push_back(newType("count_loaded_" + std::to_string(i), ownAttributeInit));
    }
    for (VelkTypePtr* t : readTypes) (*t)->force_load();
    VelkTypePtr* reading = newType("count_reading", readEachInit);
    begin();
    (*reading)->force_load();
    end("loaded-reads n=" + std::to_string(n));
    return 0;
}

// ---------------------------------------------------------------------------
// Libraries.

void* open(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) std::fprintf(stderr, "velk-count: %s\n", dlerror());
    return handle;
}

// stp_schema_force_load() of the library; a library without one (ifc2x2)
// has its records forced one by one.
void forceLoad(void* handle, unsigned before) {
    if (void* entry = dlsym(handle, "_Z21stp_schema_force_loadv"))
        reinterpret_cast<void (*)()>(entry)();
    else
        for (unsigned i = before; i < velk_type_count(); ++i) velk_type_at(i)->force_load();
}

// Cycles of dlopen, stp_schema_force_load() and dlclose: the force and the
// dlclose of each counted.
int libraryCycles(const char* path, int cycles) {
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        unsigned before = velk_type_count();
        void* handle = open(path);
        if (!handle) return 1;
        std::string records = std::to_string(velk_type_count() - before);
        begin();
        forceLoad(handle, before);
        end("force-load cycle=" + std::to_string(cycle) + " records=" + records);
        begin();
        dlclose(handle);
        end("dlclose cycle=" + std::to_string(cycle) + " records=" + records);
    }
    return 0;
}

// Each record of the library read once by name, in the order its
// descriptors were built, after its dlopen and without forcing it.
int firstReads(const char* path) {
    unsigned before = velk_type_count();
    if (!open(path)) return 1;
    unsigned after = velk_type_count();
    begin();
    for (unsigned i = before; i < after; ++i) velk_type_at(i)->findAttribute("name");
    end("first-reads records=" + std::to_string(after - before));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: velk-count runs single|nested|stop|scratch RECORDS\n"
                 "       velk-count reads-in-type-init N\n"
                 "       velk-count chain N a|chain|attr|one-hash\n"
                 "       velk-count loaded-reads N\n"
                 "       velk-count library PATH CYCLES\n"
                 "       velk-count first-reads PATH\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string command = argv[1];
    if (command == "runs" && argc == 4) return runsCommand(argv[2], std::atoi(argv[3]));
    if (command == "reads-in-type-init" && argc == 3) return readsInTypeInit(std::atoi(argv[2]));
    if (command == "chain" && argc == 4) return chainCommand(std::atoi(argv[2]), argv[3]);
    if (command == "loaded-reads" && argc == 3) return loadedReads(std::atoi(argv[2]));
    if (command == "library" && argc == 4) return libraryCycles(argv[2], std::atoi(argv[3]));
    if (command == "first-reads" && argc == 3) return firstReads(argv[2]);
    return usage();
}
