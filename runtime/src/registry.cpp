// The registry of type records and of the modules that built them, and the
// descriptors whose records enter it.
#include "records.h"

#include <cstring>
#include <unordered_map>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

using namespace velk_internal;

namespace velk_internal {

TypeMutex& typeLock() {
    static TypeMutex* m = new TypeMutex;  // outlives every library's unload
    return *m;
}

}  // namespace velk_internal

namespace {

// The records of one module, in order of construction, how many of its
// prototypes still live, and whether its unload is watched.
struct Module {
    unsigned prototypes = 0;
    bool watched = false;
    std::vector<VelkType*> records;  // null where withdrawn
};

// Records of one module taken out of the registry while the module may
// still be mapped: its own code, and every static destructor of the program
// as it ends, may still read them. They are destroyed once the module is
// gone.
struct Departed {
    const void* key;
    ModuleMark mark;  // the module as its first record left
    std::vector<VelkType*> records;
};

// Prototype -> record: open addressing with linear probing. Every
// descriptor of a library enters its prototype as the library loads, and
// every object destroyed outside a design asks whether it is one.
//
// Changed under the type lock; searched without it, also while a type-init
// in another thread makes descriptors or lets prototypes go. So:
// - an entry is written record first, then key (each a release store, a
//   plain move on x86), and read key first, then record (acquire): a
//   search that reads a key reads its record;
// - a change that only fills an empty slot (a descriptor made), rewrites a
//   record, or clears a slot that no entry after it needs (no entry's
//   search passes it) leaves every search right, and is not counted;
// - an erase that moves entries back (to fill the hole) is counted begun
//   before its first move and ended after its last write: a search that
//   passed a slot before an entry moved into it, and reaches the entry's
//   old slot after, would miss it. So a search that does not end with as
//   many erases begun as it found ended as it began looks again;
// - a block the table left for a longer one stays, for the searches still
//   in it, as long as the table (the blocks left are fewer in bytes than
//   the one in use). A search there finds what it looks for: every entry
//   went into the new block whole before the new block was published.
// An unload withdraws its prototypes one by one: each is one search
// (count-checked, by the object destroyed) and one erase under the lock,
// which counts itself only where it moves an entry.
class PrototypeTable {
public:
    VelkType* find(const VelkObject* key) const { return find(key, NoStep()); }
    // The same search, calling step(key read) after it reads each slot's key
    // (velk_prototype_search).
    template <class Step>
    VelkType* find(const VelkObject* key, Step step) const {
        for (;;) {
            unsigned long ended = __atomic_load_n(&ended_, __ATOMIC_ACQUIRE);
            const Block* b = __atomic_load_n(&block_, __ATOMIC_ACQUIRE);
            size_t mask = b->mask;  // never changes in a block
            VelkType* found = 0;
            for (size_t i = home(key, mask);; i = (i + 1) & mask) {
                const Entry& e = b->entries[i];
                const VelkObject* k = __atomic_load_n(&e.key, __ATOMIC_ACQUIRE);
                step(k);
                if (k == key) {
                    found = __atomic_load_n(&e.record, __ATOMIC_ACQUIRE);
                    break;
                }
                if (!k) break;
            }
            // (An entry written in a counted erase was written after the
            // erase was counted begun: a search that read one reads that
            // count.)
            if (__atomic_load_n(&begun_, __ATOMIC_RELAXED) == ended) return found;
        }
    }
    void put(const VelkObject* key, VelkType* record) {
        if ((count_ + 1) * 2 > block_->mask + 1) grow();
        Block* b = block_;
        for (size_t i = home(key, b->mask);; i = (i + 1) & b->mask) {
            Entry& e = b->entries[i];
            if (!e.key) {
                set(e, key, record);
                ++count_;
                return;
            }
            if (e.key == key) {
                __atomic_store_n(&e.record, record, __ATOMIC_RELEASE);
                return;
            }
        }
    }
    // Moves back the entries that follow, so that no search needs a marker
    // for the hole.
    void erase(const VelkObject* key) {
        Block* b = block_;
        size_t mask = b->mask;
        size_t i = home(key, mask);
        for (;; i = (i + 1) & mask) {
            const VelkObject* k = b->entries[i].key;
            if (!k) return;
            if (k == key) break;
        }
        bool moved = false;
        for (size_t j = (i + 1) & mask; b->entries[j].key; j = (j + 1) & mask) {
            size_t k = home(b->entries[j].key, mask);
            // The entry at j may fill the hole unless its home lies after
            // the hole, up to j.
            bool stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
            if (stays) continue;
            if (!moved) __atomic_store_n(&begun_, begun_ + 1, __ATOMIC_RELAXED);
            moved = true;
            set(b->entries[i], b->entries[j].key, b->entries[j].record);
            i = j;
        }
        set(b->entries[i], 0, 0);
        --count_;
        if (moved) __atomic_store_n(&ended_, begun_, __ATOMIC_RELEASE);
    }

private:
    struct Entry {
        const VelkObject* key;
        VelkType* record;
    };
    struct Block {
        size_t mask;  // a power of two less one
        Block* left;  // the block this one replaced
        Entry entries[1];
    };
    struct NoStep {
        void operator()(const VelkObject*) const {}
    };
    static void set(Entry& e, const VelkObject* key, VelkType* record) {
        __atomic_store_n(&e.record, record, __ATOMIC_RELEASE);
        __atomic_store_n(&e.key, key, __ATOMIC_RELEASE);
    }
    static size_t home(const VelkObject* key, size_t mask) { return pointerHash(key) & mask; }
    void grow() {
        Block* old = block_ == &none ? 0 : block_;
        size_t n = old ? 2 * (old->mask + 1) : 256;
        size_t bytes = sizeof(Block) + (n - 1) * sizeof(Entry);
        Block* b = static_cast<Block*>(::operator new(bytes));
        std::memset(static_cast<void*>(b), 0, bytes);
        b->mask = n - 1;
        b->left = old;
        if (old)
            for (size_t i = 0; i <= old->mask; ++i) {
                const Entry& e = old->entries[i];
                if (!e.key) continue;
                size_t j = home(e.key, b->mask);
                while (b->entries[j].key) j = (j + 1) & b->mask;
                b->entries[j] = e;
            }
        __atomic_store_n(&block_, b, __ATOMIC_RELEASE);
    }
    // No prototype: one empty slot, never written.
    static Block none;
    Block* block_ = &none;       // stored with release, read by searches with acquire
    size_t count_ = 0;           // under the type lock
    // The erases that moved entries, begun and ended: stored under the type
    // lock, read by searches (atomic).
    unsigned long begun_ = 0;
    unsigned long ended_ = 0;
};

PrototypeTable::Block PrototypeTable::none = {0, 0, {{0, 0}}};

// The table of prototypes, apart from the registry, so that a search, made
// by every object destroyed outside a design, reaches it without a call:
// it is constant-initialised, before any library's descriptor enters it,
// and never destroyed (nothing to destroy), so it outlives every unload.
PrototypeTable prototypeTable;

// Changed and asked under the type lock. (The table of prototypes, also
// read without it, is prototypeTable.)
struct Registry {
    std::vector<VelkType*> types;  // in order of construction; null where withdrawn
    unsigned withdrawn = 0;
    std::unordered_map<const void*, Module> modules;
    std::vector<Departed> departed;  // in the order their modules left; see Departed
    // The module last announced: consecutive descriptors share it.
    const void* lastKey = 0;
    Module* last = 0;

