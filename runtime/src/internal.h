// State shared by the runtime's sources.
#ifndef VELK_INTERNAL_H
#define VELK_INTERNAL_H

#include "velk/velk.h"
#include "velk/hooks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace velk_internal {

struct ThreadState;
struct Lookups;

// Sections destroyed so far, in any thread (atomic): an allocation still
// pending when one went is checked against the live design memory.
extern unsigned long sectionsGone;

// The allocation that the next VelkObject constructor in its range claims:
// the latest velk_new of this thread. It goes with the next velk_new (also
// one that fails) and with its section.
struct Pending {
    char* start;
    unsigned size;
    VelkDesignSection* section;
    unsigned long gone;  // sectionsGone when it was made
};

// The plain values each thread keeps for itself, zero when the thread
// starts; only that thread uses them. They live in the thread-local
// storage of the runtime's image, which lasts as long as the thread (also
// through everything that runs at its end). On Windows it is the image's
// own thread-local storage (the compiler's there is emulated, made on
// first use and given back before the thread's end is done). On ELF the
// model is dynamic, so that the runtime loads by dlopen however much
// static thread-local storage the process used before; where the loader
// placed the runtime's block in static storage after all (it was loaded
// with the program, or there was room), the marks are reached from the
// thread pointer at a distance found as it loads, a test and a load more
// than with the initial-exec model. Everything else a thread keeps is in
// its ThreadState.
struct ThreadMarks {
    bool tracing;                     // the thread records what it does itself
    bool ended;                       // the thread's end has given its state back
    unsigned failAllocations;         // velk_fail_next_allocations
    unsigned failElementAllocations;  // velk_fail_next_element_allocations
    Pending pending;
    VelkType* scratchLoading;  // see declaringOn (records.h)
    void* loadStep;            // the innermost type-init this thread runs (typeinit.cpp)
    ThreadState* state;        // null until its first need, and after the end
};
#if defined(_WIN32)
extern "C" unsigned long _tls_index;
extern "C" char _tls_start;
extern ThreadMarks threadMarksImage;  // in the image's thread-local template
inline ThreadMarks& marks() {
    char** blocks;  // the thread's blocks of static thread-local storage, one per image
#if defined(__x86_64__)
    __asm__("movq %%gs:0x58, %0" : "=r"(blocks));
#else
    __asm__("movl %%fs:0x2C, %0" : "=r"(blocks));
#endif
    return *reinterpret_cast<ThreadMarks*>(blocks[_tls_index] +
                                           (reinterpret_cast<char*>(&threadMarksImage) - &_tls_start));
}
#else
// (Its symbol is named for the assembly in thread.cpp.)
extern __thread __attribute__((visibility("hidden"))) ThreadMarks threadMarks __asm__("velk_thread_marks");
#if defined(__x86_64__)
// The distance of the marks from the thread pointer, the same in every
// thread, when the runtime's block is in static thread-local storage;
// otherwise 0, and each use makes a call (velk_marks_offset, thread.cpp)
// that reads the thread's distance where the loader keeps it, or asks the
// loader on the thread's first use, and keeps every register but the one
// it answers in, like a TLS descriptor's. The test and the call are one
// assembly statement, which the compiler sees as plain instructions, so
// that the paths that reach the marks stay as they were around it. Set as
// the runtime loads, before any other thread uses it.
extern long staticMarksOffset __asm__("velk_static_marks_offset") __attribute__((visibility("hidden")));
inline ThreadMarks& marks() {
    char* m;
    __asm__("movq velk_static_marks_offset(%%rip), %0\n\t"
            "testq %0, %0\n\t"
            "jnz 1f\n\t"
            "leaq -128(%%rsp), %%rsp\n\t"  // past the red zone
            "call velk_marks_offset\n\t"
            "leaq 128(%%rsp), %%rsp\n"
            "1:\n\t"
            "addq %%fs:0, %0"
            : "=a"(m)
            :
            : "cc");
    return *reinterpret_cast<ThreadMarks*>(m);
}
#else
inline ThreadMarks& marks() { return threadMarks; }
#endif
#endif

