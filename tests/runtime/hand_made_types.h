// Types made by hand for the runtime's tests of type-inits and lookups, and
// objects of them. Each file that includes it has its own (the classes and
// their types are per file).
#ifndef TESTS_RUNTIME_HAND_MADE_TYPES_H
#define TESTS_RUNTIME_HAND_MADE_TYPES_H

#include "velk/velk.h"

namespace {

// A type no one used before, never destroyed (as a library's): each test
// makes its own, so that it runs its type-inits again when it is repeated.
inline VelkTypePtr* newType(const char* name, VelkTypeInit typeInit) {
    return new VelkTypePtr(name, 32, nullptr, nullptr, typeInit, nullptr);
}

// An object outside designs of the type its class is given, one class per
// test (what the runtime remembers of a class's objects follows its virtual
// table, as each generated class answers one type). The type is set after
// the descriptor is made, before the class's first object.
template <int Test>
struct ObjectOf : VelkStructure {
    static VelkTypePtr* type;
    VelkTypePtr& classType() override { return *type; }
};
template <int Test>
VelkTypePtr* ObjectOf<Test>::type = nullptr;

// An attribute's address as a type-init declares it: its field's offset.
inline void* at(long offset) { return reinterpret_cast<void*>(offset); }

}  // namespace

#endif