    Module* module(const void* key, bool create) {
        if (!key) return 0;
        if (key == lastKey) return last;
        std::unordered_map<const void*, Module>::iterator it = modules.find(key);
        if (it == modules.end()) {
            if (!create) return 0;
            it = modules.emplace(key, Module()).first;
        }
        lastKey = key;
        last = &it->second;
        return last;
    }
    void forget(const void* key) {
        modules.erase(key);
        lastKey = 0;
        last = 0;
    }
    // Drops the holes that withdrawals left.
    void compact() {
        if (!withdrawn) return;
        size_t n = 0;
        for (VelkType* t : types)
            if (t) {
                VelkRuntimeAccess::setPosition(t, static_cast<unsigned>(n));
                types[n++] = t;
            }
        types.resize(n);
        withdrawn = 0;
    }
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every library's unload
    return *r;
}

// Destroys the departed records of the modules for which `gone` holds.
// It renews no lookup: their withdrawal did, and nothing built or
// remembered since holds them but what goes with them (their own lookups),
// what names one of them a supertype (a record of a module that unloaded
// with theirs, as it named it through the supertype's descriptor, or one
// declared so by hand: neither is read once the supertype is gone), and
// what threads remember of objects of the gone module's classes, of which
// there are none now. (On Linux each caller raises the generation beside
// it anyway: a module loads or unloads.)
template <class Gone>
void destroyDepartedIf(Registry& r, Gone gone) {
    size_t kept = 0;
    for (Departed& d : r.departed) {
        if (gone(d)) {
            for (VelkType* t : d.records) VelkRuntimeAccess::destroy(t);
            continue;
        }
        if (&r.departed[kept] != &d) r.departed[kept] = std::move(d);
        ++kept;
    }
    r.departed.resize(kept);
}

// `loading`: the module whose first record is announced now, or null.
void destroyGone(Registry& r, const void* loading) {
    destroyDepartedIf(r, [loading](const Departed& d) { return moduleGone(d.key, d.mark, loading); });
}

// The first record of a module leaves: the modules gone since go first, and
// the module's records depart under a mark of it. Once a module, apart from
// the withdrawal of each record, which it would otherwise weigh down.
__attribute__((noinline)) void depart(Registry& r, const void* key) {
    destroyGone(r, 0);
    Departed d;
    d.key = key;
    d.mark = markModule(key);
    r.departed.push_back(std::move(d));
}

// Takes one record out of the registry and its module's list; it departs
// with its module.
void withdraw(Registry& r, Module* m, VelkType* t) {
    unsigned position = VelkRuntimeAccess::position(t);
    if (position >= r.types.size() || r.types[position] != t) return;  // withdrawn before
    r.types[position] = 0;
    ++r.withdrawn;
    VelkRuntimeAccess::setPosition(t, ~0u);
    unsigned inModule = VelkRuntimeAccess::modulePosition(t);
    if (m && inModule < m->records.size() && m->records[inModule] == t) m->records[inModule] = 0;
    const void* key = t->module();
    if (r.departed.empty() || r.departed.back().key != key) depart(r, key);
    r.departed.back().records.push_back(t);
}

// Takes every record of a module out (its list holds them) and forgets the
// module.
void withdrawModule(Registry& r, Module* m, const void* key) {
    for (VelkType* t : m->records)
        if (t) withdraw(r, 0, t);
    r.forget(key);
}

// A descriptor was made or records were taken out (under the type lock):
// what threads remembered from lookups is looked up again, so that what
// they remembered of the virtual tables of an unloaded module, or of a
// record that goes with its module, answers for nothing. Where no
// type-init runs, every thread's goes. While type-inits run in this thread
// it is held back as a declaration on a record loaded before is: the raise
// renews this thread's at once, and other threads read on the lookups
// published before the runs, without waiting for them, until the outermost
// run ends (publishHeld). Those answer as they did: a new record is in none
// of them (it was never loaded), and a withdrawn one stays readable, its
// memory kept until its module is gone; a published lookup that another
// thread reaches holds no record of a gone module (what holds one went with
// it, but a record that names one a supertype by hand, which is not read
// once the supertype is gone: see destroyDepartedIf). The raise makes every
// thread's dispatches, names and fields old all the same.
void recordsChanged() {
    if (__builtin_expect(loadDepth != 0, 0))
        declaredOnLoadedInRun();
    else
        raiseGeneration();
}

// After records were taken out: what was remembered from lookups is looked
// up again, and the registry closes its gaps once they are half of it.
void afterWithdrawals(Registry& r) {
    recordsChanged();
    if (r.withdrawn > r.types.size() / 2) r.compact();
}

}  // namespace

