// A plugin built against the descriptors' constructors as they were before
// they took the module: an entity type with a prototype, and an
// enumeration's descriptor, which has none.
#include "velk/velk.h"

#if defined(_WIN32)
#  define OLD_PLUGIN_EXPORT __declspec(dllexport)
#else
#  define OLD_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

namespace {
VelkStructure entityPrototype;
void entityInit(VelkTypePtr& self) {
    self->schema("old_plugin").virtual_super(velktype_VelkStructure).variable(velktype_VelkSTR, "label", &entityPrototype);
}
void enumerationInit(VelkTypePtr& self) {
    self->super(velktype_VelkEnum).schema("old_plugin").enumerator("first", 0).enumerator("second", 1);
}
}  // namespace

OLD_PLUGIN_EXPORT VelkTypePtr velktype_old_plugin_entity("old_plugin_entity", sizeof(VelkStructure),
                                                         &entityPrototype, nullptr, entityInit, nullptr);
OLD_PLUGIN_EXPORT VelkTypePtr velktype_old_plugin_enumeration("old_plugin_enumeration", 4, enumerationInit,
                                                              nullptr);
