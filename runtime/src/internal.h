// State shared by the runtime's sources.
#ifndef VELK_INTERNAL_H
#define VELK_INTERNAL_H

#include "velk/velk.h"
#include "velk/hooks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velk_internal {

// Tracing. Plain flags and the pending allocation are constant-initialised,
// so they hold before any static initialiser runs.
extern bool tracingOn;
inline bool tracing() { return tracingOn; }
void record(const VelkEvent& event);
VelkEvent event(VelkEvent::Kind kind);
const char* keepText(const char* text);  // a copy that lives as long as the trace

// The allocation that the next VelkObject constructor in its range claims.
struct Pending {
    char* start;
    unsigned size;
    VelkDesignSection* section;
};
extern Pending pending;
inline void setPending(void* start, unsigned size, VelkDesignSection* section) {
    pending.start = static_cast<char*>(start);
    pending.size = size;
    pending.section = section;
}
inline VelkDesignSection* claimPending(void* object) {
    char* p = static_cast<char*>(object);
    if (pending.start && p >= pending.start && p < pending.start + pending.size) {
        pending.start = 0;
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
// answers, by every withdrawal and by every new descriptor: what was
// remembered from lookups before is looked up again.
extern unsigned long long lookupGeneration;

// What classType() and _address() answer for the objects of one virtual
// table, remembered: both depend on the table alone.
// Filled for a type that is loaded, with its lookup by name.
struct Dispatch {
    const void* table;
    VelkType* type;
    ptrdiff_t address;  // of the complete object, from its VelkObject part
    const void* names;  // the type's lookup by name, and its mask
    size_t nameMask;
    unsigned long long generation;
};
extern Dispatch dispatches[64];
void fillDispatch(Dispatch& d, VelkObject* o, const void* table);

inline Dispatch& dispatchSlot(const void* table) {
    uintptr_t key = reinterpret_cast<uintptr_t>(table);
    return dispatches[(key ^ (key >> 6) ^ (key >> 12)) & 63];
}

inline const void* virtualTable(const VelkObject* o) {
    const void* table;
    std::memcpy(&table, o, sizeof table);
    return table;
}

inline const Dispatch& dispatchOf(VelkObject* o) {
    const void* table = virtualTable(o);
    Dispatch& d = dispatchSlot(table);
    if (d.table != table || d.generation != lookupGeneration) fillDispatch(d, o, table);
    return d;
}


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
    static void init(VelkType* t, VelkTypePtr* descriptor, const char* name, unsigned size);
    static void setFunctions(VelkType* t, VelkObject* prototype, VelkCreator creator,
                             VelkTypeInit typeInit, VelkCast cast, VelkConversion conversion);
    static void setFamily(VelkType* t, int family);
    static void markLoaded(VelkType* t);
    static void setModule(VelkType* t, const void* module);
    static unsigned position(VelkType* t);
    static void setPosition(VelkType* t, unsigned position);
    static unsigned modulePosition(VelkType* t);
    static void setModulePosition(VelkType* t, unsigned position);
    static void load(VelkType* t);
    static void buildLookups(VelkType* t);
    static VelkType::Impl* impl(VelkType* t) { return t->impl_; }
    static inline VelkAttribute* findName(const void* names, size_t mask, const char* name);
    static void collectAttributes(VelkType* t, std::vector<VelkAttribute*>& out,
                                  std::vector<VelkType*>& seen);
    static size_t fieldOffset(const VelkAttribute* a) { return a->offset_; }
    // The attribute's field in objects of one virtual table, as last found:
    // its distance from their VelkObject part; false for another table.
    static bool remembered(const VelkAttribute* a, const void* table, ptrdiff_t& offset) {
        if (a->seenBy_ != table || a->seenIn_ != velk_internal::lookupGeneration) return false;
        offset = a->seenOffset_;
        return true;
    }
    static void remember(VelkAttribute* a, const void* table, ptrdiff_t offset) {
        a->seenBy_ = table;
        a->seenIn_ = velk_internal::lookupGeneration;
        a->seenOffset_ = offset;
    }
};

namespace velk_internal {

inline void* arenaAllocate(VelkDesignSection* section, size_t size) {
    return arenaTake(*VelkRuntimeAccess::arena(section), size);
}

// Runs the record's type-init the first time it is needed.
inline void ensureLoaded(VelkType* record) {
    if (record && !record->isLoaded()) VelkRuntimeAccess::load(record);
}

}  // namespace velk_internal

#endif