namespace velk_internal {

VelkType* prototypeRecord(const VelkObject* object) {
    return prototypeTable.find(object);
}

// The module (its base address) that holds `address`, found without a
// search of its symbols.
const void* moduleOf(const void* address) {
#if defined(_WIN32)
    HMODULE m = 0;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &m);
    return m;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    dl_find_object found;
    if (_dl_find_object(const_cast<void*>(address), &found) != 0) return 0;
    return found.dlfo_map_start;
#else
    Dl_info info;
    if (dladdr(address, &info) == 0) return 0;
    return info.dli_fbase;
#endif
}

// When a library unloads, its prototypes are destroyed; each takes its own
// record out of the runtime, and the last one the rest of that library's
// records, so nothing that points into the library is kept.
void withdrawPrototype(VelkType* record) {
    TypeLock lock(typeLock());
    Registry& r = registry();
    prototypeTable.erase(record->prototype());
    const void* key = record->module();
    Module* m = r.module(key, false);
    withdraw(r, m, record);
    if (m && m->prototypes && --m->prototypes == 0) withdrawModule(r, m, key);
    afterWithdrawals(r);
}

}  // namespace velk_internal

namespace {

VelkType* newRecord(VelkTypePtr* descriptor, const char* name, unsigned size) {
    VelkType* t = VelkRuntimeAccess::create();
    VelkRuntimeAccess::init(t, descriptor, name, size);
    return t;
}

void enter(Registry& r, VelkType* t) {
    VelkRuntimeAccess::setPosition(t, static_cast<unsigned>(r.types.size()));
    r.types.push_back(t);
}

// The record's module is the one that made its descriptor, whose handle
// the constructor was given (on ELF its handle, on Windows its image base);
// without one, the module that holds the descriptor. On Windows the image
// base is the module's key as it stands: the loader is not asked, whose
// lock a load in another thread may hold while it waits for the type lock,
// which a type-init that makes a descriptor holds here.
void announce(VelkType* t, VelkTypePtr* descriptor, const void* handle) {
#if defined(_WIN32)
    const void* key = handle ? handle : moduleOf(descriptor);
#else
    const void* key = moduleOf(handle ? handle : descriptor);
#endif
    TypeLock lock(typeLock());
    Registry& r = registry();
    recordsChanged();  // a descriptor is made: what was remembered of unloaded modules goes
    VelkRuntimeAccess::setModule(t, key);
    enter(r, t);
    if (key && !r.module(key, false) && !r.departed.empty()) destroyGone(r, key);
    if (Module* m = r.module(key, true)) {
        if (!m->watched) m->watched = watchUnload(key, handle);
        VelkRuntimeAccess::setModulePosition(t, static_cast<unsigned>(m->records.size()));
        m->records.push_back(t);
        if (t->prototype()) ++m->prototypes;
    }
    if (tracing()) {
        VelkEvent e = event(VelkEvent::DescriptorBuilt);
        e.type = t;
        e.text = keepText(t->typeName());
        e.slot = t->prototype();
        record(e);
    }
}

}  // namespace

