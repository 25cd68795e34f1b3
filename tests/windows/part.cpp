// A user's library, static or a DLL, linked with one schema library: its
// code checks what it sees through velk_check_<name>() (exported from a DLL
// as everything is, there being no dllexport). Built with the defines of
// check.h for its library, and CHECK_FUNCTION.
#include "check.h"

extern "C" int CHECK_FUNCTION(const char* who) { return check_own_library(who); }
