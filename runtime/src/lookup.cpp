// Lookups by name and by base: each record's tables of its own and inherited
// attributes and of its bases, and what each thread remembers of them.
#include "records.h"
#include "name_hash.h"

#include <cstring>

using namespace velk_internal;

namespace velk_internal {
unsigned long long lookupGeneration = 1;
}

namespace {

// An aligned word that may hold bytes outside the object it is read for,
// but never lies outside that object's page: not checked by the address
// sanitizer.
typedef uint64_t __attribute__((may_alias)) AnyWord;
__attribute__((no_sanitize_address, always_inline)) inline uint64_t loadAlignedWord(const char* p) {
    return *reinterpret_cast<const AnyWord*>(p);
}

// The length of a name, read in whole aligned words: a read never leaves
// the page that holds the name, though it may pass the name's ends.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
__attribute__((no_sanitize_address)) inline size_t nameLength(const char* s) {
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uintptr_t start = reinterpret_cast<uintptr_t>(s);
    const char* p = reinterpret_cast<const char*>(start & ~uintptr_t(7));
    uint64_t w = loadAlignedWord(p) | ((uint64_t(1) << (8 * (start & 7))) - 1);  // bytes before count as set
    while (!((w - ones) & ~w & highs)) {
        p += 8;
        w = loadAlignedWord(p);
    }
    return static_cast<size_t>(p - s) + (__builtin_ctzll((w - ones) & ~w & highs) >> 3);
}
#else
inline size_t nameLength(const char* s) { return std::strlen(s); }
#endif

inline bool sameBytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (load64(a + i) != load64(b + i)) return false;
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A power of two at least twice `count`.
size_t slotsFor(size_t count) {
    size_t n = 4;
    while (n < 2 * count) n *= 2;
    return n;
}

}  // namespace

// The attributes in the order findAttribute searches them: the type's own,
// then each supertype's in turn, depth first. A supertype met again adds
// nothing new, so it is not searched twice: each record met carries the
// collection's number. A record met that is not loaded (nor loading in this
// thread) is loaded first; the collection then answers that it ran a
// type-init, which may have changed what was collected before, and from
// there on only loads the records it meets (what it collected is not used).
// `ran`: whether it ran one before it met `t`.
//
// A type-init that it runs may collect too (a read by name) and give the
// records it meets that collection's number: this one, whose result is not
// used then, may meet such a record again.
bool VelkRuntimeAccess::collectAttributes(VelkType* t, std::vector<VelkAttribute*>& out,
                                          unsigned long long collection, bool ran) {
    VelkType::Impl& m = *t->impl_;
    if (m.collected == collection) return ran;
    m.collected = collection;
    if (!loaded(t) && !m.loading()) {
        load(t);
        ran = true;
    }
    if (!ran)
        for (VelkAttribute* a : m.attributes)
            if (a->name_) out.push_back(a);
    for (size_t i = 0; i < m.supertypes.size(); ++i)
        ran = collectAttributes(m.supertypes[i], out, collection, ran);
    return ran;
}

namespace {

// Lookups built while type-inits run, by the thread that runs them (it
// holds the type lock): no other thread reads them. Each is found by its
// record's serial, which no record made later has, so that a record made
// where a gone one was never answers with the gone one's: the record keeps
// its entry's position, and the entry there is its own when it has that
// serial. At most one per record: a build replaces the one that no longer
// answers. Under the type lock.
struct RunLookups {
    unsigned long long serial;
    Lookups* lookups;
};
std::vector<RunLookups> runLookups;

// The entry of the record of that serial, kept at that position, or null.
// An entry stays where it was put until the list is emptied. Under the type
// lock.
RunLookups* runLookupsAt(size_t position, unsigned long long serial) {
    if (position < runLookups.size() && runLookups[position].serial == serial) return &runLookups[position];
    return 0;
}

// The collections of attributes begun so far (VelkType::Impl::collected).
// Under the type lock.
unsigned long long collections = 0;

// What the thread remembered of lookups it no longer has goes.
void forgetRemembered() {
    ThreadState* t = ownState();
    if (!t) return;
    for (auto& set : t->nameMemos)
        for (NameMemo& m : set) m.words = 0;
    for (Dispatch& d : t->dispatches) d.table = 0;
}

bool sameLookups(const Lookups* a, const Lookups* b) {
    return a->nameMask == b->nameMask && a->baseMask == b->baseMask &&
           std::memcmp(a->names, b->names, (a->nameMask + 1) * sizeof(Lookups::Name)) == 0 &&
           std::memcmp(a->bases, b->bases, (a->baseMask + 1) * sizeof(Lookups::Base)) == 0;
}

}  // namespace

