// What the runtime keeps of each type record beside its public fields, and
// the type lock under which records, lookups and the registry change.
#ifndef VELK_RECORDS_H
#define VELK_RECORDS_H

#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace velk_internal {

// A record's lookups by attribute name (own and inherited, the first found
// in the order findAttribute searches) and by base record: both tables in
// one block, which never changes once other threads may read it. A record
// whose lookups come to answer otherwise gets a new block; one built again
// the same keeps its block, stamped anew.
struct Lookups {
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
    // The generation they answer for (read and written whole, atomic).
    unsigned long long stamp;
    size_t nameMask;  // open addressing, each a power of two long
    size_t baseMask;
    Name* names;  // in the block, after this head
    Base* bases;
};

// A record's declarations or attributes: a list that one thread writes (the
// one that runs type-inits, which holds the type lock, or one declaring by
// hand outside type-inits, which nothing else runs beside) and reads as it
// stands, while other threads read what it shows (shownSize, shownData).
// What is shown only grows, and its elements never change:
// - elements are added past what is shown, and withdrawn (cut) back to no
//   less than what is shown;
// - a list that grows moves its elements to a block twice as long and shows
//   that block (a release store); the block it leaves stays, linked from
//   the new one until the list goes, when another thread may be reading
//   what it showed there, and is freed at once when nothing was shown.
// So a block's shown elements are read without a lock, and the blocks a list
// keeps are fewer in bytes than the one it uses. The elements are plain
// data, moved byte for byte.
// A tagged list keeps a byte beside each element, after the elements in
// the same block, which only the writing thread reads (tag): it moves with
// its element, and is what its writer set, or anything where it set none.
template <class T, bool Tagged = false>
class RecordList {
public:
    RecordList() = default;
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;
    ~RecordList() { release(); }

    // The writing thread's view: everything added so far.
    unsigned size() const { return size_; }
    T& operator[](size_t i) const { return data_[i]; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }
    // Room for one more element, made before a declaration changes
    // anything: one that cannot get memory throws with the list as it was.
    // Most types declare a handful of bases, a schema and attributes: room
    // for them in one block.
    void roomForOne() {
        if (size_ == capacity_) grow();
    }
    // The next element, in the room made for it.
    T& add() { return data_[size_++]; }
    // The byte beside element `i` (a tagged list's).
    unsigned char& tag(unsigned i) const {
        static_assert(Tagged, "an untagged list");
        return reinterpret_cast<unsigned char*>(data_ + capacity_)[i];
    }
    // Element `from` and its byte go to `to` (the writing thread's).
    void move(unsigned from, unsigned to) const {
        data_[to] = data_[from];
        if (Tagged) tags()[to] = tags()[from];
    }
    // Withdraws what was added past `length`; frees, never allocates. A list
    // that nothing was shown of and that comes to nothing gives its room
    // back too, so that the next run allocates as the first did.
    void cut(unsigned length) {
        if (length || shown_)
            size_ = length;
        else
            release();
    }
    // Everything added so far is shown; or the first `length` elements.
    void show() { __atomic_store_n(&shown_, size_, __ATOMIC_RELEASE); }
    void show(unsigned length) { __atomic_store_n(&shown_, length, __ATOMIC_RELEASE); }
    // What other threads read, as the writing thread sees it.
    unsigned shown() const { return shown_; }
    // The elements from `mid` to the end go before those from `from` to
    // `mid`, each part in its order; all of them past what is shown. Moves,
    // never allocates.
    void rotate(unsigned from, unsigned mid) {
        if (from < mid && mid < size_) {
            std::rotate(data_ + from, data_ + mid, data_ + size_);
            if (Tagged) std::rotate(tags() + from, tags() + mid, tags() + size_);
        }
    }

