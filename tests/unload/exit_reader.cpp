// A library that the program links, whose static object is built before
// the program's and destroyed after them: it reads the records as the
// process ends (read_at_exit.h).
#include "read_at_exit.h"

#if defined(_WIN32)
#  define EXIT_READER_EXPORT __declspec(dllexport)
#else
#  define EXIT_READER_EXPORT __attribute__((visibility("default")))
#endif

namespace {
ReadAtExit reader("a library it links");
}

EXIT_READER_EXPORT ReadAtExit& velk_library_reader() { return reader; }
