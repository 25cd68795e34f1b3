// Designs and their memory, allocation, resolution, primitive updates and the
// observation hooks.
#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

using namespace velk_internal;

namespace {

struct Hooks {
    std::vector<VelkEvent> events;
    std::deque<std::string> texts;
    bool refuseAll = false;
    std::vector<std::string> refused;
    VelkResolver defaultResolver = 0;
    void* defaultContext = 0;
    // Chunks of design memory: start -> end.
    std::map<const char*, const char*> chunks;
    // Strings and aggregates of objects that live outside any design, and
    // interned names. The pool lives as long as the process.
    std::deque<std::string> looseStrings;
    std::vector<void*> looseAggregates;
    std::set<std::string> interned;
    // Mapped chunks of designs that went, for the designs that follow.
    std::vector<char*> spareChunks;
};

// The next allocations through velk_new that fail.
unsigned failAllocations = 0;

Hooks& hooks() {
    static Hooks* h = new Hooks;  // outlives every library's unload
    return *h;
}

}  // namespace

namespace {

// A section's chunks double from the first size on. Those of the mapped size
// and more are mappings of their own, aligned to it, which the system may back
// with large pages: a large design then costs few page faults.
const size_t firstChunk = 65536;
const size_t mappedChunk = size_t(2) << 20;
size_t mappedBytes = 0;
// Chunks of the mapped size that a design frees are kept for the designs that
// follow, up to this many, instead of mapping fresh memory, which the system
// must fault in and clear. The system may take their pages back meanwhile. A
// kept chunk is cleared a step at a time, ahead of its use.
const size_t spareLimit = 128;
const size_t clearStep = size_t(64) << 10;

// A chunk of `size` bytes, aligned to the mapped size; `used` tells whether it
// was used before (and must be cleared before use).
char* mapChunk(size_t size, bool& used) {
    used = false;
#if defined(_WIN32)
    (void)size;
    return 0;
#else
    std::vector<char*>& spare = hooks().spareChunks;
    if (size == mappedChunk && !spare.empty()) {
        char* c = spare.back();
        spare.pop_back();
        used = true;
        mappedBytes += size;
        return c;
    }
    size_t span = size + mappedChunk;
    void* m = mmap(0, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 0;
    char* base = static_cast<char*>(m);
    char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + mappedChunk - 1) &
                                          ~uintptr_t(mappedChunk - 1));
    if (start > base) munmap(base, static_cast<size_t>(start - base));
    char* end = start + size;
    if (base + span > end) munmap(end, static_cast<size_t>(base + span - end));
#if defined(MADV_HUGEPAGE)
    madvise(start, size, MADV_HUGEPAGE);
#endif
    mappedBytes += size;
    return start;
#endif
}

void freeChunk(const VelkDesignSection::Arena::Chunk& c) {
#if !defined(_WIN32)
    if (c.mapped) {
        mappedBytes -= c.size;
        std::vector<char*>& spare = hooks().spareChunks;
        if (c.size == mappedChunk && spare.size() < spareLimit) {
#if defined(MADV_FREE)
            // Its pages go back to the system when it needs them.
            madvise(c.start, c.size, MADV_FREE);
#endif
            spare.push_back(c.start);
        } else {
            munmap(c.start, c.size);
        }
        return;
    }
#endif
    std::free(c.start);
}

}  // namespace