    // Other threads' view: read the length first, then the elements.
    unsigned shownSize() const { return __atomic_load_n(&shown_, __ATOMIC_ACQUIRE); }
    T* shownData() const { return __atomic_load_n(&data_, __ATOMIC_ACQUIRE); }

private:
    struct Block {
        Block* left;  // the block this one replaced, kept for its readers; or null
    };
    static Block* blockOf(T* data) { return reinterpret_cast<Block*>(data) - 1; }
    unsigned char* tags() const { return reinterpret_cast<unsigned char*>(data_ + capacity_); }
    __attribute__((noinline)) void grow() {
        unsigned capacity = capacity_ ? 2 * capacity_ : 8;
        Block* b = static_cast<Block*>(::operator new(sizeof(Block) + size_t(capacity) * (sizeof(T) + Tagged)));
        T* data = reinterpret_cast<T*>(b + 1);
        if (size_) {
            std::memcpy(static_cast<void*>(data), data_, size_t(size_) * sizeof(T));
            if (Tagged) std::memcpy(data + capacity, tags(), size_);
        }
        Block* old = data_ ? blockOf(data_) : 0;
        b->left = shown_ ? old : 0;
        __atomic_store_n(&data_, data, __ATOMIC_RELEASE);
        capacity_ = capacity;
        if (old && !shown_) ::operator delete(old);
    }
    void release() {
        for (Block* b = data_ ? blockOf(data_) : 0; b;) {
            Block* left = b->left;
            ::operator delete(b);
            b = left;
        }
        __atomic_store_n(&data_, static_cast<T*>(0), __ATOMIC_RELAXED);
        size_ = capacity_ = 0;
    }

    T* data_ = 0;          // past its block's head; stored with release, read by others with acquire
    unsigned size_ = 0;    // the writing thread's
    unsigned capacity_ = 0;
    unsigned shown_ = 0;   // stored with release, read by others with acquire
};

// What the running type-inits change on a record (VelkType::Impl::changing):
// its own type-init runs; another's declared on it; it was let go in
// another thread meanwhile, and the run that holds it frees it once it
// lets go of it (typeinit.cpp).
enum : unsigned char { RecordLoading = 1, RecordTouched = 2, RecordGone = 4 };

}  // namespace velk_internal

struct VelkType::Impl {
    // Each with its byte: what it gave as it was made, where the record's
    // fields follow it (see GaveSupertype).
    velk_internal::RecordList<Declaration, true> declarations;
    velk_internal::RecordList<VelkAttribute*> attributes;
    // The records that virtual_super declarations named as supertypes, in
    // their order: one for each such declaration that gave one as it was
    // made (its byte says GaveSupertype).
    std::vector<VelkType*> supertypes;
    const void* module = 0;
    unsigned position = ~0u;        // in the registry's list; ~0u when not registered
    unsigned modulePosition = ~0u;  // in its module's list

    // Lookups by attribute name and by base, built on first use
    // (lookup.cpp). Threads read them without a lock: published with a
    // release store under the type lock, read with acquire. Those they
    // replaced stay (other threads may still be reading them) until the
    // record goes, or a declaration is made on it outside type-inits
    // (freeReplacedLookups); under the type lock.
    velk_internal::Lookups* lookups = 0;
    std::vector<velk_internal::Lookups*> replaced;
    // What the running type-inits change on the record, whose lists other
    // threads then read as shown before (VelkType::attribute): RecordLoading
    // while its own type-init runs, RecordTouched from another's first
    // declaration on it until the outermost run ends (typeinit.cpp). 0
    // while the lists show everything. Written by the thread that runs the
    // type-inits, under the type lock; read by any thread (atomic).
    // RecordGone is set by a thread that lets the record go while a run in
    // another thread holds it (VelkRuntimeAccess::destroy): every change of
    // the byte is atomic, so that whichever thread takes its last other bit
    // away frees the record.
    unsigned char changing = 0;
    bool scratch = false;          // the record of a VelkScratchTypePtr
    // The family its descriptor gave it, before any declaration.
    Family originFamily = Builtin;
    // Its type-init is running (under the type lock).
    bool loading() const { return changing & velk_internal::RecordLoading; }
    void addChanging(unsigned char bits) { __atomic_fetch_or(&changing, bits, __ATOMIC_RELAXED); }
    // What is left once `bits` go.
    unsigned char dropChanging(unsigned char bits) {
        return __atomic_and_fetch(&changing, static_cast<unsigned char>(~bits), __ATOMIC_ACQ_REL);
    }
    bool gone() const { return __atomic_load_n(&changing, __ATOMIC_ACQUIRE) & velk_internal::RecordGone; }
    // Its own among every record the process makes, also those made where
    // gone ones were: the key of its run lookups (lookup.cpp). Set as it is
    // made.
    unsigned long long serial = 0;
    // The last collection of attributes that met it, by number, so that a
    // collection meets each record once (lookup.cpp); 0 before any. Under
    // the type lock.
    unsigned long long collected = 0;
    // Where its run lookups are in the run's list, when it has any: they are
    // its own only when the entry there has its serial (lookup.cpp). Under
    // the type lock.
    size_t runPosition = 0;
    // A mark as the record finds it: the step (a VelkRuntimeAccess::Step)
    // and its place there, ~0u for the step's own record; null for none.
    struct MarkAt {
        void* step;
        unsigned index;
    };
    // The innermost mark on the record of the runs of type-inits in the
    // thread that holds the type lock (Mark::outer leads to the others,
    // outward), as two fields, so that the record's place in the list of
    // records they declared on beside their own (touchedAt, while it is
    // there) takes no room of its own (typeinit.cpp). Under the type lock.
    void* markStep = 0;
    unsigned markIndex = 0;
    unsigned touchedAt = 0;
    MarkAt mark() const {
        MarkAt a = {markStep, markIndex};
        return a;
    }
    void setMark(MarkAt a) {
        markStep = a.step;
        markIndex = a.index;
    }