namespace velk_internal {

bool runLookupsHeld = false;

void dropRunLookups() {
    if (runLookups.empty()) return;
    for (const RunLookups& r : runLookups) ::operator delete(r.lookups);
    runLookups.clear();
    runLookupsHeld = false;
    forgetRemembered();
}

unsigned long long heldGeneration = 0;  // see records.h

// Where no thread can read them again: a declaration outside type-inits
// runs beside no other use of the runtime, so no other thread is in the
// middle of a read, and this thread makes it from no read of its own (a
// read calls no program code but type-inits, and a declaration in one is
// not outside them). Across calls a thread holds a replaced block only in a
// dispatch (its `names`), stamped with the block's stamp: a build replaces
// a block whose stamp is not the generation, which only grows (the
// declaration raises it too), so that stamp never answers again, and every
// use of a dispatch fills it again first where its stamp is not the
// generation (dispatchOf). What threads remember of names holds the
// records' attributes, not the block; heldBack answers the published block
// only; run lookups are blocks of their own.
void freeReplacedLookups(VelkType* t) {
    std::vector<Lookups*>& replaced = VelkRuntimeAccess::impl(t)->replaced;
    if (replaced.empty()) return;
    TypeLock lock(typeLock());
    for (Lookups* l : replaced) ::operator delete(l);
    replaced.clear();  // its room stays, so that the builds that follow need none
}

void declaredOnLoadedInRun() {
    if (!heldGeneration) __atomic_store_n(&heldGeneration, generation(), __ATOMIC_RELAXED);
    __atomic_fetch_add(&lookupGeneration, 1, __ATOMIC_RELEASE);
}

}  // namespace velk_internal

namespace {

// Lookups published before the running type-inits declared on a record
// loaded before (or made a descriptor, or withdrew a record), read by a
// thread that does not run them: they answer as they did before those
// changes, which that thread does not see until the runs end. So it reads
// on without waiting for the type lock. Null where there are none, or none
// are held.
inline const Lookups* heldBack(Lookups* const* published) {
    __atomic_load_n(&lookupGeneration, __ATOMIC_ACQUIRE);  // pairs with the raise that held them
    unsigned long long held = __atomic_load_n(&heldGeneration, __ATOMIC_RELAXED);
    if (!held) return 0;
    Lookups* l = __atomic_load_n(published, __ATOMIC_ACQUIRE);
    if (!l || __atomic_load_n(&l->stamp, __ATOMIC_ACQUIRE) != held || marks().loadStep) return 0;
    return l;
}

}  // namespace

// The record's lookups from `attributes` (collectAttributes) and its
// declarations as they stand, stamped with the present generation: a new
// block, zeroed where no entry lies, so that two built alike are alike byte
// for byte. Every record it reads is loaded: it runs nothing.
Lookups* VelkRuntimeAccess::buildLookups(VelkType* t, const std::vector<VelkAttribute*>& attributes) {
    VelkType::Impl& m = *t->impl_;
    size_t declared = 0;
    for (const VelkType::Declaration& d : m.declarations)
        if (d.kind == VelkType::Declaration::SuperOffset) ++declared;
    const size_t nameSlots = slotsFor(attributes.size()), baseSlots = slotsFor(declared);
    const size_t bytes = sizeof(Lookups) + nameSlots * sizeof(Lookups::Name) + baseSlots * sizeof(Lookups::Base);
    Lookups* l = static_cast<Lookups*>(::operator new(bytes));
    std::memset(static_cast<void*>(l), 0, bytes);
    l->names = reinterpret_cast<Lookups::Name*>(l + 1);
    l->bases = reinterpret_cast<Lookups::Base*>(l->names + nameSlots);
    l->nameMask = nameSlots - 1;
    l->baseMask = baseSlots - 1;
    size_t mask = l->nameMask;
    for (VelkAttribute* a : attributes) {
        size_t n = std::strlen(a->name_);
        unsigned h = nameHash(a->name_, n);
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Lookups::Name& e = l->names[i];
            if (!e.attribute) {
                e.name = a->name_;
                e.length = static_cast<unsigned>(n);
                e.hash = h;
                std::memcpy(e.head, a->name_, n < sizeof e.head ? n : sizeof e.head);
                e.attribute = a;
                break;
            }
            if (e.hash == h && e.length == n && sameBytes(e.name, a->name_, n)) break;  // first wins
        }
    }
    mask = l->baseMask;
    for (const VelkType::Declaration& d : m.declarations) {
        if (d.kind != VelkType::Declaration::SuperOffset) continue;
        VelkType* base = d.type->record();
        if (!base) continue;
        for (size_t i = pointerHash(base) & mask;; i = (i + 1) & mask) {
            Lookups::Base& e = l->bases[i];
            if (!e.base) {
                e.base = base;
                e.offset = d.offset;
                break;
            }
            if (e.base == base) break;  // the first declaration wins
        }
    }
    l->stamp = generation();
    return l;
}