namespace velk_internal {

bool tracingOn = false;
Pending pending = {0, 0, 0};

void record(const VelkEvent& e) {
    if (tracingOn) hooks().events.push_back(e);
}

VelkEvent event(VelkEvent::Kind kind) {
    VelkEvent e;
    std::memset(&e, 0, sizeof e);
    e.kind = kind;
    return e;
}

const char* keepText(const char* text) {
    if (!text) return 0;
    hooks().texts.emplace_back(text);
    return hooks().texts.back().c_str();
}

bool inDesignMemory(const void* p) {
    const char* c = static_cast<const char*>(p);
    std::map<const char*, const char*>& chunks = hooks().chunks;
    std::map<const char*, const char*>::iterator it = chunks.upper_bound(c);
    if (it == chunks.begin()) return false;
    --it;
    return c < it->second;
}

bool arenaWiden(VelkDesignSection::Arena& a, size_t size) {
    if (size <= a.left) return true;
    if (size - a.left > a.uncleared) return false;
    size_t more = (size - a.left + clearStep - 1) & ~(clearStep - 1);
    if (more > a.uncleared) more = a.uncleared;
    std::memset(a.next + a.left, 0, more);
    a.left += more;
    a.uncleared -= more;
    return true;
}

void* arenaRefill(VelkDesignSection::Arena& a, size_t size) {
    if (a.uncleared && arenaWiden(a, size)) return arenaTake(a, size);
    if (!a.chunkSize) a.chunkSize = firstChunk;
    size_t chunk = size > a.chunkSize ? size : a.chunkSize;
    char* c = 0;
    bool mapped = false, used = false;
    if (chunk >= mappedChunk && chunk <= ~size_t(0) - 2 * mappedChunk) {
        size_t whole = (chunk + mappedChunk - 1) & ~(mappedChunk - 1);
        c = mapChunk(whole, used);
        if (c) {
            chunk = whole;
            mapped = true;
        }
    }
    if (!c) c = static_cast<char*>(std::calloc(1, chunk));
    if (!c) return 0;
    VelkDesignSection::Arena::Chunk entry = {c, chunk, mapped};
    a.chunks.push_back(entry);
    hooks().chunks[c] = c + chunk;
    if (a.chunkSize < mappedChunk) a.chunkSize *= 2;
    // What was left of the chunk before is not used again.
    a.next = c;
    a.left = used ? 0 : chunk;
    a.uncleared = used ? chunk : 0;
    return arenaTake(a, size);
}

void linkBlock(VelkDesignSection* section, ElementBlock* block) {
    ElementBlock*& head = VelkRuntimeAccess::arena(section)->blocks;
    block->prev = 0;
    block->next = head;
    if (head) head->prev = block;
    head = block;
}

void unlinkBlock(VelkDesignSection* section, ElementBlock* block) {
    if (block->prev)
        block->prev->next = block->next;
    else
        VelkRuntimeAccess::arena(section)->blocks = block->next;
    if (block->next) block->next->prev = block->prev;
}

void relinkBlock(VelkDesignSection* section, ElementBlock* block) {
    if (block->prev)
        block->prev->next = block;
    else
        VelkRuntimeAccess::arena(section)->blocks = block;
    if (block->next) block->next->prev = block;
}

char* storeString(VelkDesignSection* section, const char* text) {
    if (!text) return 0;
    if (section) {
        // A short text is copied straight to the front of the arena as it is
        // measured; a longer one is measured first.
        VelkDesignSection::Arena& a = *VelkRuntimeAccess::arena(section);
        const size_t shortText = 64;
        size_t room = a.left < shortText ? a.left : shortText;
        char* d = a.next;
        for (size_t i = 0; i < room; ++i)
            if (!(d[i] = text[i])) {
                size_t n = aligned(i + 1);  // within room: the arena's front stays aligned
                a.next += n;
                a.left -= n;
                a.bytes += n;
                return d;
            }
        // The arena's free memory stays zero.
        if (room) std::memset(d, 0, room);
        size_t n = std::strlen(text) + 1;
        char* p = static_cast<char*>(arenaTake(a, n));
        if (p) std::memcpy(p, text, n);
        return p;
    }
    hooks().looseStrings.emplace_back(text);
    return &hooks().looseStrings.back()[0];
}

const char* intern(const char* text) {
    if (!text) return 0;
    return hooks().interned.insert(text).first->c_str();
}

bool refuses(const char* alternative) {
    Hooks& h = hooks();
    if (h.refuseAll) return true;
    if (!alternative) return false;
    for (size_t i = 0; i < h.refused.size(); ++i)
        if (h.refused[i] == alternative) return true;
    return false;
}

void* resolve(VelkObject* owner, void* slot) {
    VelkDesignSection* s = owner ? owner->design_section() : 0;
    VelkResolver r = hooks().defaultResolver;
    void* context = hooks().defaultContext;
    if (s) {
        r = s->design()->resolver();
        context = s->design()->resolverContext();
    }
    void* object = r ? r(owner, slot, context) : 0;
    // A resolver that answers the marker itself has not resolved anything.
    return object == VELK_UNRESOLVED ? 0 : object;
}

}  // namespace velk_internal

// ---------------------------------------------------------------------------

VelkDesignSection::VelkDesignSection(VelkDesign* design) : design_(design), arena_(new Arena) {}

VelkDesignSection::~VelkDesignSection() {
    // Element arrays of the section's aggregates go with it; the objects
    // themselves are not destroyed.
    for (ElementBlock* b = arena_->blocks; b;) {
        ElementBlock* next = b->next;
        std::free(b);
        b = next;
    }
    for (const Arena::Chunk& c : arena_->chunks) {
        hooks().chunks.erase(c.start);
        freeChunk(c);
    }
    delete arena_;
}

size_t VelkDesignSection::allocatedBytes() const { return arena_->bytes; }

VelkDesign::VelkDesign(const char*)
    : sections_(0), sectionCount_(0), domains_(0), domainCount_(0), resolver_(0), context_(0) {
    newSection();
}

VelkDesign::~VelkDesign() {
    for (unsigned i = 0; i < sectionCount_; ++i) delete sections_[i];
    for (unsigned i = 0; i < domainCount_; ++i) delete domains_[i];
    std::free(sections_);
    std::free(domains_);
}

VelkDesignSection* VelkDesign::newSection() {
    sections_ = static_cast<VelkDesignSection**>(
        std::realloc(sections_, (sectionCount_ + 1) * sizeof *sections_));
    sections_[sectionCount_] = new VelkDesignSection(this);
    return sections_[sectionCount_++];
}

