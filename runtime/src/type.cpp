// Type records, descriptors and the built-in descriptors.
#include "internal.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <cxxabi.h>
#  include <dlfcn.h>
#endif

using namespace velk_internal;

namespace velk_internal {
unsigned long long lookupGeneration = 1;
}

struct VelkType::Impl {
    std::vector<Declaration> declarations;
    std::vector<VelkAttribute*> attributes;
    std::vector<VelkType*> supertypes;  // virtual_super, in order
    const void* module = 0;
    unsigned position = ~0u;        // in the registry's list; ~0u when not registered
    unsigned modulePosition = ~0u;  // in its module's list

    // Lookups by attribute name (own and inherited, the first found in the
    // order findAttribute searches) and by base record, built on first use.
    struct Name {
        unsigned hash;
        unsigned length;
        char head[24];  // the name's first bytes, so that most compare here
        const char* name;
        VelkAttribute* attribute;  // null in an empty slot
    };
    struct Base {
        VelkType* base;
        unsigned offset;
    };
    // The generation the lookups were built in: stored with release under
    // the type lock once they are whole, read with acquire; they are not
    // changed again in that generation, so readers need no lock.
    unsigned long long built = 0;
    std::vector<Name> names;       // open addressing, a power of two long
    std::vector<Base> bases;
    bool loading = false;          // its type-init is running (under the type lock)
    bool scratch = false;          // the record of a VelkScratchTypePtr

    // Room for one more element, made before a declaration changes
    // anything: a declaration that cannot get memory throws with the record
    // as it was. Most types declare a handful of bases, a schema and
    // attributes: room for them in one allocation.
    template <class V>
    static void roomForOne(V& v) {
        if (v.size() == v.capacity()) v.reserve(v.empty() ? 8 : 2 * v.size());
    }
    void declare(const Declaration& d) {
        roomForOne(declarations);
        declarations.push_back(d);
    }

    // What a type-init can change on a record, as it was at one moment: a
    // record's declarations, attributes and supertypes only grow while a
    // type-init runs, so their lengths say what it added.
    struct Mark {
        VelkType* record;
        size_t declarations;
        size_t attributes;
        size_t supertypes;
        const char* schema;
        Family family;
        char complex;

        static Mark of(VelkType* t) {
            Impl& m = *t->impl_;
            Mark k = {t, m.declarations.size(), m.attributes.size(), m.supertypes.size(),
                      t->schema_, t->family_, t->complex_};
            return k;
        }
        // Withdraws what was added since; frees, never allocates. A list
        // that was empty gives its room back too, so that the next run
        // allocates as the first did.
        template <class V>
        static void cut(V& v, size_t length) {
            if (length)
                v.resize(length);
            else
                V().swap(v);
        }
        void restore() const {
            Impl& m = *record->impl_;
            for (size_t i = attributes; i < m.attributes.size(); ++i) delete m.attributes[i];
            cut(m.attributes, attributes);
            cut(m.declarations, declarations);
            cut(m.supertypes, supertypes);
            record->schema_ = schema;
            record->family_ = family;
            record->complex_ = complex;
        }
    };
};

