// A library on ap201 whose thread-local destructors use the runtime as the
// thread that armed them ends. Each run is counted, with what it found
// wrong, for the test to read once the thread has ended.
#ifndef TESTS_THREAD_END_LATE_LIBRARY_H
#define TESTS_THREAD_END_LATE_LIBRARY_H

#if defined(_WIN32)
#  if defined(LATE_LIBRARY_BUILD)
#    define LATE_API __declspec(dllexport)
#  else
#    define LATE_API __declspec(dllimport)
#  endif
#else
#  define LATE_API __attribute__((visibility("default")))
#endif

// At the end of the calling thread: two strings written on an object
// outside designs and read back.
LATE_API void late_write_two_strings();
// At the end of the calling thread, which has not used the runtime before:
// a string written on an object outside designs, read back by name.
LATE_API void late_first_use();
// The bytes of that string, its terminator included.
const unsigned late_first_use_bytes = sizeof "written as the thread first used the runtime, run 00000";

// Runs since the last reset, and the wrong answers they found.
LATE_API int late_runs();
LATE_API int late_wrong();
LATE_API void late_reset();

#endif
