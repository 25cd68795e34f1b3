// State shared by the runtime's sources.
#ifndef VELK_INTERNAL_H
#define VELK_INTERNAL_H

#include "velk/velk.h"
#include "velk/hooks.h"

#include <string>
#include <vector>

namespace velk_internal {

// Tracing.
bool tracing();
void record(const VelkEvent& event);
VelkEvent event(VelkEvent::Kind kind);
const char* keepText(const char* text);  // a copy that lives as long as the trace

// The allocation that the next VelkObject constructor in its range claims.
void setPending(void* start, unsigned size, VelkDesignSection* section);
VelkDesignSection* claimPending(void* object);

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

// Memory of designs: allocations are 8-byte aligned.
bool inDesignMemory(const void* p);
void* arenaAllocate(VelkDesignSection* section, size_t size);
// Grows the allocation at `p` of `size` bytes to `grown` bytes in place when
// it is the section's latest; false otherwise.
bool arenaExtend(VelkDesignSection* section, void* p, size_t size, size_t grown);
void linkBlock(VelkDesignSection* section, ElementBlock* block);
void unlinkBlock(VelkDesignSection* section, ElementBlock* block);
// The block moved (realloc): its neighbours and the section learn where.
void relinkBlock(VelkDesignSection* section, ElementBlock* block);
char* storeString(VelkDesignSection* section, const char* text);

// An element slot of an indexed aggregate takes a new value (resolution).
void replaceIndexedElement(VelkObject* aggregate, void** slot, void* value);
// The elements of an indexed aggregate changed where its index did not see.
void indexElementsChanged(VelkObject* aggregate);

// Interned strings owned by the runtime.
const char* intern(const char* text);

// Hooks.
bool refuses(const char* alternative);
void* resolve(VelkObject* owner, void* slot);

// Type records.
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
    static void collectAttributes(VelkType* t, std::vector<VelkAttribute*>& out,
                                  std::vector<VelkType*>& seen);
    static size_t fieldOffset(const VelkAttribute* a) { return a->offset_; }
};

namespace velk_internal {

// Runs the record's type-init the first time it is needed.
inline void ensureLoaded(VelkType* record) {
    if (record && !record->isLoaded()) VelkRuntimeAccess::load(record);
}

}  // namespace velk_internal

#endif
