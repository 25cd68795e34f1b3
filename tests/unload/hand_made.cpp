// A library that declares a type of its own by hand: an enumeration's
// descriptor, which has no prototype. Built with HAND_MADE_PROTOTYPE, it also
// holds an entity type of its own with a prototype. Built with
// HAND_MADE_ON_HEAP, a plugin on ap202 whose enumeration's descriptor is made
// with new: it lives on the heap, outside the library, which made it (on
// Windows beside a declaration of __ImageBase of its own).
#if defined(HAND_MADE_ON_HEAP)
#  if defined(_WIN32)
#    include <windows.h>
EXTERN_C IMAGE_DOS_HEADER __ImageBase;
#  endif
#  include "ap202.h"
#endif
#include "velk/velk.h"

#if defined(_WIN32)
#  define HAND_MADE_EXPORT __declspec(dllexport)
#else
#  define HAND_MADE_EXPORT __attribute__((visibility("default")))
#endif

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
HAND_MADE_EXPORT VelkTypePtr velktype_hand_made_entity(
    "hand_made_entity", sizeof(VelkStructure), &handMadeEntityPrototype, nullptr, handMadeEntityInit, nullptr);
#endif

#if defined(HAND_MADE_ON_HEAP)
HAND_MADE_EXPORT VelkTypePtr* velk_hand_made_on_heap = new VelkTypePtr("hand_made", 4, handMadeInit, nullptr);
namespace {
// The library frees the handle as it unloads (a handle's end leaves its
// record alone), so that the leak checker sees no block of it left.
struct HandleGoes {
    ~HandleGoes() { delete velk_hand_made_on_heap; }
} handleGoes;
}  // namespace
#else
HAND_MADE_EXPORT VelkTypePtr velktype_hand_made("hand_made", 4, handMadeInit, nullptr);
#endif
