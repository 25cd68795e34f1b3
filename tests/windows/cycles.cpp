// cycles <DLL> [<function> | -] [<bytes>]: loads and unloads the DLL 2,000
// times, more than a process has TLS indexes, with the runtime held loaded
// throughout; given a function, calls it (extern "C" int f(const char*), 0
// for success) on each load. Each cycle must keep no TLS index, and no heap
// memory beyond <bytes> (default 0): what the runtime keeps for the process
// it keeps on the first loads, before the counts are taken. As any C++
// program linked with the package's toolchain file that uses the standard
// library, it holds the compiler's runtime DLLs (here for std::string): a
// plugin on them finds them loaded. Linked with -static, it holds none.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The TLS indexes still free in the process: each is taken, and all are
// given back.
unsigned free_tls_indexes() {
    static DWORD taken[4096];
    unsigned count = 0;
    while (count < sizeof taken / sizeof taken[0]) {
        DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) break;
        taken[count++] = index;
    }
    for (unsigned i = 0; i < count; ++i) TlsFree(taken[i]);
    return count;
}

// The bytes of the busy blocks of every heap of the process.
unsigned long long heap_bytes() {
    HANDLE heaps[256];
    DWORD count = GetProcessHeaps(256, heaps);
    unsigned long long bytes = 0;
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = 0;
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return bytes;
}

// One load, call and unload; false (having said why) when one fails.
bool cycle(const char* dll, const char* function) {
    HMODULE module = LoadLibraryA(dll);
    if (!module) {
        std::printf("FAILED: cannot load %s (error %lu)\n", dll, GetLastError());
        return false;
    }
    bool ok = true;
    if (function) {
        typedef int (*Check)(const char*);
        Check check = reinterpret_cast<Check>(GetProcAddress(module, function));
        if (!check) {
            std::printf("FAILED: %s has no %s\n", dll, function);
            ok = false;
        } else if (check("the plugin") != 0) {
            ok = false;
        }
    }
    if (!FreeLibrary(module)) {
        std::printf("FAILED: cannot unload %s\n", dll);
        ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string name = argv[1];
    const char* dll = name.c_str();
    const char* function = argc > 2 && std::string(argv[2]) != "-" ? argv[2] : 0;
    const long long allowed = argc > 3 ? std::atoll(argv[3]) : 0;
    if (!LoadLibraryA(RUNTIME)) {
        std::printf("FAILED: cannot load %s\n", RUNTIME);
        return 1;
    }
    const int warm = 20, cycles = 2000;
    for (int i = 0; i < warm; ++i)
        if (!cycle(dll, function)) return 1;
    unsigned tls_before = free_tls_indexes();
    unsigned long long heap_before = heap_bytes();
    for (int i = 0; i < cycles; ++i)
        if (!cycle(dll, function)) {
            std::printf("FAILED: at cycle %d of %s\n", i, dll);
            return 1;
        }
    unsigned tls_after = free_tls_indexes();
    unsigned long long heap_after = heap_bytes();
    long long grown = static_cast<long long>(heap_after - heap_before);
    std::printf("%s: %d cycles: free TLS indexes %u -> %u, heap bytes %llu -> %llu\n", dll, cycles,
                tls_before, tls_after, heap_before, heap_after);
    int failures = 0;
    if (tls_after < tls_before) {
        std::printf("FAILED: %s keeps %u TLS indexes in %d cycles\n", dll, tls_before - tls_after,
                    cycles);
        ++failures;
    }
    // Heap blocks come in steps of 8 bytes or more: one kept a cycle shows.
    if (grown > allowed * cycles) {
        std::printf("FAILED: %s keeps %lld heap bytes in %d cycles\n", dll, grown, cycles);
        ++failures;
    }
    return failures ? 1 : 0;
}
