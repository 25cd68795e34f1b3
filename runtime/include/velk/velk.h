// The object runtime's interface.
#ifndef VELK_VELK_H
#define VELK_VELK_H

#include "velk/config.h"
#include "velk/object.h"
#include "velk/union.h"
#include "velk/aggregate.h"
#include "velk/type.h"
#include "velk/design.h"

#endif
