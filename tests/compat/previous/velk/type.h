// Type descriptors (VelkTypePtr) and the type records (VelkType) that the
// type-init functions of the schema libraries fill.
#ifndef VELK_TYPE_H
#define VELK_TYPE_H

#include "velk/config.h"

// One declared attribute, select alternative or aggregate element.
class VELK_API VelkAttribute {
public:
    const char* name() const { return name_; }
    VelkTypePtr& type() const { return *type_; }
    // The address given when it was declared (a field of the prototype, or
    // the field's offset when the type has no prototype).
    void* declaredAddress() const { return address_; }
    // The type record that declared it.
    VelkType* owner() const { return owner_; }

private:
    friend class VelkType;
    friend class VelkRuntimeAccess;
    const char* name_;
    VelkTypePtr* type_;
    void* address_;
    VelkType* owner_;
    size_t offset_;  // of the field within its owner's part
    // Where the field was last found in an object: for which virtual table
    // and its distance from the object's VelkObject part (one word), and
    // when. Any thread may rewrite them; the runtime reads and writes them
    // whole.
    unsigned long long seen_;
    unsigned long long seenIn_;
};

// The runtime's type record. Declarations chain: each returns the record.
class VELK_API VelkType {
public:
    VelkType& superOffset(VelkTypePtr& self, VelkTypePtr& base, unsigned offset);
    VelkType& super(VelkTypePtr& base);
    VelkType& virtual_super(VelkTypePtr& base);
    VelkType& schema(const char* name);
    VelkType& variable(VelkTypePtr& type, const char* name, void* address);
    VelkType& enumerator(const char* name, int value);
    VelkType& make_complex();
    // Runs the type-init once.
    void force_load();

    // Facts the type-init functions read.
    void* prototypeObject();   // start of the complete prototype object, or null
    const char* typeName();    // the registered name, or null

    // What was declared, for generic access and inspection.
    enum Family { Builtin, Entity, Select, Aggregate, Enumeration };
    struct Declaration {
        enum Kind { SuperOffset, Super, VirtualSuper, Schema, Variable, Enumerator, MakeComplex };
        Kind kind;
        VelkTypePtr* self;
        VelkTypePtr* type;
        const char* name;
        void* address;
        unsigned offset;
        int value;
    };
    Family family() const { return family_; }
    unsigned instanceSize() const { return size_; }
    char isLoaded() const { return loaded_; }
    char isComplex() const { return complex_; }
    const char* schemaName() const { return schema_; }
    VelkTypePtr& descriptor() const { return *descriptor_; }
    VelkObject* prototype() const { return prototype_; }
    VelkCreator creator() const { return creator_; }
    VelkCast cast() const { return cast_; }
    VelkTypeInit typeInit() const { return typeInit_; }
    unsigned declarationCount() const;
    const Declaration& declaration(unsigned i) const;
    unsigned attributeCount() const;
    VelkAttribute* attribute(unsigned i) const;
    // The attribute of that name declared by this type or, for an entity,
    // by one of its supertypes (first supertype first).
    VelkAttribute* findAttribute(const char* name);
    // Offset declared for a base by superOffset(self, base, offset); ~0u if none.
    unsigned baseOffset(VelkType* base);
    // The module (loaded library) whose descriptor built this record.
    const void* module() const;

private:
    friend class VelkTypePtr;
    friend class VelkRuntimeAccess;
    VelkType();
    ~VelkType();
    struct Impl;
    Impl* impl_;
    VelkTypePtr* descriptor_;
    const char* name_;
    unsigned size_;
    VelkObject* prototype_;
    VelkCreator creator_;
    VelkTypeInit typeInit_;
    VelkCast cast_;
    VelkConversion conversion_;
    const char* schema_;
    Family family_;
    char loaded_;
    char complex_;
};

