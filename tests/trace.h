// Helpers for reading what the runtime saw.
#ifndef TESTS_TRACE_H
#define TESTS_TRACE_H

#include <string>
#include <vector>

#include "velk/hooks.h"
#include "velk/velk.h"

// Records the runtime's calls while it lives.
class Trace {
public:
    Trace() {
        velk_trace_clear();
        velk_trace_start();
    }
    ~Trace() {
        velk_trace_stop();
        velk_trace_clear();
        velk_refuse_alternative_clear();
        velk_fail_next_allocations(0);
        velk_fail_next_element_allocations(0);
    }
    std::vector<VelkEvent> events() const {
        std::vector<VelkEvent> out;
        for (unsigned i = 0; i < velk_trace_count(); ++i) out.push_back(velk_trace_event(i));
        return out;
    }
    std::vector<VelkEvent> of(VelkEvent::Kind kind) const {
        std::vector<VelkEvent> out;
        for (const VelkEvent& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // The kinds of the events that change objects, in order: "modified",
    // "string", "real", "int", "char", "allocate", "put".
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const VelkEvent& e : events()) switch (e.kind) {
                case VelkEvent::Modified: out.push_back("modified"); break;
                case VelkEvent::UpdateString: out.push_back("string"); break;
                case VelkEvent::UpdateDouble: out.push_back("real"); break;
                case VelkEvent::UpdateInt: out.push_back("int"); break;
                case VelkEvent::UpdateChar: out.push_back("char"); break;
                case VelkEvent::Allocate: out.push_back("allocate"); break;
                case VelkEvent::PutAttribute: out.push_back("put"); break;
                default: break;
            }
        return out;
    }
    void clear() { velk_trace_clear(); }
};

// A design whose unresolved references resolve to `target` (or fail when null).
struct Resolving {
    static void* resolve(VelkObject*, void*, void* context) { return context; }
    explicit Resolving(VelkDesign& design, void* target) { design.setResolver(resolve, target); }
};

// A runtime aggregate of primitive values made in a design (those classes
// have no operator new of their own).
template <class T>
T* primitiveIn(VelkDesign& design, VelkTypePtr& type) {
    void* storage = velk_new(sizeof(T), design.defaultSection(), 0, type);
    return storage ? ::new (storage) T(0) : 0;
}

#endif
