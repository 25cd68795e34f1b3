// velk-inspect: loads schema libraries and prints what they registered.
//
//   velk-inspect [--types] [--load-order] [--unload-order] <library file>...
#include "probe/probe.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

void summary(const probe::Report& r, const std::vector<VelkType*>& types) {
    std::map<std::string, unsigned> families;
    std::string schema;
    unsigned prototypes = 0;
    for (VelkType* t : types) {
        ++families[probe::familyName(t)];
        if (t->prototype()) ++prototypes;
        if (schema.empty() && t->schemaName()) schema = t->schemaName();
    }
    std::printf("library %s\n", r.path.c_str());
    std::printf("schema %s\n", schema.c_str());
    std::printf("types %zu\n", types.size());
    for (const char* f : {"entity", "complex entity", "select", "aggregate", "enumeration"})
        std::printf("  %-15s %u\n", f, families[f]);
    std::printf("prototypes %u\n", prototypes);
    std::printf("initialisers %zu\n", r.initialisers.size());
}

}  // namespace

int main(int argc, char** argv) {
    bool types = false, loadOrder = false, unloadOrder = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--types"))
            types = true;
        else if (!std::strcmp(argv[i], "--load-order"))
            loadOrder = true;
        else if (!std::strcmp(argv[i], "--unload-order"))
            unloadOrder = true;
        else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: velk-inspect [--types] [--load-order] [--unload-order] <library>...\n");
            return 2;
        } else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: velk-inspect [--types] [--load-order] [--unload-order] <library>...\n");
        return 2;
    }
    int status = 0;
    for (size_t n = 0; n < files.size(); ++n) {
        if (n) std::printf("\n");
        probe::Report r = probe::load(files[n]);
        if (!r.handle) {
            std::fprintf(stderr, "velk-inspect: %s\n", r.error.c_str());
            status = 1;
            continue;
        }
        std::vector<VelkType*> listed = r.types;
        if (probe::forceLoad(r))
            listed = r.forceOrder;
        else  // no schema entry point: load each type, in registration order
            for (VelkType* t : listed) t->force_load();
        summary(r, r.types);  // each type once, however often the entry point forces it
        if (types)
            for (size_t i = 0; i < listed.size(); ++i)
                std::printf("%s", probe::describe(listed[i], static_cast<unsigned>(i + 1)).c_str());
        if (loadOrder)
            for (size_t i = 0; i < r.initialisers.size(); ++i)
                std::printf("load %zu %s %s\n", i + 1,
                            r.initialisers[i].kind == probe::Initialiser::Prototype ? "prototype"
                                                                                    : "descriptor",
                            r.initialisers[i].cls.c_str());
        probe::unload(r);
        if (unloadOrder)
            for (size_t i = 0; i < r.unloadOrder.size(); ++i)
                std::printf("unload %zu %s %s\n", i + 1, r.unloadKinds[i].c_str(),
                            r.unloadOrder[i].c_str());
    }
    return status;
}
