// What a thread keeps for itself: one state, made on its first need and
// given back by one end per platform, and the plain marks beside it.
//
// The program's own end-of-thread code (thread-local destructors of the
// executable and of its libraries, thread-specific key destructors, the
// detach notifications of other DLLs) may run before that end or after it.
// Before it, the runtime serves it from the thread's state as usual. After
// it, the thread has no state and never makes another: every path that
// would use one takes a shared path that keeps nothing for the thread (a
// read by name looks its name up each time, a string of an object outside
// designs is cut from the pool under its lock, a trace records nothing),
// and nothing the end gave back is reached again. The marks (ThreadMarks)
// are the runtime's thread-local storage, there until the thread is gone
// (a block that the loader made for the thread goes after everything that
// runs at its end).
//
// Linux: the end is the destructor of a thread-specific key, which runs
// after every thread-local destructor of the thread (keys made before it
// run before it, keys made after it after it). The runtime is never
// unloaded (it is linked not to be), so the destructor stays mapped.
//
// Windows: the end is the runtime's own thread-detach notification. The
// loader sends it after every fiber-local callback and after the detach
// notifications of the DLLs that use the runtime (where their thread-local
// destructors run, unless they ran as a thread of the C runtime exited),
// but before the executable's thread-local destructors in a thread made
// with CreateThread. Once a thread has used it, the runtime stays loaded
// for the process, so no thread's end calls into an unloaded DLL.
#include "internal.h"

#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

using namespace velk_internal;

namespace {

// The states that live now, in all threads (atomic).
size_t liveStates = 0;

ThreadState* makeState() {
    ThreadState* t = new (std::nothrow) ThreadState();
    if (t) __atomic_fetch_add(&liveStates, 1, __ATOMIC_RELAXED);
    return t;
}

// The end of a thread's state: its room goes back to the pool for the
// threads that follow, the rest to the heap.
void endState(ThreadState* t) {
    giveBackRoom(t->roomNext, t->roomLeft);
    delete t;
    __atomic_fetch_sub(&liveStates, 1, __ATOMIC_RELAXED);
}

}  // namespace

#if defined(_WIN32)

namespace velk_internal {
// The template of the marks in the image's thread-local storage, which
// the loader copies for every thread, also for threads that were running
// when the runtime was loaded. (Its section sorts before the one that ends
// the template.)
__attribute__((section(".tls$VELK"))) ThreadMarks threadMarksImage = {};
}

namespace velk_internal {

void stayLoaded() {
    static bool pinned = false;  // set once, by any thread (atomic)
    if (__atomic_load_n(&pinned, __ATOMIC_ACQUIRE)) return;
    HMODULE self;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&stayLoaded), &self);
    __atomic_store_n(&pinned, true, __ATOMIC_RELEASE);
}

}  // namespace velk_internal

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_THREAD_DETACH) {
        ThreadMarks& m = marks();
        ThreadState* t = m.state;
        m.state = 0;
        m.ended = true;
        if (t) endState(t);
    }
    return TRUE;
}

namespace velk_internal {

ThreadState* newThreadState() {
    ThreadMarks& m = marks();
    if (m.ended) return 0;
    stayLoaded();
    m.state = makeState();
    return m.state;
}

}  // namespace velk_internal

#else

namespace velk_internal {

__thread ThreadMarks threadMarks __asm__("velk_thread_marks") = {};

#if defined(__x86_64__)

long staticMarksOffset __asm__("velk_static_marks_offset") = 0;

// Where glibc's loader keeps a block it makes per thread: each thread's
// vector of blocks (at %fs:8) holds the loader's generation it is up to,
// then two words a module, the first the address of the thread's block,
// -1 until it is made; a vector of a generation before the runtime's may
// not hold the runtime's slot yet. (The marks' TLS descriptor makes the
// same test before it answers.) Set as the runtime loads, before any other
// thread uses it, where the loading thread's vector holds the block that
// the descriptor answered; otherwise the generation is one that no vector
// reaches, and every use asks the loader.
unsigned long dynamicMarksGeneration __asm__("velk_dynamic_marks_generation") = ~0ul;
unsigned long dynamicMarksSlot __asm__("velk_dynamic_marks_slot") = 0;  // bytes into the vector
long dynamicMarksOffset __asm__("velk_dynamic_marks_offset") = 0;       // of the marks in the block

}  // namespace velk_internal

// This thread's distance of the marks from the thread pointer. marks()
// calls it from anywhere, so it keeps every register but %rax. A thread
// whose block the loader has made reads it from its vector of blocks, with
// %rax alone; otherwise (its first use) it asks the loader, which may make
// the block, by a call that keeps the general registers on the stack and
// the others with fxsave, the stack aligned for it.
extern "C" __attribute__((used, visibility("hidden"))) long velk_marks_offset_of_thread() {
    char* thread;
    __asm__("movq %%fs:0, %0" : "=r"(thread));
    return reinterpret_cast<char*>(&velk_internal::threadMarks) - thread;
}
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl velk_marks_offset\n"
    ".hidden velk_marks_offset\n"
    ".type velk_marks_offset, @function\n"
    "velk_marks_offset:\n"
    "\t.cfi_startproc\n"
#if defined(__GLIBC__)
    "\tmovq %fs:8, %rax\n"
    "\tmovq (%rax), %rax\n"
    "\tcmpq velk_dynamic_marks_generation(%rip), %rax\n"
    "\tjb 1f\n"
    "\tmovq %fs:8, %rax\n"
    "\taddq velk_dynamic_marks_slot(%rip), %rax\n"
    "\tmovq (%rax), %rax\n"
    "\tcmpq $-1, %rax\n"
    "\tje 1f\n"
    "\taddq velk_dynamic_marks_offset(%rip), %rax\n"
    "\tsubq %fs:0, %rax\n"
    "\tret\n"
    "1:\n"