namespace {

// The type lock: type-inits, the building of lookups, and the registry's
// changes and queries. Recursive, since a type-init or a build loads other
// types. Taken where a type is first used, a library loads or unloads, or
// the registry is asked; never on a path that finds what it needs built.
// It counts how many times its owner holds it (guarded by itself), so that
// the child of a fork made while the forking thread held it holds it as
// many times.
class TypeMutex {
public:
    void lock() {
        m_.lock();
        ++holds_;
    }
    void unlock() {
        --holds_;
        m_.unlock();
    }
    // In the child of a fork, its only thread: the lock held as many times
    // as the forking thread held it before it took it for the fork.
    void resetInChild() {
        unsigned holds = holds_ - 1;
        new (&m_) std::recursive_mutex;
        holds_ = 0;
        for (unsigned i = 0; i < holds; ++i) lock();
    }

private:
    std::recursive_mutex m_;
    unsigned holds_ = 0;
};
TypeMutex& typeLock() {
    static TypeMutex* m = new TypeMutex;  // outlives every library's unload
    return *m;
}
typedef std::lock_guard<TypeMutex> TypeLock;

// Type-inits running in the thread that holds the type lock, and whether a
// lookup was built while one ran (from declarations not all made yet).
// Guarded by the type lock.
unsigned loadDepth = 0;
bool builtWhileLoading = false;

// The records of one module, in order of construction, and how many of its
// prototypes still live.
struct Module {
    unsigned prototypes = 0;
    std::vector<VelkType*> records;  // null where withdrawn
};

inline unsigned pointerHash(const void* p) {
    return static_cast<unsigned>((uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull) >> 32);
}

// Prototype -> record: open addressing with linear probing. Every
// descriptor of a library enters its prototype as the library loads, and
// every object destroyed outside a design asks whether it is one.
class PrototypeTable {
public:
    VelkType* find(const VelkObject* key) const {
        if (!count_) return 0;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            const Entry& e = entries_[i];
            if (e.key == key) return e.record;
            if (!e.key) return 0;
        }
    }
    void put(const VelkObject* key, VelkType* record) {
        if ((count_ + 1) * 2 > entries_.size()) grow();
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            Entry& e = entries_[i];
            if (!e.key) {
                e.key = key;
                ++count_;
            }
            if (e.key == key) {
                e.record = record;
                return;
            }
        }
    }
    // Moves back the entries that follow, so that no search needs a marker
    // for the hole.
    void erase(const VelkObject* key) {
        if (!count_) return;
        size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            if (!entries_[i].key) return;
            if (entries_[i].key == key) break;
        }
        for (size_t j = (i + 1) & mask_; entries_[j].key; j = (j + 1) & mask_) {
            size_t k = home(entries_[j].key);
            // The entry at j may fill the hole unless its home lies after
            // the hole, up to j.
            bool stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
            if (!stays) {
                entries_[i] = entries_[j];
                i = j;
            }
        }
        entries_[i] = Entry();
        --count_;
    }

private:
    struct Entry {
        const VelkObject* key = 0;
        VelkType* record = 0;
    };
    size_t home(const VelkObject* key) const { return pointerHash(key) & mask_; }
    void grow() {
        std::vector<Entry> old;
        old.swap(entries_);
        size_t n = old.empty() ? 256 : old.size() * 2;
        entries_.assign(n, Entry());
        mask_ = n - 1;
        count_ = 0;
        for (const Entry& e : old)
            if (e.key) put(e.key, e.record);
    }
    std::vector<Entry> entries_;  // a power of two long, at most half full
    size_t mask_ = 0;
    size_t count_ = 0;
};

// Changed and asked under the type lock. Its prototype table is also read
// without it, by objects destroyed outside designs: it changes only while
// libraries load or unload, which no other thread overlaps.
struct Registry {
    std::vector<VelkType*> types;  // in order of construction; null where withdrawn
    unsigned withdrawn = 0;
    PrototypeTable prototypes;
    std::unordered_map<const void*, Module> modules;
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

// Takes one record out of the registry and its module's list, and destroys it.
void withdraw(Registry& r, Module* m, VelkType* t) {
    unsigned position = VelkRuntimeAccess::position(t);
    if (position < r.types.size() && r.types[position] == t) {
        r.types[position] = 0;
        ++r.withdrawn;
    }
    unsigned inModule = VelkRuntimeAccess::modulePosition(t);
    if (m && inModule < m->records.size() && m->records[inModule] == t) m->records[inModule] = 0;
    VelkRuntimeAccess::destroy(t);
}

// Takes every record of a module out (its list holds them) and forgets the
// module.
void withdrawModule(Registry& r, Module* m, const void* key) {
    for (VelkType* t : m->records)
        if (t) withdraw(r, 0, t);
    r.forget(key);
}

// After records were taken out: what was remembered from lookups is looked
// up again, and the registry closes its gaps once they are half of it.
void afterWithdrawals(Registry& r) {
    raiseGeneration();
    if (r.withdrawn > r.types.size() / 2) r.compact();
}

}  // namespace

