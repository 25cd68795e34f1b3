// Uses the explicit draughting library as an application does: objects in a
// design, the entry point, descriptors, creators, dynamic_cast, a copy
// outside the design; then loads the associative draughting library beside
// it and checks that the two keep their own types.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>

#include "ap201.h"
#include "velk/hooks.h"
#include "check.h"

namespace {

// The file of the other library: beside the one that holds `address`.
std::string besides(const void* address, const char* from, const char* to) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return std::string();
    std::string path = info.dli_fname;
    size_t at = path.rfind(from);
    if (at == std::string::npos) return std::string();
    return path.replace(at, std::strlen(from), to);
}

}  // namespace

int main() {
    stp_schema_force_load();
    VelkType* types[400];
    unsigned count = velk_module_types(&velktype_stp_address, types, 400);
    CHECK(count == 330);
    unsigned loaded = 0;
    for (unsigned i = 0; i < count && i < 400; ++i) loaded += types[i]->isLoaded() ? 1 : 0;
    CHECK(loaded == count);

    VelkDesign design("install check");
    stp_address* address = new (&design) stp_address(0, "1", "Main Street", 0, "Springfield", 0, 0,
                                                     0, 0, 0, 0, 0);
    CHECK(address != 0);
    CHECK(&address->classType() == &velktype_stp_address);
    if (!velktype_stp_address.record()) {
        std::fprintf(stderr, "FAILED: the descriptor seen here is not the library's\n");
        return 1;
    }
    CHECK(&velktype_stp_address->descriptor() == &velktype_stp_address);
    CHECK(std::strcmp(velktype_stp_address->schemaName(), "explicit_draughting") == 0);
    CHECK(std::strcmp(address->street(), "Main Street") == 0);

    // The runtime's way of creating an instance.
    VelkObject* created = velktype_stp_address->creator()(design.defaultSection(), 0, 0);
    CHECK(created != 0);
    CHECK(created && &created->classType() == &velktype_stp_address);
    CHECK(created && created->design_section() == design.defaultSection());

    // Down from a supertype pointer.
    VelkObject* object = address;
    CHECK(dynamic_cast<stp_address*>(object) == address);
    CHECK(dynamic_cast<stp_person*>(object) == 0);
    CHECK(typeid(*object) == typeid(stp_address));
    stp_calendar_date* date = new (&design) stp_calendar_date;
    stp_date* part = date;
    CHECK(dynamic_cast<stp_calendar_date*>(part) == date);
    CHECK(dynamic_cast<VelkStructure*>(part) != 0);

    // A copy outside the design gets its aggregate.
    stp_person* person = new (&design) stp_person("id", "Doe", "Jane", 0, 0, 0);
    stp_person copy(*person);
    ListOfString* names = copy.middle_names();
    CHECK(names != 0);
    CHECK(names && names->design_section() == 0);
    CHECK(copy.middle_names() == names);
    if (names) names->add("Anne");
    CHECK(names && std::strcmp(copy.middle_names()->get(0), "Anne") == 0);

    // The associative draughting library beside this one.
    std::string other = besides(reinterpret_cast<void*>(&stp_schema_force_load), "ap201_", "ap202_");
    void* ap202 = dlopen(other.c_str(), RTLD_NOW | RTLD_LOCAL);
    CHECK(ap202 != 0);
    if (!ap202) {
        std::fprintf(stderr, "%s: %s\n", other.c_str(), dlerror());
        return 1;
    }
    void (*forceLoad202)() = reinterpret_cast<void (*)()>(dlsym(ap202, "_Z21stp_schema_force_loadv"));
    VelkTypePtr* address202 = static_cast<VelkTypePtr*>(dlsym(ap202, "velktype_stp_address"));
    CHECK(forceLoad202 != 0 && forceLoad202 != &stp_schema_force_load);
    CHECK(address202 != 0 && address202 != &velktype_stp_address);
    if (!forceLoad202 || !address202) return 1;
    forceLoad202();
    CHECK(velk_module_types(address202, types, 400) == 514);
    CHECK(std::strcmp((*address202)->schemaName(), "associative_draughting") == 0);
    CHECK(std::strcmp(velktype_stp_address->schemaName(), "explicit_draughting") == 0);
    VelkObject* created202 = (*address202)->creator()(design.defaultSection(), 0, 0);
    CHECK(created202 && &created202->classType() == address202);
    CHECK(&(new (&design) stp_address)->classType() == &velktype_stp_address);
    CHECK(&velktype_stp_address->creator()(design.defaultSection(), 0, 0)->classType() ==
          &velktype_stp_address);
    dlclose(ap202);

    if (failures) return 1;
    std::printf("install check: ok\n");
    return 0;
}