    static void roomForOne(std::vector<VelkType*>& v) {
        if (v.size() == v.capacity()) v.reserve(v.empty() ? 8 : 2 * v.size());
    }
    // A declaration of that kind, zero but its kind: in the room made for
    // it (added), or in room it makes (declare).
    Declaration& added(Declaration::Kind kind) {
        Declaration& d = declarations.add();
        std::memset(static_cast<void*>(&d), 0, sizeof d);
        d.kind = kind;
        return d;
    }
    Declaration& declare(Declaration::Kind kind) {
        declarations.roomForOne();
        return added(kind);
    }
    // Other threads read everything the lists hold from now on.
    void show() {
        declarations.show();
        attributes.show();
    }

    // The schema name, family and complexity as the declarations the
    // record holds gave them when they were made, in their order
    // (type.cpp): after declarations were withdrawn or moved. Reads the
    // declarations and their bytes, no descriptor; writes the record's
    // fields alone.
    void refreshDerived(VelkType* t);
    // A declaration's byte (declarations.tag), set as it is made: what a
    // super declaration gave the family, and for a virtual_super one
    // whether it named a supertype (GaveSupertype), then one of
    // supertypes. Other kinds set none.
    enum : unsigned char { GaveSupertype = 1 };
    bool gaveSupertype(unsigned i) const {
        return declarations[i].kind == Declaration::VirtualSuper && declarations.tag(i) == GaveSupertype;
    }

    // Where a run's declarations on a record begin (typeinit.cpp): the
    // lengths of its lists when the run first declared on it. What was
    // added since is the run's, but for the stretches that runs nested in it
    // added and finished (kept), in order, each owned by the mark.
    struct Kept {
        Kept* next;
        unsigned declarations, declarationsEnd;
        unsigned attributes, attributesEnd;
    };
    struct Mark {
        VelkType* record;  // null once let go
        unsigned declarations;
        unsigned attributes;
        unsigned supertypes;
        Kept* kept;
        Kept* keptLast;
        // The record's mark of the run around this one that marked it
        // before, if any.
        MarkAt outer;

        static Mark of(VelkType* t) {
            Impl& m = *t->impl_;
            Mark k = {t, m.declarations.size(), m.attributes.size(), static_cast<unsigned>(m.supertypes.size()),
                      0, 0, m.mark()};
            return k;
        }
        void keep(Kept* k) {
            k->next = 0;
            if (keptLast)
                keptLast->next = k;
            else
                kept = k;
            keptLast = k;
        }
        // The first stretch kept, which the caller owns from now on.
        Kept* takeKept() {
            Kept* k = kept;
            kept = k->next;
            if (!kept) keptLast = 0;
            return k;
        }
        void freeKept() {
            for (Kept* k = kept; k;) {
                Kept* next = k->next;
                delete k;
                k = next;
            }
            kept = keptLast = 0;
        }
    };
};

