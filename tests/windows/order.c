/* order <DLL>... <last DLL>: a C program, on no compiler runtime DLL, that
   loads the DLLs in the order given and calls velk_late_throws() of the last
   (0 for success), then unloads them in the opposite order, twice:
   exceptions of a C++ DLL on the compiler's runtime DLLs that pass the
   package's frames, whether the package's DLLs loaded before
   libgcc_s_dw2-1.dll (with their own unwinder) or after it, and also after
   those of the first round have unloaded. */
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    HMODULE loaded[16];
    int count = argc - 1, round, i;
    if (count < 1 || count > 16) return 2;
    for (round = 0; round < 2; ++round) {
        int (*run)(void);
        for (i = 0; i < count; ++i) {
            loaded[i] = LoadLibraryA(argv[i + 1]);
            if (!loaded[i]) {
                printf("FAILED: cannot load %s (error %lu)\n", argv[i + 1], GetLastError());
                return 1;
            }
        }
        run = (int (*)(void))GetProcAddress(loaded[count - 1], "velk_late_throws");
        if (!run) {
            printf("FAILED: %s has no velk_late_throws\n", argv[count]);
            return 1;
        }
        if (run() != 0) return 1;
        for (i = count; i-- > 0;) FreeLibrary(loaded[i]);
    }
    return 0;
}
