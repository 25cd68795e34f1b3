// Reaches a schema library only through one type's descriptor, as generic
// code does: the record, its type-init, its creator. Nothing else of the
// library is named, so only the headers' own reference makes the link load
// it. Built with HEADER (a header of the library) and TYPE (a class that it
// declares).
#include <cstdio>
#include <cstring>

#include HEADER

#define DESCRIPTOR_OF(type) velktype_##type
#define DESCRIPTOR(type) DESCRIPTOR_OF(type)
#define NAME_OF(type) #type
#define NAME(type) NAME_OF(type)

int main() {
    VelkTypePtr* type = &DESCRIPTOR(TYPE);
    if (!type) {
        std::fprintf(stderr, "FAILED: the descriptor of %s is null: the library is not loaded\n", NAME(TYPE));
        return 1;
    }
    if (!type->record()) {
        std::fprintf(stderr, "FAILED: the descriptor of %s seen here is empty, not the library's\n",
                     NAME(TYPE));
        return 1;
    }
    (*type)->force_load();
    VelkDesign design("descriptors only");
    VelkObject* created = (*type)->creator()(design.defaultSection(), 0, 0);
    if (!(*type)->isLoaded() || &(*type)->descriptor() != type || !created ||
        &created->classType() != type || created->design_section() != design.defaultSection()) {
        std::fprintf(stderr, "FAILED: %s through its descriptor\n", NAME(TYPE));
        return 1;
    }
    std::printf("descriptors only: %s created in %s\n", NAME(TYPE), (*type)->schemaName());
    return 0;
}