// The handle of one type record; schema libraries define one global per type.
// It is never destroyed.
class VELK_API VelkTypePtr {
public:
    VelkTypePtr(const char* name, unsigned size, VelkObject* prototype, VelkCreator creator,
                VelkTypeInit typeInit, VelkCast cast);
    VelkTypePtr(const char* name, unsigned size, VelkTypeInit typeInit,
                VelkConversion conversion);
    // Runtime built-ins.
    VelkTypePtr(const char* name, int builtinFamily, unsigned size);
    ~VelkTypePtr() = default;

    VelkType* operator->() { return record_; }
    VelkType* record() const { return record_; }

protected:
    // A record with no prototype that shares the functions of another type
    // (see VelkScratchTypePtr).
    VelkTypePtr(VelkTypePtr& like, int withoutPrototype);

private:
    VelkType* record_;
};

// A handle with a record of its own that has no prototype and shares the
// functions of another type: lets a type-init be observed without a
// prototype. The record is not registered and goes with the handle.
//
// Its force_load() runs the type-init once, on the scratch record. While it
// runs, every declaration goes to the scratch record, also one made on
// another record: no other record changes, and nothing that reads by name
// sees it. So the scratch record of any type holds what one run of its
// type-init declares:
// - entity: what the type's own record holds, with every base offset 0 and
//   every attribute address the field's offset in its class;
// - select: what the type's own record holds;
// - aggregate and enumeration (their type-inits declare on their own type's
//   record, whatever record they are given): what the type's own record
//   holds, the same declarations in the same order; an aggregate's element
//   keeps the address its type-init gives (the type's prototype) and lies at
//   offset 0, its owner the scratch record.
// The family, schema name and complexity are those the declarations give.
class VELK_API VelkScratchTypePtr : public VelkTypePtr {
public:
    explicit VelkScratchTypePtr(VelkTypePtr& like) : VelkTypePtr(like, 1) {}
    ~VelkScratchTypePtr();
    VelkScratchTypePtr(const VelkScratchTypePtr&) = delete;
    VelkScratchTypePtr& operator=(const VelkScratchTypePtr&) = delete;
};

// The registered name of an aggregate type.
VELK_API const char* velk_build_aggname(const char* elementPart, const char* className);

// Built-in and primitive descriptors.
extern VELK_DATA VelkTypePtr velktype_VelkObject;
extern VELK_DATA VelkTypePtr velktype_VelkStructure;
extern VELK_DATA VelkTypePtr velktype_VelkUnion;
extern VELK_DATA VelkTypePtr velktype_VelkEnum;
extern VELK_DATA VelkTypePtr velktype_VelkEnumList;
extern VELK_DATA VelkTypePtr velktype_VelkAggregate;
extern VELK_DATA VelkTypePtr velktype_VelkSet;
extern VELK_DATA VelkTypePtr velktype_VelkList;
extern VELK_DATA VelkTypePtr velktype_VelkArray;
extern VELK_DATA VelkTypePtr velktype_VelkBag;
extern VELK_DATA VelkTypePtr velktype_VelkPtrSet;
extern VELK_DATA VelkTypePtr velktype_VelkPtrList;
extern VELK_DATA VelkTypePtr velktype_VelkPtrArray;
extern VELK_DATA VelkTypePtr velktype_VelkPtrBag;
extern VELK_DATA VelkTypePtr velktype_VelkSTR;
extern VELK_DATA VelkTypePtr velktype_VelkBinarySTR;
extern VELK_DATA VelkTypePtr velktype_double;
extern VELK_DATA VelkTypePtr velktype_int;
extern VELK_DATA VelkTypePtr velktype_VelkBoolean;
extern VELK_DATA VelkTypePtr velktype_VelkLogical;
extern VELK_DATA VelkTypePtr velktype_ListOfDouble;
extern VELK_DATA VelkTypePtr velktype_ListOfInteger;
extern VELK_DATA VelkTypePtr velktype_ListOfString;
extern VELK_DATA VelkTypePtr velktype_ListOfBoolean;
extern VELK_DATA VelkTypePtr velktype_SetOfInteger;
extern VELK_DATA VelkTypePtr velktype_ArrayOfDouble;

#endif
