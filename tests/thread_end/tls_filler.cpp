// A library whose thread-local storage is of the initial-exec model: loaded
// by dlopen, it takes its block from the process's spare static storage.
#include <cstddef>

static __thread __attribute__((tls_model("initial-exec"))) char block[TLS_FILLER_BYTES];

extern "C" __attribute__((visibility("default"))) char* tls_filler_block() { return block; }
