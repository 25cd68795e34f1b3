// A fault that no handler takes ends the process at once, with a line on the
// error output and a failing status. Under Wine such a fault starts the
// debugger, which may leave the process hanging, or, for a fault in a thread
// other than the main one, end it with status 0.
#if defined(_WIN32)
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI endProcess(EXCEPTION_POINTERS* e) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "unhandled exception %08lx at %p in thread %lu\n",
                          e->ExceptionRecord->ExceptionCode, e->ExceptionRecord->ExceptionAddress,
                          GetCurrentThreadId());
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, n > 0 ? DWORD(n) : 0, &written, 0);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

struct Install {
    Install() { SetUnhandledExceptionFilter(endProcess); }
} install;

}  // namespace
#endif