// Tracing, per thread: a thread records what it does itself.
inline bool tracing() { return marks().tracing; }
void record(const VelkEvent& event);
VelkEvent event(VelkEvent::Kind kind);
const char* keepText(const char* text);  // a copy that lives as long as the trace

inline void setPending(ThreadMarks& m, void* start, unsigned size, VelkDesignSection* section) {
    Pending& pending = m.pending;
    pending.start = static_cast<char*>(start);
    pending.size = size;
    pending.section = section;
    pending.gone = __atomic_load_n(&sectionsGone, __ATOMIC_RELAXED);
}
// Whether `p` lies in memory that `section` holds now.
bool inSection(const void* p, VelkDesignSection* section);
inline VelkDesignSection* claimPending(void* object) {
    Pending& pending = marks().pending;
    char* p = static_cast<char*>(object);
    if (pending.start && p >= pending.start && p < pending.start + pending.size) {
        pending.start = 0;
        if (pending.gone != __atomic_load_n(&sectionsGone, __ATOMIC_RELAXED) && pending.section &&
            !inSection(p, pending.section))
            return 0;  // its section went meanwhile, in another thread
        return pending.section;
    }
    return 0;
}

// Bits of an object's runtime state.
enum : unsigned {
    StateModified = 1u,
    StateHeapElements = 2u,  // an aggregate's elements follow an ElementBlock
    StateSet = 4u,           // an aggregate whose elements may be indexed
    StateIndexed = 8u        // an aggregate whose elements are indexed now
};

// The head of an element array on the heap. The elements follow it; an
// indexed set's index follows the elements. Blocks of aggregates in a design
// are listed in their section, which frees them with itself.
struct ElementBlock {
    ElementBlock* prev;
    ElementBlock* next;
    unsigned slots;  // of the index; 0 when there is none
    unsigned flags;  // ElementBlock::Stale, ElementBlock::Repeats
    enum : unsigned {
        Stale = 1u,   // the elements changed behind the index: rebuild before use
        Repeats = 2u  // some element may stand more than once
    };
};

}  // namespace velk_internal

// A section's memory: chunks handed out from the front. Chunks grow with the
// section; large ones are mappings of their own rather than heap blocks.
// Used by the thread that uses the design, as the design is.
struct VelkDesignSection::Arena {
    struct Chunk {
        char* start;
        size_t size;
        bool mapped;
    };
    std::vector<Chunk> chunks;
    size_t chunkSize = 0;  // of the next chunk
    // Bytes of the latest chunk past `left` that still hold what they held
    // before (a chunk used again): they are cleared before they are used.
    size_t uncleared = 0;
    char* next = 0;
    size_t left = 0;
    size_t bytes = 0;
    velk_internal::ElementBlock* blocks = 0;  // element arrays of its aggregates on the heap
    VelkDesignSection* section = 0;           // the section it is the memory of
};