// Lookups that answer for the present generation: the published ones where
// they do; otherwise, under the type lock, built again and published, unless
// they come out as the published ones are, which are then stamped anew.
// While type-inits run they are built for the running thread alone
// (runLookups), and nothing is published; a declaration on a record being
// declared drops them (declaredInRun). Other threads then read what was
// published before without the type lock, where the runs' declarations on
// records loaded before, descriptors made or records withdrawn are what made
// it old (heldBack); they wait for it only where nothing was published since
// the last change before the runs.
//
// A build runs no type-init: it is made from a collection of the records'
// attributes that ran none. A collection that ran one (a supertype not
// loaded yet) is not used: what that type-init did may have changed it (a
// declaration on a record collected before) or made what is looked for (a
// read by name of this record builds its lookups), so everything is looked
// at again. What is built answers the records as they stand when it is
// stamped.
const Lookups* VelkRuntimeAccess::lookupsBuilt(VelkType* t) {
    VelkType::Impl& m = *t->impl_;
    if (const Lookups* l = heldBack(&m.lookups)) return l;
    TypeLock lock(typeLock());
    std::vector<VelkAttribute*> attributes;
    for (;;) {
        Lookups* l = m.lookups;
        if (l && l->stamp == generation()) return l;
        if (loadDepth)
            if (const RunLookups* r = runLookupsAt(m.runPosition, m.serial))
                if (r->lookups->stamp == generation()) return r->lookups;
        attributes.clear();
        if (!collectAttributes(t, attributes, ++collections, false)) break;
    }
    Lookups* built = buildLookups(t, attributes);
    if (loadDepth) {
        if (RunLookups* r = runLookupsAt(m.runPosition, m.serial)) {  // it answers an earlier generation
            ::operator delete(r->lookups);
            r->lookups = built;
            return built;
        }
        try {
            runLookups.push_back({m.serial, built});
        } catch (...) {
            ::operator delete(built);
            throw;
        }
        m.runPosition = runLookups.size() - 1;
        runLookupsHeld = true;
        return built;
    }
    Lookups* l = m.lookups;
    if (l && sameLookups(l, built)) {
        __atomic_store_n(&l->stamp, built->stamp, __ATOMIC_RELEASE);
        ::operator delete(built);
        return l;
    }
    if (l) {
        try {
            m.replaced.push_back(l);
        } catch (...) {
            ::operator delete(built);
            throw;
        }
    }
    __atomic_store_n(&m.lookups, built, __ATOMIC_RELEASE);
    return built;
}

inline const Lookups* VelkRuntimeAccess::ensureLookups(VelkType* t) {
    Lookups* l = __atomic_load_n(&t->impl_->lookups, __ATOMIC_ACQUIRE);
    if (l && __atomic_load_n(&l->stamp, __ATOMIC_ACQUIRE) == generation()) return l;
    return lookupsBuilt(t);
}

// Defined here only: a read by name makes no call.
inline VelkAttribute* VelkRuntimeAccess::findName(const void* table, size_t mask, const char* name) {
    typedef Lookups::Name Name;
    const Name* names = static_cast<const Name*>(table);
    size_t n = nameLength(name);
    unsigned h = nameHash(name, n);
    const size_t head = sizeof names->head;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Name& e = names[i];
        if (!e.attribute) return 0;
        if (e.hash == h && e.length == n && sameBytes(e.head, name, n < head ? n : head) &&
            (n <= head || sameBytes(e.name + head, name + head, n - head)))
            return e.attribute;
    }
}

VelkAttribute* VelkType::findAttribute(const char* name) {
    ensureLoaded(this);
    if (!name) return 0;
    const Lookups* l = VelkRuntimeAccess::ensureLookups(this);
    return VelkRuntimeAccess::findName(l->names, l->nameMask, name);
}

