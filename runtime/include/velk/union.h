// VelkUnion, the base of every select class: it keeps which alternative is set.
#ifndef VELK_UNION_H
#define VELK_UNION_H

#include "velk/object.h"

class VELK_API VelkUnion : public VelkObject {
public:
    VelkUnion();
    VelkUnion(VelkUnion& other);
    VelkUnion& operator=(const VelkUnion& other);
    ~VelkUnion() override;

    // getAttribute(name): the alternative of that registered name;
    // getAttribute((const char*)0): the alternative currently set.
    VelkAttribute* getAttribute(const char* name) override;
    VelkAttribute* getAttribute(void* key) override;
    VelkDataPtr slotAddress(VelkAttribute* attribute, unsigned index) override;

    // Appended slots.
    virtual char putAttribute(VelkAttribute* alternative);
    virtual char putAttribute(const char* name);

private:
    VelkAttribute* current_;
    void* reserved_[(48 - sizeof(VelkObject)) / sizeof(void*) - 1];
};

#endif
