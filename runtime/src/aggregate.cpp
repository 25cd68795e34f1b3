// Aggregates.
#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace velk_internal;

namespace {

// Whether this element-array growth fails: one of those still to fail in
// this thread (velk_fail_next_element_allocations).
bool failNextElementAllocation() {
    unsigned& failing = marks().failElementAllocations;
    if (!failing) return false;
    --failing;
    return true;
}

// A value given as an element (a pointer, an int, a boolean, a string's
// pointer, a real) where the element is read by its aggregate's element
// size: a narrower value is copied first into eight bytes, the rest zero, so
// that an element of any size up to eight bytes is read from the value alone
// (an int into elements of 8 bytes, a pointer of 32-bit code into those of a
// real) and nothing past it is read; a value of eight bytes is read where it
// is.
template <class T, bool narrow = (sizeof(T) < 8)>
class Element {
    uint64_t bytes;

public:
    explicit Element(const T& value) : bytes(0) { std::memcpy(&bytes, &value, sizeof value); }
    const void* raw() const { return &bytes; }
};
template <class T>
class Element<T, false> {
    static_assert(sizeof(T) == 8, "a value of at most eight bytes");
    const T& value;

public:
    explicit Element(const T& value) : value(value) {}
    const void* raw() const { return &value; }
};

}  // namespace

void velk_fail_next_element_allocations(unsigned count) { marks().failElementAllocations = count; }

static_assert(sizeof(VelkAggregate) == 48, "every aggregate class is 48 bytes");
static_assert(sizeof(VelkPtrSet) == 48 && sizeof(VelkPtrList) == 48 &&
                  sizeof(VelkPtrArray) == 48 && sizeof(VelkPtrBag) == 48 &&
                  sizeof(VelkEnumList) == 48 && sizeof(ListOfDouble) == 48,
              "the runtime's aggregates add no data");
static_assert(sizeof(ElementBlock) % 8 == 0, "elements after a block head stay aligned");

// Element storage. An aggregate in a design keeps a small element array in
// the design's memory, growing it in place while it is the latest
// allocation there; larger arrays, and those of aggregates outside designs,
// live on the heap after an ElementBlock. A set that grows past a few
// elements gets an index after its elements: open addressing over element
// positions, holding for each distinct value the first position it stands
// at, so that lookups answer what a scan from the front answers.
struct VelkElementStore {
    // Arrays up to this size stay in their design's memory.
    static const size_t designBytes = 256;
    // Sets of this many elements are indexed.
    static const unsigned indexFrom = 16;

    typedef VelkAggregate A;

    static unsigned& state(A* a) { return VelkRuntimeAccess::state(a); }
    static VelkDesignSection* section(A* a) { return VelkRuntimeAccess::section(a); }
    // Whether `count` elements fit an array whose bytes are counted in unsigned.
    static bool fits(A* a, unsigned count) { return uint64_t(count) * a->elementSize_ <= ~0u; }
    static ElementBlock* block(A* a) {
        return (state(a) & StateHeapElements) && a->elements_
                   ? reinterpret_cast<ElementBlock*>(a->elements_ - sizeof(ElementBlock))
                   : 0;
    }
    static size_t round4(size_t n) { return (n + 3) & ~size_t(3); }
    static unsigned* table(A* a) {
        return reinterpret_cast<unsigned*>(a->elements_ +
                                           round4(size_t(a->capacity_) * a->elementSize_));
    }
    // The most elements an array can hold, its bytes counted in unsigned.
    static unsigned most(A* a) { return a->elementSize_ ? ~0u / a->elementSize_ : ~0u; }

    // --- element values ---------------------------------------------------

