// An executable on one schema library with users' libraries (part.cpp) on
// one: static libraries a_on_ap201 and b_on_ap201 (WITH_A, WITH_B), or the
// DLL dll_on_ap201 (WITH_DLL). Each part checks its own library. Built with
// the defines of check.h for the executable's library.
#include "check.h"

extern "C" int velk_check_a_on_ap201(const char* who);
extern "C" int velk_check_b_on_ap201(const char* who);
extern "C" int velk_check_dll_on_ap201(const char* who);

int main() {
    int failures = check_own_library("the executable");
#ifdef WITH_A
    failures += velk_check_a_on_ap201("its static library a_on_ap201");
#endif
#ifdef WITH_B
    failures += velk_check_b_on_ap201("its static library b_on_ap201");
#endif
#ifdef WITH_DLL
    failures += velk_check_dll_on_ap201("its DLL dll_on_ap201");
#endif
    return failures ? 1 : 0;
}
