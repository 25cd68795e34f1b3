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

// Memory of designs.
bool inDesignMemory(const void* p);
void* arenaAllocate(VelkDesignSection* section, size_t size);
void registerAggregate(VelkDesignSection* section, VelkAggregate* aggregate);
void unregisterAggregate(VelkDesignSection* section, VelkAggregate* aggregate);
char* storeString(VelkDesignSection* section, const char* text);

// Interned strings owned by the runtime.
const char* intern(const char* text);

// Hooks.
bool refuses(const char* alternative);
void* resolve(VelkObject* owner, void* slot);

// Type records.
VelkType* prototypeRecord(const VelkObject* object);
void withdrawPrototype(VelkType* record);
void ensureLoaded(VelkType* record);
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
    static void load(VelkType* t);
};

#endif
