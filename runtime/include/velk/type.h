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

// A field of a record that another thread may write, read whole: an atomic
// load where the compiler has one (an acquire load is a plain load on x86);
// a volatile read elsewhere.
#if defined(__GNUC__) || defined(__clang__)
#  define VELK_READ_FIELD(field, order) __atomic_load_n(&(field), order)
#else
#  define VELK_READ_FIELD(field, order) (*static_cast<const volatile decltype(field)*>(&(field)))
#endif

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
    // A type-init in another thread may be writing these: each is read
    // whole. isLoaded() answering 1 means that everything the type-init
    // declared is there to read, by index and by name.
    Family family() const { return VELK_READ_FIELD(family_, __ATOMIC_RELAXED); }
    unsigned instanceSize() const { return size_; }
    char isLoaded() const { return VELK_READ_FIELD(loaded_, __ATOMIC_ACQUIRE); }
    char isComplex() const { return VELK_READ_FIELD(complex_, __ATOMIC_RELAXED); }
    const char* schemaName() const { return VELK_READ_FIELD(schema_, __ATOMIC_RELAXED); }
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
    // The module (loaded library) whose code made the descriptor of this
    // record.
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

// The module that makes a descriptor is given to its constructor, by a
// default argument that the caller's module evaluates: on ELF the module's
// own handle from the compiler's start files, with which the runtime
// withdraws the module's records when it unloads (also a module without
// prototypes, whose records no prototype's end withdraws); on Windows the
// module's image base, which the loader names as it tells of the module's
// unload. A descriptor made with `new` belongs to the module whose code
// made it, wherever it lives.
#if defined(__ELF__) && defined(__GNUC__)
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;
#  define VELK_CALLER_MODULE (&__dso_handle)
#elif defined(_WIN32) && defined(__GNUC__)
// The linker's __ImageBase of the module, declared by its assembler name
// under a name of its own, beside any declaration of __ImageBase that the
// program makes.
#  define VELK_LABEL_PREFIX_(prefix) #prefix
#  define VELK_LABEL_PREFIX(prefix) VELK_LABEL_PREFIX_(prefix)
extern "C" const char velk_module_image_base __asm__(VELK_LABEL_PREFIX(__USER_LABEL_PREFIX__) "__ImageBase");
#  define VELK_CALLER_MODULE (&velk_module_image_base)
#else
#  define VELK_CALLER_MODULE 0
#endif

// The handle of one type record; schema libraries define one global per type.
// It is never destroyed.
class VELK_API VelkTypePtr {
public:
    VelkTypePtr(const char* name, unsigned size, VelkObject* prototype, VelkCreator creator,
                VelkTypeInit typeInit, VelkCast cast, const void* module = VELK_CALLER_MODULE);
    VelkTypePtr(const char* name, unsigned size, VelkTypeInit typeInit,
                VelkConversion conversion, const void* module = VELK_CALLER_MODULE);
#if defined(VELK_BUILDING_RUNTIME)
    // The constructors as they were before they took the module, kept for
    // code built against them: the record's module is the one that holds
    // the descriptor, and on ELF its records go with its last prototype, as
    // they did then. Declared for the runtime alone, so that other code
    // sees only the ones above.
    VelkTypePtr(const char* name, unsigned size, VelkObject* prototype, VelkCreator creator,
                VelkTypeInit typeInit, VelkCast cast);
    VelkTypePtr(const char* name, unsigned size, VelkTypeInit typeInit, VelkConversion conversion);
#endif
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
#undef VELK_READ_FIELD
#undef VELK_CALLER_MODULE
#undef VELK_LABEL_PREFIX
#undef VELK_LABEL_PREFIX_

// A handle with a record of its own that has no prototype and shares the
// functions of another type: lets a type-init be observed without a
// prototype. The record is not registered and goes with the handle (where a
// run of type-inits in another thread holds it, as that run ends). A
// record that names it as a supertype or a base must not be read after it
// goes, or must not name it: its next read by name after a change elsewhere
// reads freed memory, and may crash.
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