namespace velk_internal {

VelkType* prototypeRecord(const VelkObject* object) {
    return registry().prototypes.find(object);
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
    r.prototypes.erase(record->prototype());
    const void* key = record->module();
    Module* m = r.module(key, false);
    withdraw(r, m, record);
    if (m && m->prototypes && --m->prototypes == 0) withdrawModule(r, m, key);
    afterWithdrawals(r);
}

}  // namespace velk_internal

// ---------------------------------------------------------------------------

VelkType::VelkType()
    : impl_(new Impl),
      descriptor_(0),
      name_(0),
      size_(0),
      prototype_(0),
      creator_(0),
      typeInit_(0),
      cast_(0),
      conversion_(0),
      schema_(0),
      family_(Builtin),
      loaded_(0),
      complex_(0) {}

VelkType::~VelkType() {
    for (VelkAttribute* a : impl_->attributes) delete a;
    delete impl_;
}

namespace {

// The record a declaration made on `t` goes to. While a scratch record's
// type-init runs, every declaration goes to that record, also one made on
// another record (an aggregate or enumeration type-init declares on its own
// type's record, whatever record it is given): a scratch load changes no
// record but its own.
// The thread's scratchLoading is the scratch record whose type-init runs in
// this thread, innermost; null while none does, or while a type-init it
// started runs for a record of its own.
//
// A declaration made while a type-init runs in this thread is part of that
// run: the record it changes is marked first (see VelkRuntimeAccess::Step).
inline VelkType* declaringOn(VelkType* t) {
    ThreadMarks& m = marks();
    if (m.scratchLoading) t = m.scratchLoading;
    if (m.loadStep) VelkRuntimeAccess::touch(m.loadStep, t);
    return t;
}

// A declaration changed what the record's lookups answer. Those made by the
// record's own type-init come before any lookup of it or of its subtypes is
// built (a build loads every type it reads first), so they raise nothing:
// type-inits run in any thread while others read by name.
void declared(VelkType* t) {
    if (!VelkRuntimeAccess::impl(t)->loading) raiseGeneration();
}

VelkType::Declaration makeDeclaration(VelkType::Declaration::Kind kind) {
    VelkType::Declaration d;
    std::memset(&d, 0, sizeof d);
    d.kind = kind;
    return d;
}
}  // namespace

VelkType& VelkType::superOffset(VelkTypePtr& self, VelkTypePtr& base, unsigned offset) {
    VelkType* t = declaringOn(this);
    Declaration d = makeDeclaration(Declaration::SuperOffset);
    d.self = &self;
    d.type = &base;
    d.offset = offset;
    t->impl_->declare(d);
    declared(t);
    return *t;
}

VelkType& VelkType::super(VelkTypePtr& base) {
    VelkType* t = declaringOn(this);
    Declaration d = makeDeclaration(Declaration::Super);
    d.type = &base;
    t->impl_->declare(d);
    VelkType* b = base.record();
    if (b == velktype_VelkUnion.record())
        t->family_ = Select;
    else if (b == velktype_VelkEnum.record())
        t->family_ = Enumeration;
    else
        t->family_ = Aggregate;
    return *t;
}

VelkType& VelkType::virtual_super(VelkTypePtr& base) {
    VelkType* t = declaringOn(this);
    Declaration d = makeDeclaration(Declaration::VirtualSuper);
    d.type = &base;
    bool supertype = base.record() && base.record() != velktype_VelkStructure.record();
    if (supertype) Impl::roomForOne(t->impl_->supertypes);
    t->impl_->declare(d);
    t->family_ = Entity;
    if (supertype) t->impl_->supertypes.push_back(base.record());
    declared(t);
    return *t;
}

VelkType& VelkType::schema(const char* name) {
    VelkType* t = declaringOn(this);
    Declaration d = makeDeclaration(Declaration::Schema);
    d.name = name;
    t->impl_->declare(d);
    t->schema_ = name;
    return *t;
}