    static uint64_t word(const char* p, unsigned size) {
        uint64_t v = 0;
        switch (size) {
            case 8: std::memcpy(&v, p, 8); break;
            case 4: { uint32_t x; std::memcpy(&x, p, 4); v = x; } break;
            case 2: { uint16_t x; std::memcpy(&x, p, 2); v = x; } break;
            case 1: v = static_cast<unsigned char>(*p); break;
            default:
                // Other sizes: a byte hash of the whole element.
                v = 1469598103934665603ull;
                for (unsigned i = 0; i < size; ++i) v = (v ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
        }
        return v;
    }
    static unsigned hashWord(uint64_t w) {
        uint64_t h = w * 0x9E3779B97F4A7C15ull;
        return static_cast<unsigned>(h >> 32) ^ static_cast<unsigned>(h >> 7);
    }
    static unsigned hash(const char* p, unsigned size) { return hashWord(word(p, size)); }
    static bool same(const char* x, const char* y, unsigned size) {
        switch (size) {
            case 8: return std::memcmp(x, y, 8) == 0;
            case 4: return std::memcmp(x, y, 4) == 0;
            default: return std::memcmp(x, y, size) == 0;
        }
    }

    // --- storage ----------------------------------------------------------

    // Moves the elements to storage for `capacity` elements (at least the
    // present one), with an index of `slots` slots (0: none). On failure
    // nothing changes and the answer is false.
    static bool place(A* a, unsigned capacity, unsigned slots) {
        unsigned es = a->elementSize_;
        if (!fits(a, capacity)) return false;
        size_t bytes = size_t(capacity) * es;
        VelkDesignSection* section = VelkElementStore::section(a);
        ElementBlock* old = block(a);
        if (section && !old && !slots && bytes <= designBytes) {
            char* p = static_cast<char*>(arenaAllocate(section, bytes ? bytes : 1));
            if (!p) return false;
            if (a->capacity_) std::memcpy(p, a->elements_, size_t(a->capacity_) * es);
            std::memset(p + size_t(a->capacity_) * es, 0, bytes - size_t(a->capacity_) * es);
            a->elements_ = p;
            a->capacity_ = capacity;
            return true;
        }
        size_t elementBytes = round4(bytes);
        if (elementBytes < bytes || slots > (~size_t(0) - sizeof(ElementBlock) - elementBytes) / sizeof(unsigned))
            return false;
        size_t total = sizeof(ElementBlock) + elementBytes + size_t(slots) * sizeof(unsigned);
        ElementBlock* b;
        if (old) {
            b = static_cast<ElementBlock*>(std::realloc(old, total));
            if (!b) return false;
            if (b != old && section) relinkBlock(section, b);
        } else {
            b = static_cast<ElementBlock*>(std::malloc(total));
            if (!b) return false;
            if (a->capacity_) std::memcpy(b + 1, a->elements_, size_t(a->capacity_) * es);
            if (section)
                linkBlock(section, b);
            else
                b->prev = b->next = 0;
            state(a) |= StateHeapElements;
        }
        char* e = reinterpret_cast<char*>(b + 1);
        std::memset(e + size_t(a->capacity_) * es, 0, bytes - size_t(a->capacity_) * es);
        a->elements_ = e;
        a->capacity_ = capacity;
        b->slots = slots;
        b->flags = 0;
        if (slots) {
            state(a) |= StateIndexed;
            rebuild(a);
        } else {
            state(a) &= ~StateIndexed;
        }
        return true;
    }

    static unsigned slotsFor(unsigned capacity) {
        unsigned n = 32;
        while (n < capacity && n < (1u << 31)) n *= 2;
        return n < (1u << 31) ? n * 2 : 0;
    }

    // Room for `count` elements: true when there is.
    static bool reserve(A* a, unsigned count) {
        if (count <= a->capacity_) return true;
        if (!fits(a, count) || failNextElementAllocation()) return false;
        VelkDesignSection* section = VelkElementStore::section(a);
        size_t bytes = size_t(count) * a->elementSize_;
        if (section && !(state(a) & StateHeapElements) && bytes <= designBytes) {
            // Grown in place, or first allocated, to just what is asked: no
            // copy is made while the array stays the design's latest.
            // (The design's memory past its latest allocation is still zero.)
            if (a->elements_ && arenaExtend(*VelkRuntimeAccess::arena(section), a->elements_,
                                            size_t(a->capacity_) * a->elementSize_, bytes)) {
                a->capacity_ = count;
                return true;
            }
            if (!a->elements_) return place(a, count, 0);
        }
        unsigned grown = a->capacity_ ? (a->capacity_ <= ~0u / 2 ? a->capacity_ * 2 : ~0u) : 4;
        if (!fits(a, grown)) grown = most(a);
        if (grown < count) grown = count;
        unsigned slots = (state(a) & StateIndexed) ? slotsFor(grown) : 0;
        if (place(a, grown, slots)) return true;
        // Without room for the index, the elements alone.
        return slots && place(a, grown, 0);
    }

    static void release(A* a) {
        if (ElementBlock* b = block(a)) {
            if (section(a)) unlinkBlock(section(a), b);
            std::free(b);
        }
        state(a) &= ~(StateHeapElements | StateIndexed);
        a->elements_ = 0;
        a->capacity_ = 0;
    }

    // --- index ------------------------------------------------------------

    // The slot of the value's entry, or the empty slot where it would go.
    static unsigned slotOf(A* a, const char* value) {
        unsigned* t = table(a);
        unsigned mask = block(a)->slots - 1;
        unsigned es = a->elementSize_;
        for (unsigned i = hash(value, es) & mask;; i = (i + 1) & mask) {
            unsigned e = t[i];
            if (!e || same(a->elementAt(e - 1), value, es)) return i;
        }
    }

    // Enters the element at `position`, which stands first unless an equal
    // one stands before it.
    static void enter(A* a, unsigned position) {
        unsigned* t = table(a);
        unsigned i = slotOf(a, a->elementAt(position));
        if (!t[i]) {
            t[i] = position + 1;
            return;
        }
        block(a)->flags |= ElementBlock::Repeats;
        if (t[i] - 1 > position) t[i] = position + 1;
    }

    static void rebuild(A* a) {
        ElementBlock* b = block(a);
        std::memset(table(a), 0, size_t(b->slots) * sizeof(unsigned));
        b->flags = 0;
        for (unsigned p = 0; p < a->size_; ++p) enter(a, p);
    }

    // Removes the entry in slot i, moving later entries of its run back.
    static void erase(A* a, unsigned i) {
        unsigned* t = table(a);
        unsigned mask = block(a)->slots - 1;
        unsigned es = a->elementSize_;
        for (unsigned j = (i + 1) & mask; t[j]; j = (j + 1) & mask) {
            unsigned home = hash(a->elementAt(t[j] - 1), es) & mask;
            // The entry at j may fill the hole at i unless its home lies
            // cyclically in (i, j].
            bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            t[i] = t[j];
            i = j;
        }
        t[i] = 0;
    }

    static void stale(A* a) {
        if (ElementBlock* b = block(a))
            if (b->slots) b->flags |= ElementBlock::Stale;
    }

    // An index that can answer now: built when a set has grown to want one,
    // rebuilt when stale. Null when the set goes without.
    static bool indexed(A* a) {
        unsigned s = state(a);
        if (!(s & StateSet) || a->size_ < indexFrom) return false;
        if (!(s & StateIndexed)) {
            unsigned slots = slotsFor(a->capacity_);
            if (!slots || !place(a, a->capacity_, slots)) return false;
        }
        if (block(a)->flags & ElementBlock::Stale) rebuild(a);
        return true;
    }

    // The position of a pointer, found without the general path where that
    // can be done: by a scan where no index is wanted, or through the index
    // of a set whose index can answer as it stands. False when the general
    // path must answer (an index not built yet or stale, or elements of
    // another size).
    static bool findPointer(A* a, const void* value, unsigned& position) {
        typedef uintptr_t W;
        if (a->elementSize_ != sizeof(W)) return false;
        unsigned s = state(a);
        W v = reinterpret_cast<W>(value);
        if (!(s & StateSet) || a->size_ < indexFrom) {
            position = scanWords<W>(a->elements_, a->size_, reinterpret_cast<const char*>(&v));
            return true;
        }
        if (!fresh(a)) return false;
        const char* e = a->elements_;
        const unsigned* t = table(a);
        unsigned mask = block(a)->slots - 1;
        for (unsigned i = hashWord(v) & mask;; i = (i + 1) & mask) {
            unsigned x = t[i];
            if (!x) {
                position = ~0u;
                return true;
            }
            W w;
            std::memcpy(&w, e + size_t(x - 1) * sizeof(W), sizeof w);
            if (w == v) {
                position = x - 1;
                return true;
            }
        }
    }

    static bool fresh(A* a) {
        return (state(a) & StateIndexed) && !(block(a)->flags & ElementBlock::Stale);
    }

    // --- element operations -------------------------------------------------

    template <class T>
    static unsigned scanWords(const char* p, unsigned n, const char* value) {
        T v, x0, x1, x2, x3;
        std::memcpy(&v, value, sizeof v);
        unsigned i = 0;
        for (; i + 4 <= n; i += 4) {
            const char* q = p + size_t(i) * sizeof(T);
            std::memcpy(&x0, q, sizeof(T));
            std::memcpy(&x1, q + sizeof(T), sizeof(T));
            std::memcpy(&x2, q + 2 * sizeof(T), sizeof(T));
            std::memcpy(&x3, q + 3 * sizeof(T), sizeof(T));
            if ((x0 == v) | (x1 == v) | (x2 == v) | (x3 == v)) break;
        }
        for (; i < n; ++i) {
            std::memcpy(&x0, p + size_t(i) * sizeof(T), sizeof(T));
            if (x0 == v) return i;
        }
        return ~0u;
    }

    // The first position holding the value's bytes, or ~0u.
    static unsigned scan(A* a, const void* value) {
        const char* v = static_cast<const char*>(value);
        const char* p = a->elements_;
        unsigned n = a->size_;
        switch (a->elementSize_) {
            case 8: return scanWords<uint64_t>(p, n, v);
            case 4: return scanWords<uint32_t>(p, n, v);
            case 2: return scanWords<uint16_t>(p, n, v);
            case 1: return scanWords<uint8_t>(p, n, v);
            default:
                for (unsigned i = 0; i < n; ++i)
                    if (std::memcmp(a->elementAt(i), v, a->elementSize_) == 0) return i;
                return ~0u;
        }
    }

    static unsigned find(A* a, const void* value) {
        if (indexed(a)) {
            unsigned e = table(a)[slotOf(a, static_cast<const char*>(value))];
            return e ? e - 1 : ~0u;
        }
        return scan(a, value);
    }

    static void put(char* slot, const void* value, unsigned size) {
        switch (size) {
            case 8: std::memcpy(slot, value, 8); break;
            case 4: std::memcpy(slot, value, 4); break;
            default: std::memcpy(slot, value, size);
        }
    }

    __attribute__((noinline)) static bool makeRoom(A* a) {
        return a->size_ != ~0u && reserve(a, a->size_ + 1);
    }

    // One more element in place, in the design's memory: no call. The first
    // element takes the front of the arena, as reserve would.
    static bool growInPlace(A* a) {
        VelkDesignSection* s = section(a);
        size_t bytes = size_t(a->capacity_ + 1) * a->elementSize_;
        if (!s || (state(a) & StateHeapElements) || bytes > designBytes || marks().failElementAllocations)
            return false;
        VelkDesignSection::Arena& arena = *VelkRuntimeAccess::arena(s);
        if (!a->elements_) {
            size_t n = aligned(bytes);
            if (!bytes || n > arena.left) return false;
            a->elements_ = static_cast<char*>(arenaTake(arena, n));
            ++a->capacity_;
            return true;
        }
        if (!arenaExtend(arena, a->elements_, bytes - a->elementSize_, bytes)) return false;
        ++a->capacity_;
        return true;
    }

    __attribute__((noinline)) static void entered(A* a, unsigned p) {
        if (fresh(a)) enter(a, p);
    }

    static unsigned append(A* a, const void* value) {
        if (a->size_ >= a->capacity_ && !growInPlace(a) && !makeRoom(a)) return ~0u;
        put(a->elementAt(a->size_), value, a->elementSize_);
        unsigned p = a->size_++;
        if (state(a) & StateIndexed) entered(a, p);
        return p;
    }

    __attribute__((noinline)) static void appendElsewhere(A* a, const void* value) { append(a, value); }

    // A value of the element size appended, with no call while the array
    // has room or grows in place.
    template <class T>
    static void appendValue(A* a, T value) {
        if (a->elementSize_ == sizeof(T) && !(state(a) & StateIndexed) &&
            (a->size_ < a->capacity_ || growInPlace(a))) {
            std::memcpy(a->elements_ + size_t(a->size_) * sizeof(T), &value, sizeof(T));
            ++a->size_;
            return;
        }
        appendElsewhere(a, &value);
    }

    static unsigned appendIfAbsent(A* a, const void* value) {
        if (indexed(a)) {
            unsigned e = table(a)[slotOf(a, static_cast<const char*>(value))];
            if (e) return e - 1;
            return append(a, value);
        }
        unsigned i = scan(a, value);
        return i != ~0u ? i : append(a, value);
    }

    // The element at `index` (< size) takes `value`.
    static void replace(A* a, unsigned index, const void* value) {
        char* slot = a->elementAt(index);
        if (!fresh(a)) {
            std::memcpy(slot, value, a->elementSize_);
            return;
        }
        if (same(slot, static_cast<const char*>(value), a->elementSize_)) return;
        if (block(a)->flags & ElementBlock::Repeats) {
            // Where the old value stands next is not known without a scan.
            std::memcpy(slot, value, a->elementSize_);
            stale(a);
            return;
        }
        erase(a, slotOf(a, slot));
        std::memcpy(slot, value, a->elementSize_);
        enter(a, index);
    }

    static void removeAt(A* a, unsigned index) {
        if (index >= a->size_) return;
        unsigned es = a->elementSize_;
        if (fresh(a)) {
            unsigned* t = table(a);
            const char* v = a->elementAt(index);
            unsigned i = slotOf(a, v);
            if (t[i] == index + 1) {
                unsigned next = ~0u;
                if (block(a)->flags & ElementBlock::Repeats)
                    for (unsigned p = index + 1; p < a->size_; ++p)
                        if (same(a->elementAt(p), v, es)) {
                            next = p;
                            break;
                        }
                if (next != ~0u)
                    t[i] = next + 1;
                else
                    erase(a, i);
            }
            // Positions after the removed one move down.
            unsigned slots = block(a)->slots;
            for (unsigned s = 0; s < slots; ++s)
                if (t[s] > index + 1) --t[s];
        }
        std::memmove(a->elementAt(index), a->elementAt(index + 1), size_t(a->size_ - index - 1) * es);
        --a->size_;
    }

    // A resolution rewrote the pointer in `slot`.
    static void resolved(A* a, void** slot, void* value) {
        char* p = reinterpret_cast<char*>(slot);
        size_t offset = static_cast<size_t>(p - a->elements_);
        if (p < a->elements_ || a->elementSize_ != sizeof(void*) || offset % sizeof(void*) ||
            offset / sizeof(void*) >= a->size_) {
            *slot = value;
            stale(a);
            return;
        }
        replace(a, static_cast<unsigned>(offset / sizeof(void*)), &value);
    }

    static void copyFrom(A* a, const A& other) {
        if (other.size_) std::memcpy(a->elements_, other.elements_, size_t(other.size_) * a->elementSize_);
        a->size_ = other.size_;
        stale(a);
    }
};

namespace velk_internal {

void replaceIndexedElement(VelkObject* object, void** slot, void* value) {
    VelkElementStore::resolved(static_cast<VelkAggregate*>(object), slot, value);
}

void indexElementsChanged(VelkObject* object) {
    VelkElementStore::stale(static_cast<VelkAggregate*>(object));
}

}  // namespace velk_internal

typedef VelkElementStore Store;

VelkAggregate::VelkAggregate(unsigned capacity, unsigned elementSize)
    : elements_(0), size_(0), capacity_(0), elementSize_(elementSize) {
    std::memset(reserved_, 0, sizeof reserved_);
    Store::reserve(this, capacity);
}

VelkAggregate::VelkAggregate(VelkAggregate& other)
    : VelkObject(other), elements_(0), size_(0), capacity_(0), elementSize_(other.elementSize_) {
    std::memset(reserved_, 0, sizeof reserved_);
    Store::state(this) |= Store::state(&other) & StateSet;
    Store::reserve(this, other.size_);
    if (capacity_ >= other.size_) Store::copyFrom(this, other);
}

VelkAggregate& VelkAggregate::operator=(const VelkAggregate& other) {
    if (this == &other) return *this;
    // Only elements of this aggregate's own element type are taken over; the
    // assignment is refused, leaving the target as it was, when the element
    // types differ or there is no room for the elements.
    VelkAggregate& source = const_cast<VelkAggregate&>(other);
    if (other.elementSize_ != elementSize_ ||
        source.slotType(0, 0).record() != slotType(0, 0).record())
        return *this;
    if (!Store::reserve(this, other.size_)) return *this;
    VelkObject::operator=(other);
    Store::copyFrom(this, other);
    return *this;
}

VelkAggregate::~VelkAggregate() {
    if (!design_section() && tracing()) {
        VelkEvent e = event(VelkEvent::AggregateDestroyed);
        e.object = this;
        e.type = prototypeRecord(this);
        e.text = e.type ? keepText(e.type->typeName()) : 0;
        record(e);
    }
    Store::release(this);
}

VelkAttribute* VelkAggregate::getAttribute(const char* name) {
    if (name) return 0;
    VelkType* t = classType().record();
    ensureLoaded(t);
    return t->attributeCount() ? t->attribute(0) : 0;
}

VelkAttribute* VelkAggregate::getAttribute(void*) { return getAttribute((const char*)0); }

char VelkAggregate::size(unsigned count, int fill) {
    if (!Store::reserve(this, count)) return 0;
    while (size_ < count) {
        std::memset(elementAt(size_), fill, elementSize_);
        ++size_;
    }
    size_ = count;
    Store::stale(this);
    return 1;
}

unsigned VelkAggregate::size() { return size_; }

char VelkAggregate::capacity(unsigned count) { return Store::reserve(this, count); }

unsigned VelkAggregate::capacity() { return capacity_; }

VelkDataPtr VelkAggregate::data() {
    VelkDataPtr d = {elements_};
    return d;
}

VelkDataPtr VelkAggregate::slotAddress(VelkAttribute*, unsigned index) {
    VelkDataPtr d = {index < size_ ? elementAt(index) : 0};
    return d;
}

char VelkAggregate::putData(VelkAttribute* attribute, unsigned index, void* value, VelkTypePtr& type) {
    // Elements narrower than the value (a kind whose slot type is not
    // described) take nothing.
    if (valueBytes(valueKind(type.record())) > elementSize_) return 0;
    return VelkObject::putData(attribute, index, value, type);
}

char VelkAggregate::isObjectAllowed(VelkObject* object, unsigned) { return object != 0; }

void VelkAggregate::addObject(VelkObject* object) {
    void* p = object ? object->_address() : 0;
    Element<void*> e(p);
    appendRaw(e.raw());
}

void VelkAggregate::emptyYourself() {
    size_ = 0;
    Store::stale(this);
}

void VelkAggregate::_allocateElements(unsigned count) { Store::reserve(this, count); }

unsigned VelkAggregate::appendRaw(const void* value) { return Store::append(this, value); }

unsigned VelkAggregate::findRaw(const void* value) { return Store::find(this, value); }

void VelkAggregate::removeAt(unsigned index) { Store::removeAt(this, index); }

void VelkAggregate::putRaw(const void* value, unsigned index) {
    if (index >= size_) {
        if (index == ~0u || !Store::reserve(this, index + 1)) return;
        std::memset(elementAt(size_), 0, size_t(index + 1 - size_) * elementSize_);
        size_ = index + 1;
        Store::stale(this);
    }
    Store::replace(this, index, value);
}

void VelkAggregate::insertRaw(const void* value, unsigned index) {
    if (index >= size_) {
        appendRaw(value);
        return;
    }
    if (size_ == ~0u || !Store::reserve(this, size_ + 1)) return;
    std::memmove(elementAt(index + 1), elementAt(index), size_t(size_ - index) * elementSize_);
    std::memcpy(elementAt(index), value, elementSize_);
    ++size_;
    Store::stale(this);
}

char* VelkAggregate::storeString(const char* s) {
    return velk_internal::storeString(design_section(), s);
}

unsigned VelkAggregate::_add(void* element, VelkTypePtr&) {
    Element<void*> e(element);
    return appendRaw(e.raw());
}

unsigned VelkAggregate::_addIfAbsent(void* element, VelkTypePtr&) {
    Element<void*> e(element);
    return Store::appendIfAbsent(this, e.raw());
}

unsigned VelkAggregate::_find(void* element, VelkTypePtr&) {
    unsigned p;
    return Store::findPointer(this, element, p) ? p : findRaw(Element<void*>(element).raw());
}

void VelkAggregate::_remove(void* element, VelkTypePtr&) {
    Element<void*> e(element);
    removeAt(findRaw(e.raw()));
}

unsigned VelkAggregate::_add(int value) {
    Element<int> e(value);
    return appendRaw(e.raw());
}

unsigned VelkAggregate::_addIfAbsent(int value) {
    Element<int> e(value);
    return Store::appendIfAbsent(this, e.raw());
}

unsigned VelkAggregate::_find(int value) {
    Element<int> e(value);
    return findRaw(e.raw());
}

void VelkAggregate::_remove(int value) {
    Element<int> e(value);
    removeAt(findRaw(e.raw()));
}

// ---------------------------------------------------------------------------

VelkSet::VelkSet(unsigned capacity, unsigned elementSize) : VelkAggregate(capacity, elementSize) {
    VelkRuntimeAccess::state(this) |= StateSet;
}

VelkSet::~VelkSet() {}
VelkList::~VelkList() {}
VelkArray::~VelkArray() {}
VelkBag::~VelkBag() {}
VelkPtrSet::~VelkPtrSet() {}
VelkPtrList::~VelkPtrList() {}
VelkPtrArray::~VelkPtrArray() {}
VelkPtrBag::~VelkPtrBag() {}
VelkEnumList::~VelkEnumList() {}

VelkPtrSet::VelkPtrSet(unsigned capacity) : VelkSet(capacity, sizeof(void*)) {}
void VelkPtrSet::_put(void* element, VelkTypePtr&, unsigned index) {
    Element<void*> e(element);
    putRaw(e.raw(), index);
}

VelkPtrList::VelkPtrList(unsigned capacity) : VelkList(capacity, sizeof(void*)) {}
void VelkPtrList::_put(void* element, VelkTypePtr&, unsigned index) {
    Element<void*> e(element);
    putRaw(e.raw(), index);
}
void VelkPtrList::_insert(void* element, VelkTypePtr&, unsigned index) {
    Element<void*> e(element);
    insertRaw(e.raw(), index);
}

VelkPtrArray::VelkPtrArray(unsigned capacity) : VelkArray(capacity, sizeof(void*)) {}
void VelkPtrArray::_put(void* element, VelkTypePtr&, unsigned index) {
    Element<void*> e(element);
    putRaw(e.raw(), index);
}

VelkPtrBag::VelkPtrBag(unsigned capacity) : VelkBag(capacity, sizeof(void*)) {}
void VelkPtrBag::_put(void* element, VelkTypePtr&, unsigned index) {
    Element<void*> e(element);
    putRaw(e.raw(), index);
}

VelkEnumList::VelkEnumList(unsigned capacity) : VelkList(capacity, sizeof(int)) {}
void VelkEnumList::_put(int value, unsigned index) {
    Element<int> e(value);
    putRaw(e.raw(), index);
}
void VelkEnumList::_insert(int value, unsigned index) {
    Element<int> e(value);
    insertRaw(e.raw(), index);
}
int VelkEnumList::_value(unsigned index) {
    return index < size() ? *reinterpret_cast<int*>(elementAt(index)) : -1;
}

// ---------------------------------------------------------------------------
// Aggregates of primitive values.

namespace {

template <class T>
struct Cell {
    static T read(char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static T none() { return T(); }
};
typedef char* CString;

bool sameString(const char* a, const char* b) {
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

// The first of n values at p equal to `value` by the element type's own
// comparison, or ~0u.
template <class T, class Same>
unsigned scanValues(char* p, unsigned n, T value, Same same) {
    unsigned i = 0;
    for (; i + 4 <= n; i += 4) {
        char* q = p + size_t(i) * sizeof(T);
        if (same(Cell<T>::read(q), value) | same(Cell<T>::read(q + sizeof(T)), value) |
            same(Cell<T>::read(q + 2 * sizeof(T)), value) | same(Cell<T>::read(q + 3 * sizeof(T)), value))
            break;
    }
    for (; i < n; ++i)
        if (same(Cell<T>::read(p + size_t(i) * sizeof(T)), value)) return i;
    return ~0u;
}

// The first of n reals at p equal to `value` as reals (0.0 equals -0.0, NaN
// equals nothing), or ~0u. Blocks of eight are compared at once, and only the
// block that holds a match is looked at one by one.
unsigned scanReals(const char* p, unsigned n, double value) {
    unsigned i = 0;
#if defined(__SSE2__)
    const __m128d v = _mm_set1_pd(value);
    for (; i + 8 <= n; i += 8) {
        const double* q = reinterpret_cast<const double*>(p) + i;
        __m128d m = _mm_or_pd(_mm_or_pd(_mm_cmpeq_pd(_mm_loadu_pd(q), v), _mm_cmpeq_pd(_mm_loadu_pd(q + 2), v)),
                              _mm_or_pd(_mm_cmpeq_pd(_mm_loadu_pd(q + 4), v), _mm_cmpeq_pd(_mm_loadu_pd(q + 6), v)));
        if (_mm_movemask_pd(m)) break;
    }
#else
    for (; i + 8 <= n; i += 8) {
        bool any = false;
        for (unsigned k = 0; k < 8; ++k) any |= Cell<double>::read(const_cast<char*>(p) + size_t(i + k) * sizeof(double)) == value;
        if (any) break;
    }
#endif
    for (; i < n; ++i)
        if (Cell<double>::read(const_cast<char*>(p) + size_t(i) * sizeof(double)) == value) return i;
    return ~0u;
}

}  // namespace

// Integers and booleans compare by their bytes (the set of integers through
// its index); reals by value (0.0 equals -0.0, NaN nothing); strings by text.
#define VELK_PRIMITIVE_BODY(Class, Kind, T, Param, ElementType, Stored, Find, Unique)    \
    Class::Class(unsigned capacity) : Kind(capacity, sizeof(T)) {}                         \
    Class::~Class() {}                                                                   \
    VelkTypePtr& Class::classType() { return velktype_##Class; }                         \
    VelkTypePtr& Class::slotType(VelkAttribute*, unsigned) { return ElementType; }       \
    T Class::get(unsigned index) {                                                       \
        return index < size() ? Cell<T>::read(elementAt(index)) : Cell<T>::none();       \
    }                                                                                    \
    unsigned Class::find(Param value) { return Find; }                                   \
    Class* Class::add(Param value) {                                                     \
        if (Unique && find(value) != ~0u) return this;                                   \
        Store::appendValue<T>(this, Stored);                                             \
        return this;                                                                     \
    }                                                                                    \
    Class* Class::put(Param value, unsigned index) {                                     \
        T stored = Stored;                                                               \
        putRaw(Element<T>(stored).raw(), index);                                         \
        return this;                                                                     \
    }                                                                                    \
    Class* Class::insert(Param value, unsigned index) {                                  \
        T stored = Stored;                                                               \
        insertRaw(Element<T>(stored).raw(), index);                                      \
        return this;                                                                     \
    }                                                                                    \
    void Class::removeValue(Param value) { removeAt(find(value)); }

#define VELK_SAME_TEXT [](const char* v, const char* w) { return sameString(v, w); }

VELK_PRIMITIVE_BODY(ListOfDouble, VelkList, double, double, velktype_double, value,
                    scanReals(elementAt(0), elementCount(), value), false)
VELK_PRIMITIVE_BODY(ListOfInteger, VelkList, int, int, velktype_int, value, findRaw(Element<int>(value).raw()), false)
VELK_PRIMITIVE_BODY(ListOfString, VelkList, CString, const char*, velktype_VelkSTR, storeString(value),
                    scanValues<CString>(elementAt(0), elementCount(), const_cast<char*>(value),
                                        VELK_SAME_TEXT),
                    false)
VELK_PRIMITIVE_BODY(ListOfBoolean, VelkList, char, char, velktype_VelkBoolean, value, findRaw(Element<char>(value).raw()), false)
VELK_PRIMITIVE_BODY(SetOfInteger, VelkSet, int, int, velktype_int, value, findRaw(Element<int>(value).raw()), true)
VELK_PRIMITIVE_BODY(ArrayOfDouble, VelkArray, double, double, velktype_double, value,
                    scanReals(elementAt(0), elementCount(), value), false)

#undef VELK_SAME_TEXT
