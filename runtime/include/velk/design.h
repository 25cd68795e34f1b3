// Designs, their sections and domains; allocation, reference resolution and
// primitive updates.
#ifndef VELK_DESIGN_H
#define VELK_DESIGN_H

#include "velk/config.h"

// Answers the object for an unresolved reference held in `slot` of `owner`,
// or null when it cannot be resolved.
typedef void* (*VelkResolver)(VelkObject* owner, void* slot, void* context);

class VELK_API VelkDesignSection {
public:
    VelkDesign* design() const { return design_; }
    // Bytes handed out by velk_new in this section.
    size_t allocatedBytes() const;
    struct Arena;  // the runtime's own

private:
    friend class VelkDesign;
    friend class VelkRuntimeAccess;
    explicit VelkDesignSection(VelkDesign* design);
    ~VelkDesignSection();
    VelkDesign* design_;
    Arena* arena_;
};

class VELK_API VelkDomain {
public:
    VelkDesign* design() const { return design_; }

private:
    friend class VelkDesign;
    explicit VelkDomain(VelkDesign* design) : design_(design) {}
    VelkDesign* design_;
};

// A population of objects. It owns their memory, the strings stored in them
// and the element arrays of its aggregates, and frees them all with itself.
class VELK_API VelkDesign {
public:
    explicit VelkDesign(const char* name = 0);
    ~VelkDesign();
    VelkDesign(const VelkDesign&) = delete;
    VelkDesign& operator=(const VelkDesign&) = delete;

    VelkDesignSection* defaultSection() { return sections_[0]; }
    VelkDesignSection* newSection();
    VelkDomain* newDomain();
    void setResolver(VelkResolver resolver, void* context = 0);
    VelkResolver resolver() const { return resolver_; }
    void* resolverContext() const { return context_; }
    size_t allocatedBytes() const;

private:
    VelkDesignSection** sections_;
    unsigned sectionCount_;
    VelkDomain** domains_;
    unsigned domainCount_;
    VelkResolver resolver_;
    void* context_;
};

// Storage for one instance in the section, or null. Without a section, an
// aggregate type gets storage in the runtime's pool of objects outside designs
// (the aggregates of such objects); any other type gets null.
VELK_API void* velk_new(unsigned size, VelkDesignSection* section, VelkDomain* domain,
                        VelkTypePtr& type);
VELK_API void* velk_new_in_default_section(unsigned size, VelkDesign* design, VelkDomain* domain,
                                           VelkTypePtr& type);

// Resolves the unresolved marker in `slot` in place; null on failure.
VELK_API void* access_object(VelkObject* owner, void* slot);

// Mark the object modified and store. Strings are copied; the copy belongs
// to the object's design (or to the runtime for objects outside designs).
VELK_API void update_prim(VelkObject* object, char** slot, const char* value);
VELK_API void update_prim(VelkObject* object, double* slot, double value);
VELK_API void update_prim(VelkObject* object, int* slot, int value);
VELK_API void update_prim(VelkObject* object, char* slot, char value);

#endif
