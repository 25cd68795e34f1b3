/* handover <DLL>... <slow DLL> <arriving DLL>: a C program, on no compiler
   runtime DLL, that loads the package's DLLs given first (they begin on their
   own unwinder), then the slow DLL (slow_init.cpp). One thread runs the slow
   DLL's type-init, which holds the runtime's lock of type loads and makes
   nested force_load calls, while another loads the arriving DLL
   (arriving.cpp): libgcc_s_dw2-1.dll arrives with it, and its start-up,
   under the loader lock, waits for the type lock. Neither the nested calls
   nor the thread's first state, made by a read by name meanwhile, may wait
   for the loader lock: both threads end. The hand-over is left to a
   later call, after which the arriving DLL's exception passes the package's
   frames. A thread that has not ended after 60 s has waited for ever: the
   program says FAILED and ends with exit code 1 (without the process's
   detach, which would wait for the loader lock too). */
#include <windows.h>

#include <stdio.h>

typedef unsigned (*SlowInit)(HANDLE type_lock_held, HANDLE loading, int* made_state);

static HMODULE slow;
static const char* arriving_name;
static HANDLE type_lock_held, loading;
static unsigned nested;
static int made_state;
static HMODULE arriving;

static DWORD WINAPI run_slow_init(void* unused) {
    SlowInit init = (SlowInit)GetProcAddress(slow, "velk_slow_init");
    (void)unused;
    if (!init) return 1;
    nested = init(type_lock_held, loading, &made_state);
    return 0;
}

static DWORD WINAPI load_arriving(void* unused) {
    (void)unused;
    arriving = LoadLibraryA(arriving_name);
    return arriving ? 0 : 1;
}

static void waited_for_ever(const char* what) {
    printf("FAILED: %s\n", what);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 1);
}

int main(int argc, char** argv) {
    const DWORD deadline = 60000;
    char name[64];
    HANDLE threads[2];
    DWORD status;
    int (*throws)(void);
    int i;
    if (argc < 3) return 2;
    for (i = 1; i < argc - 1; ++i) {
        HMODULE loaded = LoadLibraryA(argv[i]);
        if (!loaded) {
            printf("FAILED: cannot load %s (error %lu)\n", argv[i], GetLastError());
            return 1;
        }
        if (i == argc - 2) slow = loaded;
    }
    arriving_name = argv[argc - 1];
    sprintf(name, "velk_handover_%lu", GetCurrentProcessId());
    type_lock_held = CreateEventA(0, TRUE, FALSE, 0);
    loading = CreateEventA(0, TRUE, FALSE, name);
    if (!type_lock_held || !loading) return 2;

    threads[0] = CreateThread(0, 0, run_slow_init, 0, 0, 0);
    if (!threads[0]) return 2;
    if (WaitForSingleObject(type_lock_held, deadline) != WAIT_OBJECT_0)
        waited_for_ever("the slow type-init did not begin");
    threads[1] = CreateThread(0, 0, load_arriving, 0, 0, 0);
    if (!threads[1]) return 2;
    if (WaitForMultipleObjects(2, threads, TRUE, deadline) != WAIT_OBJECT_0)
        waited_for_ever("the slow type-init's nested force_load calls or its thread's first state, "
                        "and the load of a DLL on libgcc_s_dw2-1.dll beside them wait for each other");
    for (i = 0; i < 2; ++i)
        if (!GetExitCodeThread(threads[i], &status) || status != 0) {
            printf("FAILED: %s\n", i == 0 ? "the slow type-init did not run" : "cannot load the arriving DLL");
            return 1;
        }
    if (nested == 0) {
        printf("FAILED: no nested force_load call while the arriving DLL loaded\n");
        return 1;
    }
    if (!made_state) {
        printf("FAILED: the slow type-init's read by name did not make its thread's first state\n");
        return 1;
    }
    printf("the slow type-init and the arriving DLL's load: both ended\n");

    throws = (int (*)(void))GetProcAddress(arriving, "velk_arriving_throws");
    if (!throws || throws() != 0) {
        printf("FAILED: the arriving DLL's type-init: not caught as thrown\n");
        return 1;
    }
    printf("thrown by the arriving DLL's type-init: caught\n");
    return 0;
}
