// What code linked with one toolset's runtime sees of it, in a process that
// holds the runtime of another toolset too (its own is loaded there first, or
// the other): a runtime of its own. Its registry holds the built-in types and
// those of its own schema library, none of the other toolset's library, and
// its reads outside any design reach the default resolver it set, whatever
// the other runtime's users set after it.
// Built with the defines of plugin_check.h and RUNTIME (the file name of the
// runtime it is linked with), after plugin_check.h.
#ifndef VELK_RUNTIME_CHECK_H
#define VELK_RUNTIME_CHECK_H

#include <cstdio>
#include <cstring>

#include "velk/hooks.h"

namespace {

// This module's resolver answers with the address of its own `mark`.
char mark;

void* answer_mark(VelkObject*, void*, void* context) { return context; }

void set_own_resolver() { velk_set_default_resolver(answer_mark, &mark); }

// Prints what differs from a runtime of its own, prefixed with `who`;
// returns the number of differences.
int check_own_runtime(const char* who) {
    int failures = 0;
    const char* runtime = module_of(reinterpret_cast<const void*>(&velk_type_count));
    if (std::strcmp(runtime, RUNTIME) != 0) {
        std::printf("FAILED: %s: its calls of the runtime reach %s, not %s\n", who, runtime, RUNTIME);
        ++failures;
    }
    const char* library = base_name(LIBRARY);
    unsigned count = velk_type_count(), foreign = 0;
    const char* other = 0;
    // A record of no module is one of the built-in types.
    for (unsigned i = 0; i < count; ++i) {
        const void* made_by = velk_type_at(i)->module();
        if (made_by && std::strcmp(module_of(made_by), library) != 0) {
            ++foreign;
            other = module_of(made_by);
        }
    }
    if (foreign) {
        std::printf("FAILED: %s: %u of the %u types its runtime knows are of %s, not of %s\n", who, foreign,
                    count, other, library);
        ++failures;
    }
    void* slot = VELK_UNRESOLVED;
    void* found = access_object(0, &slot);
    if (found != &mark) {
        std::printf("FAILED: %s: a read outside any design reaches the resolver of %s, not its own\n", who,
                    found ? module_of(found) : "(none)");
        ++failures;
    }
    return failures;
}

}  // namespace

#endif
