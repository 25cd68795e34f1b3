// Aggregates.
#include "internal.h"

#include <cstdlib>
#include <cstring>

using namespace velk_internal;

namespace {

// Element-array growths still to fail (velk_fail_next_element_allocations).
unsigned failingElementAllocations = 0;

bool failNextElementAllocation() {
    if (!failingElementAllocations) return false;
    --failingElementAllocations;
    return true;
}

}  // namespace

void velk_fail_next_element_allocations(unsigned count) { failingElementAllocations = count; }

static_assert(sizeof(VelkAggregate) == 48, "every aggregate class is 48 bytes");
static_assert(sizeof(VelkPtrSet) == 48 && sizeof(VelkPtrList) == 48 &&
                  sizeof(VelkPtrArray) == 48 && sizeof(VelkPtrBag) == 48 &&
                  sizeof(VelkEnumList) == 48 && sizeof(ListOfDouble) == 48,
              "the runtime's aggregates add no data");

VelkAggregate::VelkAggregate(unsigned capacity, unsigned elementSize)
    : elements_(0), size_(0), capacity_(0), elementSize_(elementSize) {
    std::memset(reserved_, 0, sizeof reserved_);
    if (design_section()) registerAggregate(design_section(), this);
    _allocateElements(capacity);
}

VelkAggregate::VelkAggregate(VelkAggregate& other)
    : VelkObject(other), elements_(0), size_(0), capacity_(0), elementSize_(other.elementSize_) {
    std::memset(reserved_, 0, sizeof reserved_);
    if (design_section()) registerAggregate(design_section(), this);
    _allocateElements(other.size_);
    if (capacity_ < other.size_) return;  // no room: the copy stays empty
    if (other.size_) std::memcpy(elements_, other.elements_, size_t(other.size_) * elementSize_);
    size_ = other.size_;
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
    _allocateElements(other.size_);
    if (capacity_ < other.size_) return *this;
    VelkObject::operator=(other);
    if (other.size_) std::memcpy(elements_, other.elements_, size_t(other.size_) * elementSize_);
    size_ = other.size_;
    return *this;
}

VelkAggregate::~VelkAggregate() {
    if (design_section()) {
        unregisterAggregate(design_section(), this);
    } else if (tracing()) {
        VelkEvent e = event(VelkEvent::AggregateDestroyed);
        e.object = this;
        e.type = prototypeRecord(this);
        e.text = e.type ? keepText(e.type->typeName()) : 0;
        record(e);
    }
    std::free(elements_);
    elements_ = 0;
}

VelkAttribute* VelkAggregate::getAttribute(const char* name) {
    if (name) return 0;
    VelkType* t = classType().record();
    ensureLoaded(t);
    return t->attributeCount() ? t->attribute(0) : 0;
}

VelkAttribute* VelkAggregate::getAttribute(void*) { return getAttribute((const char*)0); }

char VelkAggregate::size(unsigned count, int fill) {
    _allocateElements(count);
    if (count > capacity_) return 0;
    while (size_ < count) {
        std::memset(elementAt(size_), fill, elementSize_);
        ++size_;
    }
    size_ = count;
    return 1;
}

unsigned VelkAggregate::size() { return size_; }

char VelkAggregate::capacity(unsigned count) {
    _allocateElements(count);
    return count <= capacity_;
}

unsigned VelkAggregate::capacity() { return capacity_; }

VelkDataPtr VelkAggregate::data() {
    VelkDataPtr d = {elements_};
    return d;
}

VelkDataPtr VelkAggregate::slotAddress(VelkAttribute*, unsigned index) {
    VelkDataPtr d = {index < size_ ? elementAt(index) : 0};
    return d;
}

char VelkAggregate::isObjectAllowed(VelkObject* object, unsigned) { return object != 0; }

void VelkAggregate::addObject(VelkObject* object) {
    void* p = object ? object->_address() : 0;
    appendRaw(&p);
}

void VelkAggregate::emptyYourself() { size_ = 0; }

// Grows the element array to hold at least `count` elements; on failure the
// array stays as it was (callers compare the capacity with what they need).
// The array's size in bytes is counted in unsigned, so it fits a 32-bit size_t.
void VelkAggregate::_allocateElements(unsigned count) {
    if (count <= capacity_) return;
    unsigned most = elementSize_ ? ~0u / elementSize_ : ~0u;
    if (count > most) return;
    unsigned grown = capacity_ ? (capacity_ <= most / 2 ? capacity_ * 2 : most) : 4;
    if (grown > most) grown = most;
    if (grown < count) grown = count;
    if (failNextElementAllocation()) return;
    char* p = static_cast<char*>(std::realloc(elements_, grown * elementSize_));
    if (!p) return;
    std::memset(p + capacity_ * elementSize_, 0, (grown - capacity_) * elementSize_);
    elements_ = p;
    capacity_ = grown;
}

unsigned VelkAggregate::appendRaw(const void* value) {
    _allocateElements(size_ + 1);
    if (size_ >= capacity_) return ~0u;
    std::memcpy(elementAt(size_), value, elementSize_);
    return size_++;
}

unsigned VelkAggregate::findRaw(const void* value) {
    for (unsigned i = 0; i < size_; ++i)
        if (std::memcmp(elementAt(i), value, elementSize_) == 0) return i;
    return ~0u;
}

void VelkAggregate::removeAt(unsigned index) {
    if (index >= size_) return;
    std::memmove(elementAt(index), elementAt(index + 1), size_t(size_ - index - 1) * elementSize_);
    --size_;
}