namespace velk_internal {

// Memory of designs: allocations are 8-byte aligned, enough for every field
// (pointers, doubles, ints).
const size_t arenaAlignment = 8;
inline size_t aligned(size_t size) { return (size + arenaAlignment - 1) & ~(arenaAlignment - 1); }
bool inDesignMemory(const void* p);
// `size` bytes (aligned) when the arena's room is short: from the rest of its
// latest chunk once cleared, or from a new chunk; null when there is no memory.
void* arenaRefill(VelkDesignSection::Arena& a, size_t size);
// Makes `size` bytes ready at the front of the latest chunk, when it has them.
bool arenaWiden(VelkDesignSection::Arena& a, size_t size);
// Takes `size` bytes from the front of the arena. Its room (`left` bytes
// past the latest allocation) is zero.
inline void* arenaTake(VelkDesignSection::Arena& a, size_t size) {
    if (size > ~size_t(0) - arenaAlignment) return 0;
    size = aligned(size);
    if (size > a.left) return arenaRefill(a, size);
    char* p = a.next;
    a.next += size;
    a.left -= size;
    a.bytes += size;
    return p;
}
// Grows the allocation at `p` of `size` bytes to `grown` bytes in place when
// it is the section's latest and its chunk has room; false otherwise.
inline bool arenaExtend(VelkDesignSection::Arena& a, void* p, size_t size, size_t grown) {
    size = aligned(size);
    if (static_cast<char*>(p) + size != a.next || grown > ~size_t(0) - arenaAlignment) return false;
    size_t more = aligned(grown) - size;
    if (more > a.left && !arenaWiden(a, more)) return false;
    a.next += more;
    a.left -= more;
    a.bytes += more;
    return true;
}
void linkBlock(VelkDesignSection* section, ElementBlock* block);
void unlinkBlock(VelkDesignSection* section, ElementBlock* block);
// The block moved (realloc): its neighbours and the section learn where.
void relinkBlock(VelkDesignSection* section, ElementBlock* block);
char* storeString(VelkDesignSection* section, const char* text);

// An element slot of an indexed aggregate takes a new value (resolution).
void replaceIndexedElement(VelkObject* aggregate, void** slot, void* value);
// The elements of an indexed aggregate changed where its index did not see.
void indexElementsChanged(VelkObject* aggregate);

// What a value of a type is, as a field or an element holds it. putData
// writes a value only into a slot of the same kind, the value's bytes.
enum ValueKind { RealValue, IntegerValue, TextValue, FlagValue, EnumerationValue, ObjectValue, NoValue };
ValueKind valueKind(VelkType* type);  // runs the type's type-init first
unsigned valueBytes(ValueKind kind);

// Interned strings owned by the runtime.
const char* intern(const char* text);

// Hooks.
bool refuses(const char* alternative);
void* resolve(VelkObject* owner, void* slot);

// Type records.
// Raised by every declaration that changes what a name or base lookup
// answers (but one on a record whose type-init runs), by every withdrawal
// and by every new descriptor: what was remembered from lookups before is
// looked up again. It changes while libraries load or unload, or
// declarations are made by hand outside type-inits, which no other thread
// overlaps, and where a type-init declares on a record loaded before, makes
// a descriptor or withdraws a record, which other threads may overlap
// (lookup.cpp says what they read then); it is read with relaxed atomic
// loads.
extern unsigned long long lookupGeneration;
inline unsigned long long generation() { return __atomic_load_n(&lookupGeneration, __ATOMIC_RELAXED); }
inline void raiseGeneration() { __atomic_fetch_add(&lookupGeneration, 1, __ATOMIC_RELAXED); }

// What classType() and _address() answer for the objects of one virtual
// table, remembered: both depend on the table alone.
// Filled for a type that is loaded, with its lookup by name.
struct Dispatch {
    const void* table;
    VelkType* type;
    ptrdiff_t address;  // of the complete object, from its VelkObject part
    const void* names;  // the type's lookup by name, and its mask
    size_t nameMask;
    unsigned long long generation;  // the stamp of the lookups it took them from
};
void fillDispatch(Dispatch& d, VelkObject* o, const void* table);

// Reads by name remembered: for the objects of one virtual table and one
// name's address, the attribute found, together with the bytes of the name
// as they were then, in the aligned words that hold them and its
// terminator, and the stamp of the lookups that answered. A read that finds
// the same words there while that stamp is the generation answers the same.
struct NameMemo {
    const void* table;
    const char* text;
    unsigned long long generation;
    VelkAttribute* attribute;
    unsigned words;  // 0: unused
    uint64_t image[4];
    uint64_t mask[4];
};

// What one thread remembers and records; only that thread uses it. It goes
// when the thread ends (thread.cpp says when that is).
struct ThreadState {
    alignas(64) NameMemo nameMemos[64][2];  // two ways per set, chosen by the name's address alone
    Dispatch dispatches[64];
    // The free part of a block of the pool that the strings of this thread's
    // objects outside designs are cut from; it goes back to the pool with
    // the state. roomTaken: the bytes of the rooms the thread took, which
    // the size of its next one follows.
    char* roomNext = 0;
    size_t roomLeft = 0;
    size_t roomTaken = 0;
    // The trace (velk_trace_*) and the refused alternatives of this thread.
    std::vector<VelkEvent> events;
    std::deque<std::string> texts;
    bool refuseAll = false;
    std::vector<std::string> refused;
};
// This thread's state, or null: none made yet, or the thread's end has
// given it back.
inline ThreadState* ownState() { return marks().state; }
ThreadState* newThreadState();
inline ThreadState* thisThread() {
    ThreadState* t = ownState();
    return t ? t : newThreadState();
}
// A thread's room goes back to the pool, for the threads that follow.
void giveBackRoom(char* next, size_t left);

inline const void* virtualTable(const VelkObject* o) {
    const void* table;
    std::memcpy(&table, o, sizeof table);
    return table;
}

// What the object's virtual table answers, remembered by this thread; in
// `spare` for a thread without a state.
inline const Dispatch& dispatchOf(VelkObject* o, Dispatch& spare) {
    const void* table = virtualTable(o);
    ThreadState* t = thisThread();
    uintptr_t key = reinterpret_cast<uintptr_t>(table);
    Dispatch& d = t ? t->dispatches[(key ^ (key >> 6) ^ (key >> 12)) & 63] : spare;
    if (!t || d.table != table || d.generation != generation()) fillDispatch(d, o, table);
    return d;
}

// Fork (ELF): the forking thread takes every lock of the runtime before the
// fork, the type lock first (a type-init takes the others), and gives them
// back after it; in the child they start afresh, held as the forking thread
// held them before. thread.cpp registers them.
void lockTypesForFork();
void unlockTypesAfterFork();
void resetTypesInChild();
void lockMemoryForFork();
void unlockMemoryAfterFork();
void resetMemoryInChild();

VelkType* prototypeRecord(const VelkObject* object);
void withdrawPrototype(VelkType* record);
const void* moduleOf(const void* address);

}  // namespace velk_internal

