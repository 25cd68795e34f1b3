// Observation and fault-injection hooks of the runtime, for tests and tools.
// Tracing, failing allocations and refusing alternatives belong to the
// calling thread: each thread records, fails and refuses only its own calls.
#ifndef VELK_HOOKS_H
#define VELK_HOOKS_H

#include "velk/config.h"
#include "velk/design.h"

struct VelkEvent {
    enum Kind {
        Modified,        // object
        UpdateString,    // object, slot, text (null when the value was null)
        UpdateDouble,    // object, slot, real
        UpdateInt,       // object, slot, integer
        UpdateChar,      // object, slot, integer
        Allocate,        // size, section, domain, type; object = result (null on failure)
        AccessObject,    // object = owner, slot
        ResolveExternal, // object = aggregate, slot, integer = index
        PutAttribute,    // object, text = alternative name, integer = accepted
        ObjectBuilt,     // object (a VelkObject part outside any design)
        DescriptorBuilt, // type, text = registered name, slot = prototype
        ObjectDestroyed, // object (a VelkObject part outside any design), type of the prototype or null
        AggregateDestroyed, // object (outside any design), type of the prototype or null
        ForceLoad,       // type, text = registered name
        TypeInit         // type, text = registered name (the type-init is about to run)
    };
    Kind kind;
    const void* object;
    const void* slot;
    const char* text;
    double real;
    long integer;
    unsigned size;
    VelkDesignSection* section;
    VelkDomain* domain;
    VelkType* type;
};

// This thread's events are recorded while it traces; texts stay valid until
// it clears the trace.
VELK_API void velk_trace_start();
VELK_API void velk_trace_stop();
VELK_API void velk_trace_clear();
VELK_API unsigned velk_trace_count();
VELK_API const VelkEvent& velk_trace_event(unsigned i);

// Bytes of design memory that the runtime holds in mappings of its own,
// outside the heap (large designs), for the whole process.
VELK_API size_t velk_mapped_bytes();
// Bytes the runtime holds in its pool for objects outside designs (the
// blocks their strings are cut from, and their aggregates), for the whole
// process. The pool lives as long as the process.
VELK_API size_t velk_pool_bytes();
// The threads' states that live now (what a thread that used the runtime
// keeps for itself, freed when it ends), for the whole process.
VELK_API size_t velk_thread_states();

// The next `count` allocations through velk_new in this thread fail.
VELK_API void velk_fail_next_allocations(unsigned count);
// The next `count` growths of an aggregate's element array in this thread
// fail, as when the heap is exhausted.
VELK_API void velk_fail_next_element_allocations(unsigned count);
// putAttribute refuses the alternative of that registered name (null: every
// alternative); velk_refuse_alternative_clear() accepts all again.
VELK_API void velk_refuse_alternative(const char* name);
VELK_API void velk_refuse_alternative_clear();
// Resolver used for objects that live outside any design (none by default),
// set while no other thread uses the runtime.
VELK_API void velk_set_default_resolver(VelkResolver resolver, void* context);

// The type records known to the runtime, in the order their descriptors were
// built; withdrawn records (of unloaded libraries) are gone.
VELK_API unsigned velk_type_count();
VELK_API VelkType* velk_type_at(unsigned i);
// Records whose descriptors the module that holds `address` (a function or
// object of a loaded library) made, wherever they live.
VELK_API unsigned velk_module_types(const void* address, VelkType** out, unsigned capacity);

// What the runtime's search of its prototypes answers for `object`, as it
// asks for each object destroyed outside designs: the record whose
// prototype it is, or null. It takes no lock. With a `step`, the search
// calls it with each key it reads, in the order it reads them, before it
// reads the next; `step` may make descriptors or let them go (in the
// calling thread), as another thread's could meanwhile.
VELK_API VelkType* velk_prototype_search(const VelkObject* object,
                                         void (*step)(void* context, const void* key), void* context);

#endif
