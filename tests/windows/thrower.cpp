// A user's DLL on ap201 whose functions throw to the program that calls
// them, and catch what the program's code they call throws. Exported as
// everything is, there being no dllexport.
#include "stp_address.h"

#include <cstring>
#include <stdexcept>

// Throws std::runtime_error(what) with a design and its object on the frame,
// which the unwinding destroys.
extern "C" void velk_throw_from_dll(const char* what) {
    VelkDesign design("thrower");
    new (&design) stp_address(0, "1", "Main Street", 0, 0, 0, 0, 0, 0, 0, 0, 0);
    throw std::runtime_error(what);
}

// Calls `code` and catches the std::exception it throws: 0 when its what()
// is `what`.
extern "C" int velk_catch_in_dll(void (*code)(), const char* what) {
    try {
        code();
    } catch (const std::exception& e) {
        return std::strcmp(e.what(), what) == 0 ? 0 : 2;
    }
    return 1;
}