VelkType& VelkType::variable(VelkTypePtr& type, const char* name, void* address) {
    VelkType* t = declaringOn(this);
    Declaration d = makeDeclaration(Declaration::Variable);
    d.type = &type;
    d.name = name;
    d.address = address;
    // Room first, so that the declaration and its attribute are made both
    // or neither.
    Impl::roomForOne(t->impl_->declarations);
    Impl::roomForOne(t->impl_->attributes);
    VelkAttribute* a = new VelkAttribute;
    t->impl_->declarations.push_back(d);
    a->name_ = name;
    a->type_ = &type;
    a->address_ = address;
    a->owner_ = t;
    // Where the field lies in this type's part: its address less the start of
    // the prototype of the record it was declared on, or the offset itself
    // when that record has no prototype.
    a->offset_ = static_cast<size_t>(static_cast<char*>(address) -
                                     static_cast<char*>(prototypeObject()));
    a->seen_ = 0;
    a->seenIn_ = 0;
    t->impl_->attributes.push_back(a);
    declared(t);
    return *t;
}

VelkType& VelkType::enumerator(const char* name, int value) {
    VelkType* t = declaringOn(this);
    Declaration d = makeDeclaration(Declaration::Enumerator);
    d.name = name;
    d.value = value;
    t->impl_->declare(d);
    return *t;
}

VelkType& VelkType::make_complex() {
    VelkType* t = declaringOn(this);
    t->impl_->declare(makeDeclaration(Declaration::MakeComplex));
    t->complex_ = 1;
    return *t;
}

void VelkType::force_load() {
    if (tracing()) {
        VelkEvent e = event(VelkEvent::ForceLoad);
        e.type = this;
        e.text = keepText(name_);
        record(e);
    }
    takeUnwinderIfArrived(true);
    ensureLoaded(this);
}

void* VelkType::prototypeObject() { return prototype_ ? prototype_->_address() : 0; }

const char* VelkType::typeName() { return name_; }

unsigned VelkType::declarationCount() const {
    return static_cast<unsigned>(impl_->declarations.size());
}

const VelkType::Declaration& VelkType::declaration(unsigned i) const {
    return impl_->declarations[i];
}

unsigned VelkType::attributeCount() const {
    return static_cast<unsigned>(impl_->attributes.size());
}

VelkAttribute* VelkType::attribute(unsigned i) const { return impl_->attributes[i]; }

namespace {

inline uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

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

// A hash of the n bytes of a name; every byte counts.
inline unsigned nameHash(const char* s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) h = (h ^ load64(s + i)) * 0xFF51AFD7ED558CCDull;
        h ^= load64(s + n - 8);
    } else if (n >= 4) {
        h ^= load32(s) | (uint64_t(load32(s + n - 4)) << 32);
    } else if (n) {
        h ^= uint64_t(uint8_t(s[0])) | uint64_t(uint8_t(s[n / 2])) << 8 |
             uint64_t(uint8_t(s[n - 1])) << 16;
    }
    h *= 0xC4CEB9FE1A85EC53ull;
    return static_cast<unsigned>(h >> 32);
}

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
// nothing new, so it is not searched twice.
void VelkRuntimeAccess::collectAttributes(VelkType* t, std::vector<VelkAttribute*>& out,
                                          std::vector<VelkType*>& seen) {
    for (VelkType* s : seen)
        if (s == t) return;
    seen.push_back(t);
    ensureLoaded(t);
    for (VelkAttribute* a : t->impl_->attributes)
        if (a->name_) out.push_back(a);
    for (size_t i = 0; i < t->impl_->supertypes.size(); ++i)
        collectAttributes(t->impl_->supertypes[i], out, seen);
}

