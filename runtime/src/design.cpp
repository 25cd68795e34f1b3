// Designs and their memory, allocation, resolution, primitive updates and the
// observation hooks.
#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

using namespace velk_internal;

namespace {

// The lock of the pool. It is also taken as a thread ends, which on Windows
// is after the compiler's thread support has let the thread go: there it
// is a lock of the system's own.
#if defined(_WIN32)
class PoolMutex {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
typedef std::mutex PoolMutex;
#endif

// The strings of objects outside designs are cut from blocks of the pool,
// each thread from a room of its own (in its state): a part of a block, the
// thread's first one small, each next one as large as those before it
// together, up to a whole block. What is left of a block or of a rest as a
// room is cut from it, and what is left of a room as its thread ends (or
// takes another), is a rest of the pool, which the threads that follow go
// on cutting from: what such strings cost follows the strings kept, not the
// threads that wrote them nor how many of those held a room at once.
const size_t looseBlock = 16384;
const size_t firstRoom = 512;
// A rest is kept while it can hold a short string, in the class of its
// size: from a power of two to the next one.
const unsigned keptShift = 4;
const size_t keptRest = size_t(1) << keptShift;
const unsigned restClasses = 11;  // the last one from looseBlock on
// The newest rests of a string's own class, which may hold it or not, that
// are looked at before the classes above it, whose rests all hold it.
const size_t restsSearched = 4;

// What all threads share; each part names the lock that guards it.
struct Hooks {
    // Set before other threads use the runtime, read by all.
    VelkResolver defaultResolver = 0;
    void* defaultContext = 0;
    // Guarded by memoryLock: the chunks of design memory (start -> end and
    // owner), the mapped chunks of designs that went, kept for the designs
    // that follow, and the bytes designs hold in mappings.
    std::mutex memoryLock;
    struct Chunk {
        const char* end;
        VelkDesignSection* section;
    };
    std::map<const char*, Chunk> chunks;
    std::vector<char*> spareChunks;
    size_t mappedBytes = 0;
    // Guarded by poolLock: the pool of objects outside any design, which
    // lives as long as the process: the blocks their strings are cut from,
    // the rests of blocks that no thread holds as its room (by class, with
    // a bit set in restsFilled for each class that has some; a rest is
    // keptRest bytes or more, so they are fewer than the blocks hold of
    // such pieces), their aggregates, the bytes of blocks and aggregates,
    // and interned names.
    PoolMutex poolLock;
    struct Rest {
        char* next;
        size_t left;
    };
    std::vector<char*> looseBlocks;
    std::vector<Rest> looseRests[restClasses];
    unsigned restsFilled = 0;
    std::vector<void*> looseAggregates;
    size_t poolBytes = 0;
    std::set<std::string> interned;
};

typedef std::lock_guard<std::mutex> Lock;
typedef std::lock_guard<PoolMutex> PoolLock;

Hooks& hooks() {
    static Hooks* h = new Hooks;  // outlives every library's unload
    return *h;
}

// The class of a rest of `left` bytes (keptRest or more).
inline unsigned restClass(size_t left) {
    unsigned c = 63 - __builtin_clzll(left) - keptShift;
    return c < restClasses ? c : restClasses - 1;
}

// A block of the pool, its bytes counted. Under poolLock.
char* poolBlock(Hooks& h, size_t size) {
    char* b = static_cast<char*>(std::malloc(size));
    if (!b) return 0;
    h.looseBlocks.push_back(b);
    h.poolBytes += size;
    return b;
}

// Under poolLock: what is left of a block or a room, for the threads that
// follow (without memory for its entry, it stays unused).
void giveBack(Hooks& h, char* next, size_t left) {
    if (left < keptRest) return;
    unsigned c = restClass(left);
    Hooks::Rest r = {next, left};
    try {
        h.looseRests[c].push_back(r);
    } catch (const std::bad_alloc&) {
        return;
    }
    h.restsFilled |= 1u << c;
}

// Under poolLock: takes rest `k` of class `c` out of the pool.
Hooks::Rest takeRest(Hooks& h, unsigned c, size_t k) {
    std::vector<Hooks::Rest>& rests = h.looseRests[c];
    Hooks::Rest r = rests[k];
    rests[k] = rests.back();
    rests.pop_back();
    if (rests.empty()) h.restsFilled &= ~(1u << c);
    return r;
}

// Under poolLock: a room of `size` bytes or more, from the smallest rest
// found that holds them, or from a new block: the whole of it, or `want`
// bytes (`size` or more) of one with twice that or more, whose remainder
// stays in the pool. False when there is no memory.
bool takeRoom(Hooks& h, size_t size, size_t want, char*& next, size_t& left) {
    Hooks::Rest r = {0, 0};
    unsigned own = restClass(size < keptRest ? keptRest : size);
    std::vector<Hooks::Rest>& sameClass = h.looseRests[own];
    for (size_t k = 0; k < sameClass.size() && k < restsSearched; ++k)
        if (sameClass[sameClass.size() - 1 - k].left >= size) {
            r = takeRest(h, own, sameClass.size() - 1 - k);
            break;
        }
    if (!r.next) {
        unsigned above = h.restsFilled & ~((2u << own) - 1);
        if (above) {
            unsigned c = __builtin_ctz(above);
            r = takeRest(h, c, h.looseRests[c].size() - 1);
        } else {
            r.next = poolBlock(h, looseBlock);
            if (!r.next) return false;
            r.left = looseBlock;
        }
    }
    next = r.next;
    left = r.left;
    if (r.left >= 2 * want) {
        left = want;
        giveBack(h, r.next + want, r.left - want);
    }
    return true;
}

// A copy of the text that does not fit this thread's room: a long text
// takes a block of its own, a short one a new room. A thread without a
// state (its end has run) cuts it from the pool and gives the rest straight
// back.
__attribute__((noinline)) char* looseStringElsewhere(const char* text, size_t n) {
    Hooks& h = hooks();
    if (n > looseBlock / 4) {
        PoolLock lock(h.poolLock);
        char* b = poolBlock(h, n);
        if (b) std::memcpy(b, text, n);
        return b;
    }
    ThreadState* t = thisThread();
    size_t want = n;  // a room as large as the thread's rooms before
    if (t) {
        want = t->roomTaken < firstRoom ? firstRoom : t->roomTaken;
        if (want > looseBlock) want = looseBlock;
        if (want < n) want = n;
    }
    PoolLock lock(h.poolLock);
    char* next;
    size_t left;
    if (!takeRoom(h, n, want, next, left)) return 0;
    std::memcpy(next, text, n);
    if (!t) {
        giveBack(h, next + n, left - n);
        return next;
    }
    giveBack(h, t->roomNext, t->roomLeft);  // too small for this text
    t->roomNext = next + n;
    t->roomLeft = left - n;
    t->roomTaken += left;
    return next;
}

// A copy of the text in the pool: cut from this thread's room.
inline char* looseString(const char* text) {
    size_t n = std::strlen(text) + 1;
    ThreadState* t = ownState();
    if (!t || n > t->roomLeft) return looseStringElsewhere(text, n);
    char* p = t->roomNext;
    std::memcpy(p, text, n);
    t->roomNext += n;
    t->roomLeft -= n;
    return p;
}

}  // namespace

namespace {

// A section's chunks double from the first size on. Those of the mapped size
// and more are mappings of their own, aligned to it, which the system may back
// with large pages: a large design then costs few page faults.
const size_t firstChunk = 65536;
const size_t mappedChunk = size_t(2) << 20;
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
    Hooks& h = hooks();
    {
        Lock lock(h.memoryLock);
        std::vector<char*>& spare = h.spareChunks;
        if (size == mappedChunk && !spare.empty()) {
            char* c = spare.back();
            spare.pop_back();
            used = true;
            h.mappedBytes += size;
            return c;
        }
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
    Lock lock(h.memoryLock);
    h.mappedBytes += size;
    return start;
#endif
}

void freeChunk(const VelkDesignSection::Arena::Chunk& c) {
#if !defined(_WIN32)
    if (c.mapped) {
        Hooks& h = hooks();
        bool kept = false;
        if (c.size == mappedChunk) {
#if defined(MADV_FREE)
            // Its pages go back to the system when it needs them. (Before it
            // is kept: another thread may take it at once.)
            madvise(c.start, c.size, MADV_FREE);
#endif
        }
        {
            Lock lock(h.memoryLock);
            h.mappedBytes -= c.size;
            if (c.size == mappedChunk && h.spareChunks.size() < spareLimit) {
                h.spareChunks.push_back(c.start);
                kept = true;
            }
        }
        if (!kept) munmap(c.start, c.size);
        return;
    }
#endif
    std::free(c.start);
}

}  // namespace

namespace velk_internal {

unsigned long sectionsGone = 0;

void record(const VelkEvent& e) {
    if (!tracing()) return;
    if (ThreadState* t = thisThread()) t->events.push_back(e);
}

VelkEvent event(VelkEvent::Kind kind) {
    VelkEvent e;
    std::memset(&e, 0, sizeof e);
    e.kind = kind;
    return e;
}

const char* keepText(const char* text) {
    if (!text) return 0;
    ThreadState* t = thisThread();
    if (!t) return 0;
    t->texts.emplace_back(text);
    return t->texts.back().c_str();
}

namespace {
// The section whose chunk holds `p`, or null. Under memoryLock.
VelkDesignSection* chunkOwner(Hooks& h, const void* p) {
    const char* c = static_cast<const char*>(p);
    std::map<const char*, Hooks::Chunk>::iterator it = h.chunks.upper_bound(c);
    if (it == h.chunks.begin()) return 0;
    --it;
    return c < it->second.end ? it->second.section : 0;
}
}  // namespace

void giveBackRoom(char* next, size_t left) {
    Hooks& h = hooks();
    PoolLock lock(h.poolLock);
    giveBack(h, next, left);
}

bool inDesignMemory(const void* p) {
    Hooks& h = hooks();
    Lock lock(h.memoryLock);
    return chunkOwner(h, p) != 0;
}

bool inSection(const void* p, VelkDesignSection* section) {
    Hooks& h = hooks();
    Lock lock(h.memoryLock);
    return chunkOwner(h, p) == section;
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
    {
        Hooks& h = hooks();
        Hooks::Chunk owned = {c + chunk, a.section};
        Lock lock(h.memoryLock);
        h.chunks[c] = owned;
    }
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
    return looseString(text);
}

const char* intern(const char* text) {
    if (!text) return 0;
    Hooks& h = hooks();
    PoolLock lock(h.poolLock);
    return h.interned.insert(text).first->c_str();
}

bool refuses(const char* alternative) {
    ThreadState* t = ownState();
    if (!t) return false;  // a thread that refuses has its state
    if (t->refuseAll) return true;
    if (!alternative) return false;
    for (size_t i = 0; i < t->refused.size(); ++i)
        if (t->refused[i] == alternative) return true;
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
    if (r) takeUnwinderIfArrived(true);
    void* object = r ? r(owner, slot, context) : 0;
    // A resolver that answers the marker itself has not resolved anything.
    return object == VELK_UNRESOLVED ? 0 : object;
}

}  // namespace velk_internal

// ---------------------------------------------------------------------------

VelkDesignSection::VelkDesignSection(VelkDesign* design) : design_(design), arena_(new Arena) {
    arena_->section = this;
}

VelkDesignSection::~VelkDesignSection() {
    // An allocation left pending for the section goes with it: in this
    // thread here, in others when they would claim it (its chunks are gone).
    __atomic_fetch_add(&sectionsGone, 1, __ATOMIC_RELAXED);
    Pending& pending = marks().pending;
    if (pending.section == this) pending.start = 0;
    // Element arrays of the section's aggregates go with it; the objects
    // themselves are not destroyed.
    for (ElementBlock* b = arena_->blocks; b;) {
        ElementBlock* next = b->next;
        std::free(b);
        b = next;
    }
    Hooks& h = hooks();
    {
        Lock lock(h.memoryLock);
        for (const Arena::Chunk& c : arena_->chunks) h.chunks.erase(c.start);
    }
    for (const Arena::Chunk& c : arena_->chunks) freeChunk(c);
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
    if (p) {
        Hooks& h = hooks();
        PoolLock lock(h.poolLock);
        h.looseAggregates.push_back(p);
        h.poolBytes += size;
    }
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

// Whether objects of the type are aggregates, which the pool holds outside
// designs. A generated aggregate is one once its type-init has run: it runs
// first (another thread running it, this one waits for it).
__attribute__((noinline)) bool isAggregate(VelkType* type) {
    if (!type) return false;
    ensureLoaded(type);
    return type->family() == VelkType::Aggregate;
}

inline void* newObject(unsigned size, VelkDesignSection* section, VelkDomain* domain,
                       VelkTypePtr& type) {
    void* p = 0;
    ThreadMarks& m = marks();
    unsigned& failing = m.failAllocations;
    if (failing) {
        --failing;
    } else if (section) {
        p = arenaAllocate(section, size);
    } else if (isAggregate(type.record())) {
        p = newLooseAggregate(size);
    }
    // Whatever was pending before goes: storage no object claimed is not
    // claimed later.
    setPending(m, p, p ? size : 0, section);
    if (m.tracing) recordAllocate(p, size, section, domain, type);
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

void velk_trace_start() { marks().tracing = true; }
void velk_trace_stop() { marks().tracing = false; }
void velk_trace_clear() {
    if (ThreadState* t = ownState()) {
        t->events.clear();
        t->texts.clear();
    }
}
unsigned velk_trace_count() {
    ThreadState* t = ownState();
    return t ? static_cast<unsigned>(t->events.size()) : 0;
}
const VelkEvent& velk_trace_event(unsigned i) { return ownState()->events[i]; }

void velk_fail_next_allocations(unsigned count) { marks().failAllocations = count; }

size_t velk_mapped_bytes() {
    Hooks& h = hooks();
    Lock lock(h.memoryLock);
    return h.mappedBytes;
}

size_t velk_pool_bytes() {
    Hooks& h = hooks();
    PoolLock lock(h.poolLock);
    return h.poolBytes;
}

void velk_refuse_alternative(const char* name) {
    ThreadState* t = thisThread();
    if (!t) return;  // after the thread's end: nothing is refused
    if (!name)
        t->refuseAll = true;
    else
        t->refused.push_back(name);
}

void velk_refuse_alternative_clear() {
    if (ThreadState* t = ownState()) {
        t->refuseAll = false;
        t->refused.clear();
    }
}

#if !defined(_WIN32)
namespace velk_internal {

// Design memory, then the pool (no path holds one and takes the other).
void lockMemoryForFork() {
    Hooks& h = hooks();
    h.memoryLock.lock();
    h.poolLock.lock();
}
void unlockMemoryAfterFork() {
    Hooks& h = hooks();
    h.poolLock.unlock();
    h.memoryLock.unlock();
}
// The child's only thread took them: they start afresh there (a mutex
// belongs to the thread that locked it, which the child's is not).
void resetMemoryInChild() {
    Hooks& h = hooks();
    new (&h.poolLock) PoolMutex;
    new (&h.memoryLock) std::mutex;
}

}  // namespace velk_internal
#endif

void velk_set_default_resolver(VelkResolver resolver, void* context) {
    hooks().defaultResolver = resolver;
    hooks().defaultContext = context;
}
