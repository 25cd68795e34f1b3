// Reading a string attribute by name, as generic code does.
#ifndef TESTS_AP201_READ_BY_NAME_H
#define TESTS_AP201_READ_BY_NAME_H

#include "velk/velk.h"

// The value of the string attribute `name` of `o`; null when it has none.
inline const char* readString(VelkObject* o, const char* name) {
    VelkAttribute* a = o->getAttribute(name);
    if (!a) return 0;
    VelkDataPtr d = o->slotAddress(a, 0);
    return d.ptr ? *static_cast<char**>(d.ptr) : 0;
}

#endif
