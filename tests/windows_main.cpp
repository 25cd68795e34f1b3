// The tests' main on Windows.
//
// There gtest keeps a thread for each thread that uses one of its
// thread-locals (a scoped trace, a failure), which waits for that thread's
// end; the main thread's waits until the process exits. Started by a test's
// last moments, it would still be starting as the process exits, and Wine's
// ending a thread that is still starting may bring the whole process down (a
// SIGSEGV in Wine's own signal handler, after the tests passed). Here it is
// started before the tests, and waited for until it runs.
//
// A fault that no handler takes, in any thread, ends the process at once
// with a line on the error output and a failing status. Left to Wine, it
// starts the debugger, which may leave the process hanging or, for a fault
// in a thread other than the main one, end it with status 0.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

namespace {

HANDLE threadRuns = CreateEventA(0, TRUE, FALSE, 0);

// Called in each new thread as it begins to run code of this program.
void NTAPI threadAttached(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) SetEvent(threadRuns);
}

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

}  // namespace

extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK velkTestThreadAttached =
    threadAttached;

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(endProcess);
    testing::InitGoogleTest(&argc, argv);
    { testing::ScopedTrace first(__FILE__, __LINE__, "gtest's thread for the main thread"); }
    WaitForSingleObject(threadRuns, INFINITE);
    return RUN_ALL_TESTS();
}
