// Aggregates: VelkAggregate, the kinds (set, list, array, bag), the pointer
// aggregates that generated aggregate classes derive from, the list of
// enumeration values and the aggregates of primitive values.
#ifndef VELK_AGGREGATE_H
#define VELK_AGGREGATE_H

#include "velk/object.h"

class VELK_API VelkAggregate : public VelkObject {
public:
    explicit VelkAggregate(unsigned capacity = 0, unsigned elementSize = sizeof(void*));
    // A copy owns an element array of its own.
    VelkAggregate(VelkAggregate& other);
    VelkAggregate& operator=(const VelkAggregate& other);
    ~VelkAggregate() override;

    VelkAttribute* getAttribute(const char* name) override;
    VelkAttribute* getAttribute(void* key) override;
    char size(unsigned count, int fill) override;
    unsigned size() override;
    char capacity(unsigned count) override;
    unsigned capacity() override;
    VelkDataPtr data() override;
    VelkDataPtr slotAddress(VelkAttribute* attribute, unsigned index) override;
    char putData(VelkAttribute* attribute, unsigned index, void* value, VelkTypePtr& type) override;

    // Appended slots.
    virtual char isObjectAllowed(VelkObject* object, unsigned index);
    virtual void addObject(VelkObject* object);
    virtual void emptyYourself();

    // Element operations: the element with its type's descriptor.
    unsigned _add(void* element, VelkTypePtr& type);
    unsigned _addIfAbsent(void* element, VelkTypePtr& type);
    unsigned _find(void* element, VelkTypePtr& type);
    void _remove(void* element, VelkTypePtr& type);
    unsigned _add(int value);
    unsigned _addIfAbsent(int value);
    unsigned _find(int value);
    void _remove(int value);

protected:
    virtual void _allocateElements(unsigned count);

    // Shared element storage for the derived aggregates.
    char* elementAt(unsigned index) { return elements_ + size_t(index) * elementSize_; }
    unsigned elementCount() const { return size_; }
    unsigned appendRaw(const void* value);
    unsigned findRaw(const void* value);
    void removeAt(unsigned index);
    void putRaw(const void* value, unsigned index);
    void insertRaw(const void* value, unsigned index);
    char* storeString(const char* s);

private:
    friend class VelkRuntimeAccess;
    friend struct VelkElementStore;
    // The element array: null, or in the design's memory, or on the heap
    // after a block head; a large set keeps an index after its elements.
    char* elements_;
    unsigned size_;
    unsigned capacity_;
    unsigned elementSize_;
    char reserved_[48 - sizeof(VelkObject) - sizeof(char*) - 3 * sizeof(unsigned)];
};

class VELK_API VelkSet : public VelkAggregate {
public:
    // A set's elements are found through an index once it grows.
    explicit VelkSet(unsigned capacity = 0, unsigned elementSize = sizeof(void*));
    ~VelkSet() override;
};
class VELK_API VelkList : public VelkAggregate {
public:
    explicit VelkList(unsigned capacity = 0, unsigned elementSize = sizeof(void*))
        : VelkAggregate(capacity, elementSize) {}
    ~VelkList() override;
};
class VELK_API VelkArray : public VelkAggregate {
public:
    explicit VelkArray(unsigned capacity = 0, unsigned elementSize = sizeof(void*))
        : VelkAggregate(capacity, elementSize) {}
    ~VelkArray() override;
};
class VELK_API VelkBag : public VelkAggregate {
public:
    explicit VelkBag(unsigned capacity = 0, unsigned elementSize = sizeof(void*))
        : VelkAggregate(capacity, elementSize) {}
    ~VelkBag() override;
};

class VELK_API VelkPtrSet : public VelkSet {
public:
    explicit VelkPtrSet(unsigned capacity = 0);
    ~VelkPtrSet() override;
    void _put(void* element, VelkTypePtr& type, unsigned index);
};
class VELK_API VelkPtrList : public VelkList {
public:
    explicit VelkPtrList(unsigned capacity = 0);
    ~VelkPtrList() override;
    void _put(void* element, VelkTypePtr& type, unsigned index);
    void _insert(void* element, VelkTypePtr& type, unsigned index);
};
class VELK_API VelkPtrArray : public VelkArray {
public:
    explicit VelkPtrArray(unsigned capacity = 0);
    ~VelkPtrArray() override;
    void _put(void* element, VelkTypePtr& type, unsigned index);
};
class VELK_API VelkPtrBag : public VelkBag {
public:
    explicit VelkPtrBag(unsigned capacity = 0);
    ~VelkPtrBag() override;
    void _put(void* element, VelkTypePtr& type, unsigned index);
};

// A list of enumeration values, held as int.
class VELK_API VelkEnumList : public VelkList {
public:
    explicit VelkEnumList(unsigned capacity = 0);
    ~VelkEnumList() override;
    void _put(int value, unsigned index);
    void _insert(int value, unsigned index);
    int _value(unsigned index);
};

// Aggregates of primitive values.
#define VELK_PRIMITIVE_AGGREGATE(Class, Kind, T, Param)                              \
    class VELK_API Class : public Kind {                                              \
    public:                                                                           \
        explicit Class(unsigned capacity = 0);                                        \
        Class(Class& other) : Kind(other) {}                                          \
        Class& operator=(const Class& other) {                                        \
            Kind::operator=(other);                                                   \
            return *this;                                                             \
        }                                                                             \
        ~Class() override;                                                            \
        VelkTypePtr& classType() override;                                            \
        VelkTypePtr& slotType(VelkAttribute* attribute, unsigned index) override;     \
        T get(unsigned index);                                                        \
        T operator[](unsigned index) { return get(index); }                           \
        Class* add(Param value);                                                      \
        Class* put(Param value, unsigned index);                                      \
        Class* insert(Param value, unsigned index);                                   \
        unsigned find(Param value);                                                   \
        char contains(Param value) { return find(value) != ~0u; }                     \
        void removeValue(Param value);                                                \
    };

VELK_PRIMITIVE_AGGREGATE(ListOfDouble, VelkList, double, double)
VELK_PRIMITIVE_AGGREGATE(ListOfInteger, VelkList, int, int)
VELK_PRIMITIVE_AGGREGATE(ListOfString, VelkList, char*, const char*)
VELK_PRIMITIVE_AGGREGATE(ListOfBoolean, VelkList, char, char)
VELK_PRIMITIVE_AGGREGATE(SetOfInteger, VelkSet, int, int)
VELK_PRIMITIVE_AGGREGATE(ArrayOfDouble, VelkArray, double, double)

#undef VELK_PRIMITIVE_AGGREGATE

#endif
