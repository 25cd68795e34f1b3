// A library that makes as many enumeration descriptors with new as
// velk_heap_descriptors says (HEAP_DESCRIPTORS; none at all built with 0),
// and frees their handles as it unloads (a handle's end leaves its record
// alone). The count is data, so that the library built with many and the
// one built with none have the same code and the same size: the second,
// loaded where the first was, takes the same room.
#include <vector>

#include "velk/velk.h"

#define HEAP_EXPORT __attribute__((visibility("default")))

extern "C" HEAP_EXPORT unsigned velk_heap_descriptors;
unsigned velk_heap_descriptors = HEAP_DESCRIPTORS;

namespace {

void heapMadeInit(VelkTypePtr& self) {
    self->super(velktype_VelkEnum).schema("heap_made").enumerator("first", 0).enumerator("second", 1);
}

struct Descriptors {
    Descriptors() {
        for (unsigned i = 0; i < velk_heap_descriptors; ++i)
            made.push_back(new VelkTypePtr("heap_made", 4, heapMadeInit, nullptr));
    }
    ~Descriptors() {
        for (VelkTypePtr* d : made) delete d;
    }
    std::vector<VelkTypePtr*> made;
} descriptors;

}  // namespace