class VelkRuntimeAccess {
public:
    static VelkDesignSection*& section(VelkObject* o) { return o->section_; }
    static unsigned& state(VelkObject* o) { return o->state_; }
    static char*& elements(VelkAggregate* a) { return a->elements_; }
    static VelkDesignSection::Arena* arena(VelkDesignSection* s) { return s->arena_; }
    static VelkType* create();
    static void destroy(VelkType* t);
    static void freeRecord(VelkType* t);  // at once, wherever runs hold it
    static void init(VelkType* t, VelkTypePtr* descriptor, const char* name, unsigned size);
    static void setFunctions(VelkType* t, VelkObject* prototype, VelkCreator creator,
                             VelkTypeInit typeInit, VelkCast cast, VelkConversion conversion);
    static void setFamily(VelkType* t, int family);
    static void markLoaded(VelkType* t);
    // Whether the record's type-init has run (an acquire load: what it
    // declared is seen).
    static bool loaded(const VelkType* t) { return __atomic_load_n(&t->loaded_, __ATOMIC_ACQUIRE) != 0; }
    static void setModule(VelkType* t, const void* module);
    static unsigned position(VelkType* t);
    static void setPosition(VelkType* t, unsigned position);
    static unsigned modulePosition(VelkType* t);
    static void setModulePosition(VelkType* t, unsigned position);
    static void load(VelkType* t);
    // One run of a type-init, withdrawn when it does not finish (typeinit.cpp).
    struct Step;
    // Marks a record that the running step (a Step) declares on.
    static void touch(void* step, VelkType* t);
    // A record let go while type-inits run in this thread: the runs forget
    // it (typeinit.cpp).
    static void forgetInRuns(VelkType* t);
    __attribute__((noinline)) static void touchAnother(void* step, VelkType* t);
    // The record's lookups, built anew from what collectAttributes gave
    // (under the type lock).
    static velk_internal::Lookups* buildLookups(VelkType* t, const std::vector<VelkAttribute*>& attributes);
    // The record's lookups for the present generation (lookup.cpp), built
    // again where they answer for an earlier one.
    static inline const velk_internal::Lookups* ensureLookups(VelkType* t);
    static const velk_internal::Lookups* lookupsBuilt(VelkType* t);
    static VelkType::Impl* impl(VelkType* t) { return t->impl_; }
    static inline VelkAttribute* findName(const void* names, size_t mask, const char* name);
    static bool collectAttributes(VelkType* t, std::vector<VelkAttribute*>& out,
                                  unsigned long long collection, bool ran);
    static size_t fieldOffset(const VelkAttribute* a) { return a->offset_; }
    // The attribute's field in objects of one virtual table, as last found:
    // its distance from their VelkObject part; false for another table.
    // Threads that read the attribute on objects of different tables
    // remember in turn: the table and the distance are one word, written and
    // read whole (relaxed atomics), so that a read never pairs one table with
    // another's distance.
    static const unsigned tableBits = sizeof(void*) == 4 ? 32 : 48;
    static const unsigned long long tableMask = (1ull << tableBits) - 1;
    static const long long offsetBias = sizeof(void*) == 4 ? 0 : 0x8000;
    static bool remembered(const VelkAttribute* a, const void* table, ptrdiff_t& offset) {
        unsigned long long seen = __atomic_load_n(&a->seen_, __ATOMIC_RELAXED);
        if ((seen & tableMask) != reinterpret_cast<uintptr_t>(table) ||
            __atomic_load_n(&a->seenIn_, __ATOMIC_RELAXED) != velk_internal::generation())
            return false;
        offset = sizeof(void*) == 4 ? static_cast<ptrdiff_t>(static_cast<int>(seen >> tableBits))
                                    : static_cast<ptrdiff_t>(static_cast<long long>(seen >> tableBits) - offsetBias);
        return true;
    }
    static void remember(VelkAttribute* a, const void* table, ptrdiff_t offset) {
        unsigned long long key = reinterpret_cast<uintptr_t>(table);
        long long biased = static_cast<long long>(offset) + offsetBias;
        // A table or a distance that does not fit the word is not remembered.
        if ((key & ~tableMask) || (sizeof(void*) != 4 && (biased < 0 || biased > 0xFFFF))) return;
        unsigned long long seen = key | (static_cast<unsigned long long>(biased) << tableBits);
        __atomic_store_n(&a->seenIn_, velk_internal::generation(), __ATOMIC_RELAXED);
        __atomic_store_n(&a->seen_, seen, __ATOMIC_RELAXED);
    }
};

