// VelkObject, the base of every persistent object, and VelkStructure, the
// base of every entity class. The virtual operations are declared here in
// their fixed slot order; derived runtime classes only append.
#ifndef VELK_OBJECT_H
#define VELK_OBJECT_H

#include "velk/config.h"

class VELK_API VelkObject {
public:
    VelkObject();
    VelkObject(VelkObject& other);
    VelkObject& operator=(const VelkObject& other);

    // Slot order is part of the interface.
    virtual void* _address();
    virtual VelkTypePtr& classType();
    virtual ~VelkObject();
    virtual VelkAttribute* getAttribute(const char* name);
    virtual VelkAttribute* getAttribute(void* key);
    virtual char size(unsigned count, int fill);
    virtual unsigned size();
    virtual char capacity(unsigned count);
    virtual unsigned capacity();
    virtual unsigned recordSize();
    virtual unsigned recordCount();
    virtual void display(unsigned indent, char deep);
    virtual char isEqual(VelkObject* other, unsigned depth, char deep);
    virtual void _findObjects(VelkDomain* domain, VelkAggregate* result, unsigned depth, char deep,
                              char all);
    virtual void activate();
    virtual VelkDataPtr data();
    virtual VelkDataPtr slotAddress(VelkAttribute* attribute, unsigned index);
    virtual VelkTypePtr& slotType(VelkAttribute* attribute, unsigned index);
    virtual char getData(VelkAttribute* attribute, unsigned index, VelkDataPtr& value,
                         VelkTypePtr& type);
    virtual char putData(VelkAttribute* attribute, unsigned index, void* value,
                         VelkTypePtr& type);

    static void operator delete(void* p);

    // Marks the object modified.
    void modified();
    // The section the object was allocated in; null for objects that live
    // outside any design (heap, static storage, stack).
    VelkDesignSection* design_section();
    // Runtime state, readable by applications and tests.
    char isModified() const { return (state_ & 1) != 0; }
    void clearModified() { state_ &= ~1u; }

protected:
    // Resolves the unresolved marker in an element slot of an aggregate in
    // place; 0 when the reference cannot be resolved.
    char _resolveExternal(void** slot, VelkAttribute* attribute, unsigned index);

private:
    friend class VelkRuntimeAccess;
    VelkDesignSection* section_;
    unsigned state_;
};

// Entity base. It adds no data: its constructor builds VelkObject and installs
// the structure's own virtual table.
class VELK_API VelkStructure : public VelkObject {
public:
    VelkStructure();
    VelkStructure(VelkStructure& other) : VelkObject(other) {}
    VelkStructure& operator=(const VelkStructure& other) {
        VelkObject::operator=(other);
        return *this;
    }
    ~VelkStructure() override;

    VelkAttribute* getAttribute(const char* name) override;
    VelkAttribute* getAttribute(void* key) override;
    void _findObjects(VelkDomain* domain, VelkAggregate* result, unsigned depth, char deep,
                      char all) override;
    VelkDataPtr slotAddress(VelkAttribute* attribute, unsigned index) override;
};

#endif