void VelkRuntimeAccess::buildLookups(VelkType* t) {
    VelkType::Impl& m = *t->impl_;
    std::vector<VelkAttribute*> attributes;
    std::vector<VelkType*> seen;
    collectAttributes(t, attributes, seen);
    m.names.assign(slotsFor(attributes.size()), VelkType::Impl::Name());
    size_t mask = m.names.size() - 1;
    for (VelkAttribute* a : attributes) {
        size_t n = std::strlen(a->name_);
        unsigned h = nameHash(a->name_, n);
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            VelkType::Impl::Name& e = m.names[i];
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
    size_t declared = 0;
    for (const VelkType::Declaration& d : m.declarations)
        if (d.kind == VelkType::Declaration::SuperOffset) ++declared;
    m.bases.assign(slotsFor(declared), VelkType::Impl::Base());
    mask = m.bases.size() - 1;
    for (const VelkType::Declaration& d : m.declarations) {
        if (d.kind != VelkType::Declaration::SuperOffset) continue;
        VelkType* base = d.type->record();
        if (!base) continue;
        for (size_t i = pointerHash(base) & mask;; i = (i + 1) & mask) {
            VelkType::Impl::Base& e = m.bases[i];
            if (!e.base) {
                e.base = base;
                e.offset = d.offset;
                break;
            }
            if (e.base == base) break;  // the first declaration wins
        }
    }
    if (loadDepth) builtWhileLoading = true;
    __atomic_store_n(&m.built, generation(), __ATOMIC_RELEASE);
}

void VelkRuntimeAccess::ensureLookups(VelkType* t) {
    if (__atomic_load_n(&t->impl_->built, __ATOMIC_ACQUIRE) == generation()) return;
    TypeLock lock(typeLock());
    if (t->impl_->built != generation()) buildLookups(t);
}

// Defined here only: a read by name makes no call.
inline VelkAttribute* VelkRuntimeAccess::findName(const void* table, size_t mask, const char* name) {
    typedef VelkType::Impl::Name Name;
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
    VelkRuntimeAccess::ensureLookups(this);
    return VelkRuntimeAccess::findName(impl_->names.data(), impl_->names.size() - 1, name);
}

namespace velk_internal {

void fillDispatch(Dispatch& d, VelkObject* o, const void* table) {
    VelkType* type = o->classType().record();
    ptrdiff_t address = static_cast<char*>(o->_address()) - reinterpret_cast<char*>(o);
    const void* names = 0;
    size_t mask = 0;
    if (type) {
        ensureLoaded(type);
        VelkRuntimeAccess::ensureLookups(type);
        names = VelkRuntimeAccess::impl(type)->names.data();
        mask = VelkRuntimeAccess::impl(type)->names.size() - 1;
    }
    d.table = table;
    d.type = type;
    d.address = address;
    d.names = names;
    d.nameMask = mask;
    d.generation = generation();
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
                                                       size_t length, VelkAttribute* attribute) {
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
    m.generation = generation();
    m.attribute = attribute;
    m.words = words;
}
#else
inline bool sameWords(const NameMemo&, const char*) { return false; }
inline void rememberName(NameMemo& m, const void*, const char*, size_t, VelkAttribute*) { m.words = 0; }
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
        rememberName(set[0], table, name, nameLength(name), a);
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
    VelkRuntimeAccess::ensureLookups(this);
    if (!base) return ~0u;
    const Impl::Base* bases = impl_->bases.data();
    size_t mask = impl_->bases.size() - 1;
    for (size_t i = pointerHash(base) & mask;; i = (i + 1) & mask) {
        const Impl::Base& e = bases[i];
        if (!e.base) return ~0u;
        if (e.base == base) return e.offset;
    }
}

const void* VelkType::module() const { return impl_->module; }

// ---------------------------------------------------------------------------

VelkType* VelkRuntimeAccess::create() { return new VelkType; }
void VelkRuntimeAccess::destroy(VelkType* t) { delete t; }
void VelkRuntimeAccess::init(VelkType* t, VelkTypePtr* descriptor, const char* name,
                             unsigned size) {
    t->descriptor_ = descriptor;
    t->name_ = name;
    t->size_ = size;
}
void VelkRuntimeAccess::setFunctions(VelkType* t, VelkObject* prototype, VelkCreator creator,
                                     VelkTypeInit typeInit, VelkCast cast,
                                     VelkConversion conversion) {
    t->prototype_ = prototype;
    t->creator_ = creator;
    t->typeInit_ = typeInit;
    t->cast_ = cast;
    t->conversion_ = conversion;
}
void VelkRuntimeAccess::setFamily(VelkType* t, int family) {
    t->family_ = static_cast<VelkType::Family>(family);
}
void VelkRuntimeAccess::markLoaded(VelkType* t) { __atomic_store_n(&t->loaded_, 1, __ATOMIC_RELEASE); }
void VelkRuntimeAccess::setModule(VelkType* t, const void* module) { t->impl_->module = module; }
unsigned VelkRuntimeAccess::position(VelkType* t) { return t->impl_->position; }
void VelkRuntimeAccess::setPosition(VelkType* t, unsigned position) { t->impl_->position = position; }
unsigned VelkRuntimeAccess::modulePosition(VelkType* t) { return t->impl_->modulePosition; }
void VelkRuntimeAccess::setModulePosition(VelkType* t, unsigned position) {
    t->impl_->modulePosition = position;
}
namespace {
// A load ends. A lookup built while type-inits ran may miss what they
// declared after it: built again. (No generated type-init reads lookups.)
// Under the type lock.
void endLoad() {
    if (--loadDepth == 0 && builtWhileLoading) {
        builtWhileLoading = false;
        raiseGeneration();
    }
}
}  // namespace

// One run of a type-init in this thread, as a transaction: it marks each
// record the run declares on before the first declaration there (its own
// record from the start), and when the run does not finish (an exception,
// or the thread cancelled or ending, which unwinds it) withdraws what the
// run added, so that every such record is as it was before and the next
// run starts from there. It also gives back the marks of the load (the
// loading flag, the load depth, the scratch record and the thread's
// innermost step) whether or not the run finishes: as a frame's cleanup, so
// that the unwinding passes on as it came. Runs nested in it (the
// type-inits of types it uses) are steps of their own, kept once they
// finish, together with what outer runs declared on their records before.
// Lives on the stack of the thread that holds the type lock.
struct VelkRuntimeAccess::Step {
    VelkType* record;
    VelkType::Impl::Mark own;
    std::vector<VelkType::Impl::Mark> others;  // in the order the run first declared on them
    VelkType* outerScratch;
    void* outer;
    bool finished;

    explicit Step(VelkType* t)
        : record(t), own(VelkType::Impl::Mark::of(t)), outer(0), finished(false) {
        ThreadMarks& m = marks();
        outerScratch = m.scratchLoading;
        outer = m.loadStep;
        t->impl_->loading = true;
        ++loadDepth;
        // Declarations go to a scratch record while its type-init runs, to
        // their own records while that of another record does.
        m.scratchLoading = t->impl_->scratch ? t : 0;
        m.loadStep = this;
    }
    ~Step() {
        if (!finished) {
            for (size_t i = others.size(); i-- > 0;) others[i].restore();
            own.restore();
            // What was remembered from lookups built meanwhile is gone.
            raiseGeneration();
        }
        ThreadMarks& m = marks();
        m.scratchLoading = outerScratch;
        m.loadStep = outer;
        record->impl_->loading = false;
        endLoad();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
};

// Marks `t` as the step's, before the step's first declaration on it; the
// mark's room is made first (a step that cannot get it throws before the
// declaration).
void VelkRuntimeAccess::touch(void* step, VelkType* t) {
    Step& s = *static_cast<Step*>(step);
    if (t == s.record) return;
    for (const VelkType::Impl::Mark& k : s.others)
        if (k.record == t) return;
    s.others.push_back(VelkType::Impl::Mark::of(t));
}

void VelkRuntimeAccess::load(VelkType* t) {
    takeUnwinderIfArrived(false);  // the type lock may be held here
    TypeLock lock(typeLock());
    // Loaded meanwhile by another thread, or loading in this one (a
    // type-init that uses its own type).
    if (t->loaded_ || t->impl_->loading) return;
    Step step(t);
    if (tracing()) {
        VelkEvent e = event(VelkEvent::TypeInit);
        e.type = t;
        e.text = keepText(t->name_);
        record(e);
    }
    if (t->typeInit_) t->typeInit_(*t->descriptor_);
    step.finished = true;
    // A record loaded is kept whole, also what outer runs declared on it
    // before: other threads may read it from now on.
    for (void* o = step.outer; o; o = static_cast<Step*>(o)->outer) {
        std::vector<VelkType::Impl::Mark>& others = static_cast<Step*>(o)->others;
        for (size_t i = 0; i < others.size(); ++i)
            if (others[i].record == t) {
                others.erase(others.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
    }
    __atomic_store_n(&t->loaded_, 1, __ATOMIC_RELEASE);
}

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

// A module unloads (on ELF, from its own list of functions run at its
// unload; on Windows, told by the loader): its records go, unless a prototype of it still lives, whose end
// withdraws them (the unload destroys it next). So a module without
// prototypes keeps no record after its unload.
void moduleUnloads(void* key) {
    TypeLock lock(typeLock());
    Registry& r = registry();
    Module* m = r.module(key, false);
    if (!m || m->prototypes) return;
    withdrawModule(r, m, key);
    afterWithdrawals(r);
}

#if defined(_WIN32)
// Windows tells of a DLL's unload through the loader's notifications (the
// runtime cannot add to another DLL's list of functions run at its unload),
// after the DLL's detach has destroyed its prototypes and before it is
// unmapped. Watched from the first library's load on; the runtime then
// stays loaded, so that no notification comes to unmapped code.
struct DllNotification {  // LDR_DLL_NOTIFICATION_DATA, loaded or unloaded
    ULONG flags;
    const void* fullName;
    const void* baseName;
    void* base;
    ULONG size;
};
typedef VOID(CALLBACK* DllNotified)(ULONG reason, const DllNotification* data, void* context);
typedef LONG(NTAPI* RegisterDllNotification)(ULONG flags, DllNotified notified, void* context,
                                             void** cookie);
const ULONG dllUnloaded = 2;  // LDR_DLL_NOTIFICATION_REASON_UNLOADED

VOID CALLBACK dllNotified(ULONG reason, const DllNotification* data, void*) {
    if (reason == dllUnloaded && data) moduleUnloads(data->base);
}

// Under the type lock.
void watchUnloads() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    HMODULE self = 0;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&dllNotified), &self);
    RegisterDllNotification registerNotification = reinterpret_cast<RegisterDllNotification>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrRegisterDllNotification")));
    void* cookie = 0;
    if (registerNotification) registerNotification(0, dllNotified, 0, &cookie);
}
#endif

void announce(VelkType* t, VelkTypePtr* descriptor, const void* handle) {
    const void* key = moduleOf(descriptor);
    TypeLock lock(typeLock());
    Registry& r = registry();
    raiseGeneration();  // a library loads: what was remembered of unloaded ones goes
    VelkRuntimeAccess::setModule(t, key);
    enter(r, t);
#if defined(__ELF__)
    // The module's first record: its unload is to withdraw what it built.
    if (key && handle && !r.module(key, false))
        abi::__cxa_atexit(moduleUnloads, const_cast<void*>(key), const_cast<void*>(handle));
#else
    (void)handle;
    if (key) watchUnloads();
#endif
    if (Module* m = r.module(key, true)) {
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

VelkTypePtr::VelkTypePtr(const char* name, unsigned size, VelkObject* prototype,
                         VelkCreator creator, VelkTypeInit typeInit, VelkCast cast,
                         const void* module)
    : record_(newRecord(this, name, size)) {
    VelkRuntimeAccess::setFunctions(record_, prototype, creator, typeInit, cast, 0);
    if (prototype) {
        TypeLock lock(typeLock());
        registry().prototypes.put(prototype, record_);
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

VelkTypePtr::VelkTypePtr(const char* name, int family, unsigned size)
    : record_(newRecord(this, name, size)) {
    VelkRuntimeAccess::setFamily(record_, static_cast<VelkType::Family>(family));
    VelkRuntimeAccess::markLoaded(record_);
    TypeLock lock(typeLock());
    enter(registry(), record_);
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
// Built-in descriptors, in the order they are built.

#define VELK_BUILTIN(name, family, size) VelkTypePtr velktype_##name(#name, family, size);
VELK_BUILTIN(VelkObject, VelkType::Builtin, sizeof(VelkObject))
VELK_BUILTIN(VelkStructure, VelkType::Builtin, sizeof(VelkStructure))
VELK_BUILTIN(VelkUnion, VelkType::Builtin, sizeof(VelkUnion))
VELK_BUILTIN(VelkEnum, VelkType::Builtin, 4)
VELK_BUILTIN(VelkAggregate, VelkType::Builtin, sizeof(VelkAggregate))
VELK_BUILTIN(VelkSet, VelkType::Builtin, sizeof(VelkSet))
VELK_BUILTIN(VelkList, VelkType::Builtin, sizeof(VelkList))
VELK_BUILTIN(VelkArray, VelkType::Builtin, sizeof(VelkArray))
VELK_BUILTIN(VelkBag, VelkType::Builtin, sizeof(VelkBag))
VELK_BUILTIN(VelkPtrSet, VelkType::Builtin, sizeof(VelkPtrSet))
VELK_BUILTIN(VelkPtrList, VelkType::Builtin, sizeof(VelkPtrList))
VELK_BUILTIN(VelkPtrArray, VelkType::Builtin, sizeof(VelkPtrArray))
VELK_BUILTIN(VelkPtrBag, VelkType::Builtin, sizeof(VelkPtrBag))
VELK_BUILTIN(VelkEnumList, VelkType::Builtin, sizeof(VelkEnumList))
VELK_BUILTIN(VelkSTR, VelkType::Builtin, sizeof(char*))
VELK_BUILTIN(VelkBinarySTR, VelkType::Builtin, sizeof(char*))
VELK_BUILTIN(double, VelkType::Builtin, sizeof(double))
VELK_BUILTIN(int, VelkType::Builtin, sizeof(int))
VELK_BUILTIN(VelkBoolean, VelkType::Builtin, sizeof(char))
VELK_BUILTIN(VelkLogical, VelkType::Builtin, sizeof(char))
VELK_BUILTIN(ListOfDouble, VelkType::Aggregate, sizeof(ListOfDouble))
VELK_BUILTIN(ListOfInteger, VelkType::Aggregate, sizeof(ListOfInteger))
VELK_BUILTIN(ListOfString, VelkType::Aggregate, sizeof(ListOfString))
VELK_BUILTIN(ListOfBoolean, VelkType::Aggregate, sizeof(ListOfBoolean))
VELK_BUILTIN(SetOfInteger, VelkType::Aggregate, sizeof(SetOfInteger))
VELK_BUILTIN(ArrayOfDouble, VelkType::Aggregate, sizeof(ArrayOfDouble))
#undef VELK_BUILTIN

namespace {

// The primitive aggregates declare their kind, base and element like
// generated aggregates do.
void declarePrimitive(VelkTypePtr& self, VelkTypePtr& kind, VelkTypePtr& element) {
    self->superOffset(self, velktype_VelkObject, 0)
        .superOffset(self, velktype_VelkAggregate, 0)
        .superOffset(self, kind, 0)
        .superOffset(self, self, 0)
        .super(kind)
        .variable(element, element->typeName(), 0);
}

struct DeclarePrimitives {
    DeclarePrimitives() {
        declarePrimitive(velktype_ListOfDouble, velktype_VelkList, velktype_double);
        declarePrimitive(velktype_ListOfInteger, velktype_VelkList, velktype_int);
        declarePrimitive(velktype_ListOfString, velktype_VelkList, velktype_VelkSTR);
        declarePrimitive(velktype_ListOfBoolean, velktype_VelkList, velktype_VelkBoolean);
        declarePrimitive(velktype_SetOfInteger, velktype_VelkSet, velktype_int);
        declarePrimitive(velktype_ArrayOfDouble, velktype_VelkArray, velktype_double);
    }
} declarePrimitives;

}  // namespace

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