namespace velk_internal {

inline void* arenaAllocate(VelkDesignSection* section, size_t size) {
    return arenaTake(*VelkRuntimeAccess::arena(section), size);
}

#if defined(_WIN32)
// The runtime stays loaded for the process from the first call on (a
// thread's first state, whose end calls into it, or the watch on unloads,
// whose notifications do): pinned once (thread.cpp). The pin asks the
// loader, whose lock a load in another thread may hold while it waits for
// the type lock: the first library's load pins it, under the loader lock
// already, so that a thread's first state in a type-init later finds it
// pinned.
void stayLoaded();
#endif

// Before the runtime calls out to the program (a resolver, a type-init):
// on Windows, the package's DLLs that began on their own unwinder go over
// to libgcc_s_dw2-1.dll if it has arrived since (unwinder.cpp), so that an
// exception of the program passes their frames. `mayWait`: the caller holds
// no lock of the runtime (outside type-inits), so that it may wait for a
// load in another thread to end.
#if defined(_WIN32)
extern bool unwinderArrived;
void takeArrivedUnwinder(bool mayWait);
inline void takeUnwinderIfArrived(bool mayWait) {
    if (__builtin_expect(__atomic_load_n(&unwinderArrived, __ATOMIC_ACQUIRE), 0)) takeArrivedUnwinder(mayWait);
}
#else
inline void takeUnwinderIfArrived(bool) {}
#endif

// Runs the record's type-init the first time it is needed. A thread that
// finds another running it waits until it has run.
inline void ensureLoaded(VelkType* record) {
    if (record && !VelkRuntimeAccess::loaded(record)) VelkRuntimeAccess::load(record);
}

}  // namespace velk_internal

#endif