#endif
    "\tpushq %rbp\n"
    "\t.cfi_def_cfa_offset 16\n"
    "\t.cfi_offset %rbp, -16\n"
    "\tmovq %rsp, %rbp\n"
    "\t.cfi_def_cfa_register %rbp\n"
    "\tandq $-16, %rsp\n"
    "\tpushq %rcx\n\tpushq %rdx\n\tpushq %rsi\n\tpushq %rdi\n"
    "\tpushq %r8\n\tpushq %r9\n\tpushq %r10\n\tpushq %r11\n"
    "\tsubq $512, %rsp\n"
    "\tfxsave (%rsp)\n"
    "\tcall velk_marks_offset_of_thread\n"
    "\tfxrstor (%rsp)\n"
    "\taddq $512, %rsp\n"
    "\tpopq %r11\n\tpopq %r10\n\tpopq %r9\n\tpopq %r8\n"
    "\tpopq %rdi\n\tpopq %rsi\n\tpopq %rdx\n\tpopq %rcx\n"
    "\tmovq %rbp, %rsp\n"
    "\tpopq %rbp\n"
    "\t.cfi_def_cfa %rsp, 8\n"
    "\tret\n"
    "\t.cfi_endproc\n"
    ".size velk_marks_offset, .-velk_marks_offset\n");

namespace velk_internal {

namespace {

// How threads reach the marks, asked of the marks' TLS descriptor: for a
// block in static thread-local storage, the descriptor's call answers the
// block's distance from the thread pointer, which is the descriptor's
// argument, and below the thread pointer. The argument of a block made per
// thread is the loader's, which on glibc tells where each thread's vector
// of blocks holds it. The call may make this thread's block, in the
// loader's code, which keeps only the general registers: it is made with
// the stack aligned and past its red zone, and every other register is
// given up.
__attribute__((constructor)) void findMarks() {
    long offset, argument;
    __asm__ volatile(
        "movq %%rsp, %%rdx\n\t"
        "leaq -128(%%rsp), %%rsp\n\t"
        "andq $-16, %%rsp\n\t"
        "leaq velk_thread_marks@tlsdesc(%%rip), %%rax\n\t"
        "call *velk_thread_marks@tlscall(%%rax)\n\t"
        "movq %%rdx, %%rsp\n\t"
        "leaq velk_thread_marks@tlsdesc(%%rip), %%rcx\n\t"
        "movq 8(%%rcx), %%rcx"
        : "=a"(offset), "=c"(argument)
        :
        : "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3",
          "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
          "xmm15");
    char* thread;
    __asm__("movq %%fs:0, %0" : "=r"(thread));
    if (thread + offset != reinterpret_cast<char*>(&threadMarks)) return;
    if (offset == argument && offset < 0) {
        staticMarksOffset = offset;
        return;
    }
#if defined(__GLIBC__)
    // glibc's argument for a block made per thread: the module, the marks'
    // offset in its block and the generation that loaded the module.
    struct Argument {
        unsigned long module, offset, generation;
    };
    const Argument* a = reinterpret_cast<const Argument*>(argument);
    char** blocks;  // this thread's vector, its length in the two words before it
    __asm__("movq %%fs:8, %0" : "=r"(blocks));
    unsigned long length = reinterpret_cast<unsigned long>(blocks[-2]);
    if (!a || a->module == 0 || a->module > length ||
        a->generation > reinterpret_cast<unsigned long>(blocks[0]))
        return;
    char* block = blocks[2 * a->module];
    if (block == reinterpret_cast<char*>(-1) || block + a->offset != thread + offset) return;
    dynamicMarksSlot = 16 * a->module;
    dynamicMarksOffset = static_cast<long>(a->offset);
    dynamicMarksGeneration = a->generation;
#endif
}

}  // namespace

#endif

}  // namespace velk_internal

namespace {

pthread_key_t stateKey;

void stateEnds(void* state) {
    ThreadMarks& m = marks();
    m.state = 0;
    m.ended = true;
    endState(static_cast<ThreadState*>(state));
}

// Whether the key of the states was made: on the first need, in any thread.
bool keyed() {
    static const bool made = pthread_key_create(&stateKey, stateEnds) == 0;
    return made;
}

// A fork: the child's only thread is the forking one, whose state (and
// marks) it keeps; the states of the other threads are not the child's (it
// does not free them), and it counts only its own.
void prepareFork() {
    keyed();  // (not made halfway by another thread, then)
    lockTypesForFork();
    lockMemoryForFork();
}
void afterForkInParent() {
    unlockMemoryAfterFork();
    unlockTypesAfterFork();
}
void afterForkInChild() {
    resetMemoryInChild();
    resetTypesInChild();
    __atomic_store_n(&liveStates, marks().state ? 1 : 0, __ATOMIC_RELAXED);
}

__attribute__((constructor)) void handleForks() { pthread_atfork(prepareFork, afterForkInParent, afterForkInChild); }

}  // namespace

namespace velk_internal {

ThreadState* newThreadState() {
    ThreadMarks& m = marks();
    if (m.ended) return 0;
    if (!keyed()) return 0;
    ThreadState* t = makeState();
    if (t && pthread_setspecific(stateKey, t) != 0) {
        endState(t);
        return 0;
    }
    m.state = t;
    return t;
}

}  // namespace velk_internal

#endif

size_t velk_thread_states() { return __atomic_load_n(&liveStates, __ATOMIC_RELAXED); }