namespace velk_internal {

void enterBuiltin(VelkType* t) {
    TypeLock lock(typeLock());
    enter(registry(), t);
}

// A module unloads: its records go, unless a prototype of it still lives,
// whose end withdraws them (the unload destroys it next). So a module
// without prototypes keeps no record after its unload.
void withdrawUnloadedModule(const void* key) {
    TypeLock lock(typeLock());
    Registry& r = registry();
    Module* m = r.module(key, false);
    if (!m || m->prototypes) return;
    withdrawModule(r, m, key);
    afterWithdrawals(r);
}

void destroyDeparted(const void* key) {
    TypeLock lock(typeLock());
    destroyDepartedIf(registry(), [key](const Departed& d) { return d.key == key; });
}

}  // namespace velk_internal

VelkTypePtr::VelkTypePtr(const char* name, unsigned size, VelkObject* prototype,
                         VelkCreator creator, VelkTypeInit typeInit, VelkCast cast,
                         const void* module)
    : record_(newRecord(this, name, size)) {
    VelkRuntimeAccess::setFunctions(record_, prototype, creator, typeInit, cast, 0);
    if (prototype) {
        TypeLock lock(typeLock());
        prototypeTable.put(prototype, record_);
    }
    announce(record_, this, module);
}

VelkTypePtr::VelkTypePtr(const char* name, unsigned size, VelkTypeInit typeInit,
                         VelkConversion conversion, const void* module)
    : record_(newRecord(this, name, size)) {
    VelkRuntimeAccess::setFunctions(record_, 0, 0, typeInit, 0, conversion);
    VelkRuntimeAccess::setFamily(record_, VelkType::Enumeration);
    announce(record_, this, module);
}

