/* order <DLL>... <last DLL>: a C program, on no compiler runtime DLL, that
   loads the DLLs in the order given and calls velk_resolver_throws() of the
   last (0 for success): the order of loads under which exceptions of a C++
   DLL on the compiler's runtime DLLs pass the runtime's frames. */
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    HMODULE last = 0;
    int i;
    for (i = 1; i < argc; ++i) {
        last = LoadLibraryA(argv[i]);
        if (!last) {
            printf("FAILED: cannot load %s (error %lu)\n", argv[i], GetLastError());
            return 1;
        }
    }
    if (!last) return 2;
    int (*run)(void) = (int (*)(void))GetProcAddress(last, "velk_resolver_throws");
    if (!run) {
        printf("FAILED: %s has no velk_resolver_throws\n", argv[argc - 1]);
        return 1;
    }
    return run();
}
