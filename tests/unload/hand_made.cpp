// A library that declares a type of its own by hand: an enumeration's
// descriptor, which has no prototype. Built with HAND_MADE_PROTOTYPE, it also
// holds an entity type of its own with a prototype.
#include "velk/velk.h"

namespace {
void handMadeInit(VelkTypePtr& self) {
    self->super(velktype_VelkEnum).schema("hand_made").enumerator("first", 0).enumerator("second", 1);
}
}  // namespace

#if defined(HAND_MADE_PROTOTYPE)
namespace {
VelkStructure handMadeEntityPrototype;
void handMadeEntityInit(VelkTypePtr& self) { self->schema("hand_made").virtual_super(velktype_VelkStructure); }
}  // namespace
__attribute__((visibility("default"))) VelkTypePtr velktype_hand_made_entity(
    "hand_made_entity", sizeof(VelkStructure), &handMadeEntityPrototype, nullptr, handMadeEntityInit, nullptr);
#endif

__attribute__((visibility("default"))) VelkTypePtr velktype_hand_made("hand_made", 4, handMadeInit, nullptr);