VelkTypePtr::VelkTypePtr(const char* name, unsigned size, VelkObject* prototype,
                         VelkCreator creator, VelkTypeInit typeInit, VelkCast cast)
    : VelkTypePtr(name, size, prototype, creator, typeInit, cast, static_cast<const void*>(0)) {}

VelkTypePtr::VelkTypePtr(const char* name, unsigned size, VelkTypeInit typeInit,
                         VelkConversion conversion)
    : VelkTypePtr(name, size, typeInit, conversion, static_cast<const void*>(0)) {}

VelkTypePtr::VelkTypePtr(const char* name, int family, unsigned size)
    : record_(newRecord(this, name, size)) {
    VelkRuntimeAccess::setFamily(record_, static_cast<VelkType::Family>(family));
    VelkRuntimeAccess::markLoaded(record_);
    enterBuiltin(record_);
}

VelkTypePtr::VelkTypePtr(VelkTypePtr& like, int) : record_(newRecord(this, 0, 0)) {
    VelkType* l = like.record();
    VelkRuntimeAccess::init(record_, this, l->typeName(), l->instanceSize());
    VelkRuntimeAccess::setFunctions(record_, 0, l->creator(), l->typeInit(), l->cast(), 0);
    VelkRuntimeAccess::impl(record_)->scratch = true;
}

VelkScratchTypePtr::~VelkScratchTypePtr() { VelkRuntimeAccess::destroy(record()); }

const char* velk_build_aggname(const char* elementPart, const char* className) {
    (void)className;
    return intern(elementPart);
}

// ---------------------------------------------------------------------------

unsigned velk_type_count() {
    TypeLock lock(typeLock());
    registry().compact();
    return static_cast<unsigned>(registry().types.size());
}

VelkType* velk_type_at(unsigned i) {
    TypeLock lock(typeLock());
    registry().compact();
    return registry().types[i];
}

unsigned velk_module_types(const void* address, VelkType** out, unsigned capacity) {
    const void* key = moduleOf(address);
    TypeLock lock(typeLock());
    Registry& r = registry();
    Module* m = r.module(key, false);
    unsigned n = 0;
    if (m)
        for (VelkType* t : m->records)
            if (t) {
                if (n < capacity) out[n] = t;
                ++n;
            }
    return n;
}

VelkType* velk_prototype_search(const VelkObject* object, void (*step)(void* context, const void* key),
                                 void* context) {
    if (!step) return prototypeTable.find(object);
    return prototypeTable.find(object, [step, context](const VelkObject* key) { step(context, key); });
}

#if !defined(_WIN32)
namespace velk_internal {

// A fork waits for type-inits and registry changes in other threads to end.
void lockTypesForFork() {
    registry();
    typeLock().lock();
}
void unlockTypesAfterFork() { typeLock().unlock(); }
void resetTypesInChild() { typeLock().resetInChild(); }

}  // namespace velk_internal
#endif