void VelkAggregate::putRaw(const void* value, unsigned index) {
    if (index >= size_) {
        _allocateElements(index + 1);
        if (index >= capacity_) return;
        std::memset(elementAt(size_), 0, size_t(index + 1 - size_) * elementSize_);
        size_ = index + 1;
    }
    std::memcpy(elementAt(index), value, elementSize_);
}

void VelkAggregate::insertRaw(const void* value, unsigned index) {
    if (index >= size_) {
        appendRaw(value);
        return;
    }
    _allocateElements(size_ + 1);
    if (size_ >= capacity_) return;
    std::memmove(elementAt(index + 1), elementAt(index), size_t(size_ - index) * elementSize_);
    std::memcpy(elementAt(index), value, elementSize_);
    ++size_;
}

char* VelkAggregate::storeString(const char* s) {
    return velk_internal::storeString(design_section(), s);
}

unsigned VelkAggregate::_add(void* element, VelkTypePtr&) { return appendRaw(&element); }

unsigned VelkAggregate::_addIfAbsent(void* element, VelkTypePtr&) {
    unsigned i = findRaw(&element);
    return i != ~0u ? i : appendRaw(&element);
}

unsigned VelkAggregate::_find(void* element, VelkTypePtr&) { return findRaw(&element); }

void VelkAggregate::_remove(void* element, VelkTypePtr&) { removeAt(findRaw(&element)); }

unsigned VelkAggregate::_add(int value) { return appendRaw(&value); }

unsigned VelkAggregate::_addIfAbsent(int value) {
    unsigned i = findRaw(&value);
    return i != ~0u ? i : appendRaw(&value);
}

unsigned VelkAggregate::_find(int value) { return findRaw(&value); }

void VelkAggregate::_remove(int value) { removeAt(findRaw(&value)); }

// ---------------------------------------------------------------------------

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
void VelkPtrSet::_put(void* element, VelkTypePtr&, unsigned index) { putRaw(&element, index); }

VelkPtrList::VelkPtrList(unsigned capacity) : VelkList(capacity, sizeof(void*)) {}
void VelkPtrList::_put(void* element, VelkTypePtr&, unsigned index) { putRaw(&element, index); }
void VelkPtrList::_insert(void* element, VelkTypePtr&, unsigned index) {
    insertRaw(&element, index);
}

VelkPtrArray::VelkPtrArray(unsigned capacity) : VelkArray(capacity, sizeof(void*)) {}
void VelkPtrArray::_put(void* element, VelkTypePtr&, unsigned index) { putRaw(&element, index); }

VelkPtrBag::VelkPtrBag(unsigned capacity) : VelkBag(capacity, sizeof(void*)) {}
void VelkPtrBag::_put(void* element, VelkTypePtr&, unsigned index) { putRaw(&element, index); }

VelkEnumList::VelkEnumList(unsigned capacity) : VelkList(capacity, sizeof(int)) {}
void VelkEnumList::_put(int value, unsigned index) { putRaw(&value, index); }
void VelkEnumList::_insert(int value, unsigned index) { insertRaw(&value, index); }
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

}  // namespace

#define VELK_PRIMITIVE_BODY(Class, Kind, T, Param, ElementType, Store, Same, Unique)     \
    Class::Class(unsigned capacity) : Kind(capacity, sizeof(T)) {}                         \
    Class::~Class() {}                                                                   \
    VelkTypePtr& Class::classType() { return velktype_##Class; }                         \
    VelkTypePtr& Class::slotType(VelkAttribute*, unsigned) { return ElementType; }       \
    T Class::get(unsigned index) {                                                       \
        return index < size() ? Cell<T>::read(elementAt(index)) : Cell<T>::none();                   \
    }                                                                                    \
    unsigned Class::find(Param value) {                                                  \
        for (unsigned i = 0; i < size(); ++i) {                                          \
            T v = Cell<T>::read(elementAt(i));                                           \
            if (Same) return i;                                                          \
        }                                                                                \
        return ~0u;                                                                      \
    }                                                                                    \
    Class* Class::add(Param value) {                                                     \
        if (Unique && find(value) != ~0u) return this;                                   \
        T stored = Store;                                                                \
        appendRaw(&stored);                                                              \
        return this;                                                                     \
    }                                                                                    \
    Class* Class::put(Param value, unsigned index) {                                     \
        T stored = Store;                                                                \
        putRaw(&stored, index);                                                          \
        return this;                                                                     \
    }                                                                                    \
    Class* Class::insert(Param value, unsigned index) {                                  \
        T stored = Store;                                                                \
        insertRaw(&stored, index);                                                       \
        return this;                                                                     \
    }                                                                                    \
    void Class::removeValue(Param value) { removeAt(find(value)); }

static bool sameString(const char* a, const char* b) {
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

VELK_PRIMITIVE_BODY(ListOfDouble, VelkList, double, double, velktype_double, value, v == value, false)
VELK_PRIMITIVE_BODY(ListOfInteger, VelkList, int, int, velktype_int, value, v == value, false)
VELK_PRIMITIVE_BODY(ListOfString, VelkList, CString, const char*, velktype_VelkSTR, storeString(value),
                    sameString(v, value), false)
VELK_PRIMITIVE_BODY(ListOfBoolean, VelkList, char, char, velktype_VelkBoolean, value, v == value, false)
VELK_PRIMITIVE_BODY(SetOfInteger, VelkSet, int, int, velktype_int, value, v == value, true)
VELK_PRIMITIVE_BODY(ArrayOfDouble, VelkArray, double, double, velktype_double, value, v == value, false)
