// The checks of the install programs: each one that fails is printed and
// counted in `failures`.
#ifndef INSTALL_CHECK_H
#define INSTALL_CHECK_H

#include <cstdio>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

}  // namespace

#define CHECK(condition) check((condition), #condition)

#endif
