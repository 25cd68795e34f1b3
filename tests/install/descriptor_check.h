// The check that code linked with one schema library makes of the library's
// descriptor, on every platform: it is the one the library's own file holds
// (`own`, as the platform finds it there), and of the library's schema.
// Built with SCHEMA (the schema name); `module` names the file that holds
// the descriptor the code uses, `library` the library's.
#ifndef VELK_DESCRIPTOR_CHECK_H
#define VELK_DESCRIPTOR_CHECK_H

#include <cstdio>
#include <cstring>

#include "stp_address.h"

namespace {

// Prints what differs, prefixed with `who`; returns the number of
// differences. (Of this module alone: a plugin's own descriptor is not its
// host's.)
int check_descriptor(const char* who, const void* own, const char* module, const char* library) {
    int failures = 0;
    if (own != static_cast<const void*>(&velktype_stp_address)) {
        std::printf("FAILED: %s: velktype_stp_address is in %s, not the one of %s\n", who, module, library);
        ++failures;
    }
    velktype_stp_address->force_load();
    const char* schema = velktype_stp_address->schemaName();
    if (!schema || std::strcmp(schema, SCHEMA) != 0) {
        std::printf("FAILED: %s: velktype_stp_address is of schema %s, not %s\n", who,
                    schema ? schema : "(null)", SCHEMA);
        ++failures;
    }
    return failures;
}

}  // namespace

#endif