namespace velk_internal {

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
// Made on first use; it outlives every library's unload (registry.cpp).
TypeMutex& typeLock();
typedef std::lock_guard<TypeMutex> TypeLock;

// Type-inits running in the thread that holds the type lock. Guarded by the
// type lock (typeinit.cpp).
extern unsigned loadDepth;

// Lookups built while type-inits run are that thread's alone (lookup.cpp):
// they may hold what a run that does not finish withdraws. They go when the
// outermost run ends or any run stops, and with them what the thread
// remembered of them. Under the type lock.
void dropRunLookups();
// Whether the thread that runs type-inits holds run lookups. Under the type
// lock.
extern bool runLookupsHeld;
// A declaration on a record whose type-init runs in this thread (the type
// lock held): the run's lookups may have read that record before it, so
// they go as above. Reads inside the run then answer every declaration made
// so far, and nothing is published nor the generation raised. Where the
// thread holds no such lookups (most declarations of a library's load), it
// costs a test.
inline void declaredInRun() {
    if (runLookupsHeld) dropRunLookups();
}
// A declaration made while type-inits run in this thread (the type lock
// held) on a record loaded before: other threads may have read that record
// by name. What this thread remembered goes (the generation is raised), but
// what was published stays published until the outermost run ends
// (publishHeld): other threads read on without waiting for the type lock,
// getting the answers they got before the run (lookupsBuilt).
void declaredOnLoadedInRun();
// A declaration on `t` outside type-inits, which runs beside nothing else in
// the runtime: the lookups of `t` that builds replaced go (lookup.cpp says
// why no thread reads them again). Takes the type lock where there are any.
void freeReplacedLookups(VelkType* t);
// While type-inits hold back declarations on records loaded before (or the
// descriptors they made, or the records they withdrew: registry.cpp): the
// generation the lookups published before them answer for; 0 while none
// are held. Written by the thread that runs the type-inits (under the type
// lock), read by others without it (atomic): it is stored before the raise
// that holds it, which is a release, so that a thread that sees that raise
// (or any later one) and then reads the generation with an acquire sees it
// (lookup.cpp).
extern unsigned long long heldGeneration;
// A record let go while type-inits run in this thread (under the type
// lock) is no longer one to show when they end (typeinit.cpp).
void forgetTouched(VelkType* t);
// The outermost run ends (under the type lock): what it held back goes to
// every thread's next read.
inline void publishHeld() {
    if (heldGeneration) __atomic_store_n(&heldGeneration, 0, __ATOMIC_RELEASE);
}

inline unsigned pointerHash(const void* p) {
    return static_cast<unsigned>((uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull) >> 32);
}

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

// The registry (registry.cpp): a built-in descriptor's record enters it, and
// a module's records leave it when the module unloads. Each takes the type
// lock. The records that left stay readable until their module is gone:
// destroyDeparted destroys those of a module that the loader says is gone
// (Windows), and a module's load or unload destroys those of the modules
// that moduleGone says are gone.
void enterBuiltin(VelkType* t);
void withdrawUnloadedModule(const void* key);
void destroyDeparted(const void* key);

// The watch on modules' unloads (unload.cpp).
// Set up with a module's first record under the type lock: `handle` is the
// module's handle from its descriptor's constructor, null where it gave
// none; true when the module's unload is watched from now on.
bool watchUnload(const void* key, const void* handle);
// What tells a module from one loaded at its place later, taken as its
// first record leaves.
struct ModuleMark {
    const void* map;          // the loader's record of it
    unsigned long long loads; // the loader's count of loaded modules then
    std::string name = std::string();  // the file that record names
};
ModuleMark markModule(const void* key);
// Whether the module at `key` when `mark` was taken is gone now. `loading`
// is the module whose first record is being announced, or null.
bool moduleGone(const void* key, const ModuleMark& mark, const void* loading);

}  // namespace velk_internal

#endif