namespace velk_internal {

void fillDispatch(Dispatch& d, VelkObject* o, const void* table) {
    VelkType* type = o->classType().record();
    ptrdiff_t address = static_cast<char*>(o->_address()) - reinterpret_cast<char*>(o);
    const void* names = 0;
    size_t mask = 0;
    unsigned long long stamp = generation();
    if (type) {
        ensureLoaded(type);
        const Lookups* l = VelkRuntimeAccess::ensureLookups(type);
        names = l->names;
        mask = l->nameMask;
        stamp = __atomic_load_n(&l->stamp, __ATOMIC_RELAXED);
    }
    d.table = table;
    d.type = type;
    d.address = address;
    d.names = names;
    d.nameMask = mask;
    d.generation = stamp;  // what it came from answers for that one
}

}  // namespace velk_internal

namespace {

inline NameMemo* nameMemoSet(ThreadState& t, const char* text) {
    uintptr_t key = reinterpret_cast<uintptr_t>(text);
    return t.nameMemos[(key >> 3 ^ key >> 9) & 63];
}

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Whole aligned words, each holding a byte of the name: a read never leaves
// the name's pages.
__attribute__((no_sanitize_address)) inline bool sameWords(const NameMemo& m, const char* text) {
    const char* base = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(text) & ~uintptr_t(7));
    for (unsigned j = 0; j < m.words; ++j)
        if ((loadAlignedWord(base + 8 * j) & m.mask[j]) != m.image[j]) return false;
    return true;
}

__attribute__((no_sanitize_address)) void rememberName(NameMemo& m, const void* table, const char* text,
                                                       size_t length, VelkAttribute* attribute,
                                                       unsigned long long stamp) {
    uintptr_t start = reinterpret_cast<uintptr_t>(text);
    uintptr_t end = start + length;  // the terminator
    unsigned words = static_cast<unsigned>((end >> 3) - (start >> 3) + 1);
    if (words > 4) {
        m.words = 0;
        return;
    }
    const char* base = reinterpret_cast<const char*>(start & ~uintptr_t(7));
    for (unsigned j = 0; j < words; ++j) {
        uint64_t mask = ~uint64_t(0);
        if (j == 0) mask &= ~uint64_t(0) << (8 * (start & 7));
        if (j == words - 1 && (end & 7) != 7) mask &= (uint64_t(1) << (8 * ((end & 7) + 1))) - 1;
        m.mask[j] = mask;
        m.image[j] = loadAlignedWord(base + 8 * j) & mask;
    }
    m.table = table;
    m.text = text;
    m.generation = stamp;
    m.attribute = attribute;
    m.words = words;
}
#else
inline bool sameWords(const NameMemo&, const char*) { return false; }
inline void rememberName(NameMemo& m, const void*, const char*, size_t, VelkAttribute*, unsigned long long) {
    m.words = 0;
}
#endif

inline bool answers(const NameMemo& m, const void* table, const char* text) {
    return m.words && m.table == table && m.text == text && m.generation == generation() &&
           sameWords(m, text);
}

__attribute__((noinline)) VelkAttribute* lookUpAndRemember(VelkObject* o, const void* table,
                                                            const char* name) {
    Dispatch spare;
    const Dispatch& d = dispatchOf(o, spare);
    if (!d.names) return 0;
    VelkAttribute* a = VelkRuntimeAccess::findName(d.names, d.nameMask, name);
    if (ThreadState* t = ownState()) {  // dispatchOf made it, unless the thread has ended
        NameMemo* set = nameMemoSet(*t, name);
        set[1] = set[0];  // the newest first
        rememberName(set[0], table, name, nameLength(name), a, d.generation);  // the stamp of d's lookups
    }
    return a;
}

}  // namespace

// Here, with the lookup it makes, so that a read by name makes no call. It
// starts a cache line, so that what its cost is does not follow where the
// code before it ends.
__attribute__((aligned(64))) VelkAttribute* VelkStructure::getAttribute(const char* name) {
    if (!name) return 0;
    const void* table = virtualTable(this);
    if (ThreadState* t = ownState()) {  // this thread's memos, once it has them
        NameMemo* set = nameMemoSet(*t, name);
        if (answers(set[0], table, name)) return set[0].attribute;
        if (answers(set[1], table, name)) return set[1].attribute;
    }
    return lookUpAndRemember(this, table, name);
}

unsigned VelkType::baseOffset(VelkType* base) {
    ensureLoaded(this);
    const Lookups* l = VelkRuntimeAccess::ensureLookups(this);
    if (!base) return ~0u;
    const Lookups::Base* bases = l->bases;
    size_t mask = l->baseMask;
    for (size_t i = pointerHash(base) & mask;; i = (i + 1) & mask) {
        const Lookups::Base& e = bases[i];
        if (!e.base) return ~0u;
        if (e.base == base) return e.offset;
    }
}