VelkDomain* VelkDesign::newDomain() {
    domains_ =
        static_cast<VelkDomain**>(std::realloc(domains_, (domainCount_ + 1) * sizeof *domains_));
    domains_[domainCount_] = new VelkDomain(this);
    return domains_[domainCount_++];
}

void VelkDesign::setResolver(VelkResolver resolver, void* context) {
    resolver_ = resolver;
    context_ = context;
}

size_t VelkDesign::allocatedBytes() const {
    size_t n = 0;
    for (unsigned i = 0; i < sectionCount_; ++i) n += sections_[i]->allocatedBytes();
    return n;
}

// ---------------------------------------------------------------------------

namespace {

__attribute__((noinline)) void* newLooseAggregate(unsigned size) {
    // The aggregate of an object outside any design (on the stack, on the
    // heap): kept in the pool, beside the strings of such objects.
    void* p = std::calloc(1, size);
    if (p) hooks().looseAggregates.push_back(p);
    return p;
}

__attribute__((noinline)) void recordAllocate(void* p, unsigned size, VelkDesignSection* section,
                                              VelkDomain* domain, VelkTypePtr& type) {
    VelkEvent e = event(VelkEvent::Allocate);
    e.object = p;
    e.size = size;
    e.section = section;
    e.domain = domain;
    e.type = type.record();
    record(e);
}

inline void* newObject(unsigned size, VelkDesignSection* section, VelkDomain* domain,
                       VelkTypePtr& type) {
    void* p = 0;
    if (failAllocations) {
        --failAllocations;
    } else if (section) {
        p = arenaAllocate(section, size);
    } else if (type.record() && type.record()->family() == VelkType::Aggregate) {
        p = newLooseAggregate(size);
    }
    if (p) setPending(p, size, section);
    if (tracingOn) recordAllocate(p, size, section, domain, type);
    return p;
}

}  // namespace

void* velk_new(unsigned size, VelkDesignSection* section, VelkDomain* domain, VelkTypePtr& type) {
    return newObject(size, section, domain, type);
}

void* velk_new_in_default_section(unsigned size, VelkDesign* design, VelkDomain* domain,
                                  VelkTypePtr& type) {
    return newObject(size, design ? design->defaultSection() : 0, domain, type);
}

void* access_object(VelkObject* owner, void* slot) {
    void** s = static_cast<void**>(slot);
    if (tracing()) {
        VelkEvent e = event(VelkEvent::AccessObject);
        e.object = owner;
        e.slot = slot;
        record(e);
    }
    if (*s != VELK_UNRESOLVED) return *s;
    void* r = resolve(owner, slot);
    if (!r) return 0;
    *s = r;
    return r;
}

namespace {
// Marks without a Modified event: that event stands for a call of modified().
void markModified(VelkObject* o) { VelkRuntimeAccess::state(o) |= 1u; }
}  // namespace

void update_prim(VelkObject* object, char** slot, const char* value) {
    if (tracing()) {
        VelkEvent e = event(VelkEvent::UpdateString);
        e.object = object;
        e.slot = slot;
        e.text = keepText(value);
        e.integer = value != 0;
        record(e);
    }
    markModified(object);
    *slot = storeString(object->design_section(), value);
}

#define VELK_UPDATE(T, KIND, FIELD)                                  \
    void update_prim(VelkObject* object, T* slot, T value) {         \
        if (tracing()) {                                             \
            VelkEvent e = event(VelkEvent::KIND);                    \
            e.object = object;                                       \
            e.slot = slot;                                           \
            e.FIELD = value;                                         \
            record(e);                                               \
        }                                                            \
        markModified(object);                                        \
        *slot = value;                                               \
    }
VELK_UPDATE(double, UpdateDouble, real)
VELK_UPDATE(int, UpdateInt, integer)
VELK_UPDATE(char, UpdateChar, integer)
#undef VELK_UPDATE

// ---------------------------------------------------------------------------
// Hooks.

void velk_trace_start() { tracingOn = true; }
void velk_trace_stop() { tracingOn = false; }
void velk_trace_clear() {
    hooks().events.clear();
    hooks().texts.clear();
}
unsigned velk_trace_count() { return static_cast<unsigned>(hooks().events.size()); }
const VelkEvent& velk_trace_event(unsigned i) { return hooks().events[i]; }

void velk_fail_next_allocations(unsigned count) { failAllocations = count; }

size_t velk_mapped_bytes() { return mappedBytes; }

void velk_refuse_alternative(const char* name) {
    if (!name)
        hooks().refuseAll = true;
    else
        hooks().refused.push_back(name);
}

void velk_refuse_alternative_clear() {
    hooks().refuseAll = false;
    hooks().refused.clear();
}

void velk_set_default_resolver(VelkResolver resolver, void* context) {
    hooks().defaultResolver = resolver;
    hooks().defaultContext = context;
}
