// An executable on one schema library with a static library on another
// (plugin.cpp built as a static library): each part checks its own library.
// Built with the defines of plugin_check.h for the executable's library.
#include "plugin_check.h"

extern "C" int velk_plugin_check(const char* who);

int main() {
    int failures = check_own_library("the executable");
    failures += velk_plugin_check("its static library");
    return failures ? 1 : 0;
}
