// The generated checks of generic access (one per entity class of a library).
#ifndef ACCESSOR_CHECKS_H
#define ACCESSOR_CHECKS_H

#include <string>

#include "velk/velk.h"

struct AccessorCheck {
    const char* cls;
    std::string (*run)(VelkDesign* design);  // empty when every attribute agrees
};

extern const AccessorCheck accessorChecks[];
extern const unsigned accessorCheckCount;

#endif
