// A library whose thread-local storage is of the global-dynamic model: it
// loads without spare static storage, and each thread's block of it is
// made on the thread's first use.
static __thread __attribute__((tls_model("global-dynamic"))) char block[16];

extern "C" __attribute__((visibility("default"))) char* tls_dynamic_block() { return block; }
