// Type records, descriptors and the built-in descriptors.
#include "internal.h"

#include <cstring>
#include <map>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

using namespace velk_internal;

struct VelkType::Impl {
    std::vector<Declaration> declarations;
    std::vector<VelkAttribute*> attributes;
    std::vector<VelkType*> supertypes;  // virtual_super, in order
    const void* module = 0;
    bool registered = false;
};

namespace {

struct Registry {
    std::vector<VelkType*> types;                      // in order of construction
    std::map<const VelkObject*, VelkType*> prototypes;  // prototype -> record
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every library's unload
    return *r;
}

}  // namespace

namespace velk_internal {

VelkType* prototypeRecord(const VelkObject* object) {
    Registry& r = registry();
    std::map<const VelkObject*, VelkType*>::iterator it = r.prototypes.find(object);
    return it == r.prototypes.end() ? 0 : it->second;
}

const void* moduleOf(const void* address) {
#if defined(_WIN32)
    HMODULE m = 0;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &m);
    return m;
#else
    Dl_info info;
    if (dladdr(address, &info) == 0) return 0;
    return info.dli_fbase;
#endif
}

// When a library unloads, its prototypes are destroyed; the first one takes
// every record of that library out of the runtime, so nothing that points into
// the library is kept.
void withdrawPrototype(VelkType* record) {
    Registry& r = registry();
    const void* module = record->module();
    r.prototypes.erase(record->prototype());
    bool prototypesLeft = false;
    for (VelkType* t : r.types)
        if (t != record && module && t->module() == module && t->prototype())
            prototypesLeft = true;
    std::vector<VelkType*> kept;
    std::vector<VelkType*> gone;
    for (VelkType* t : r.types) {
        bool sameModule = module && t->module() == module;
        if (t == record || (sameModule && !prototypesLeft))
            gone.push_back(t);
        else
            kept.push_back(t);
    }
    r.types.swap(kept);
    for (VelkType* t : gone) VelkRuntimeAccess::destroy(t);
}

void ensureLoaded(VelkType* record) {
    if (record && !record->isLoaded()) VelkRuntimeAccess::load(record);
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
VelkType::Declaration makeDeclaration(VelkType::Declaration::Kind kind) {
    VelkType::Declaration d;
    std::memset(&d, 0, sizeof d);
    d.kind = kind;
    return d;
}
}  // namespace

VelkType& VelkType::superOffset(VelkTypePtr& self, VelkTypePtr& base, unsigned offset) {
    Declaration d = makeDeclaration(Declaration::SuperOffset);
    d.self = &self;
    d.type = &base;
    d.offset = offset;
    impl_->declarations.push_back(d);
    return *this;
}

VelkType& VelkType::super(VelkTypePtr& base) {
    Declaration d = makeDeclaration(Declaration::Super);
    d.type = &base;
    impl_->declarations.push_back(d);
    VelkType* b = base.record();
    if (b == velktype_VelkUnion.record())
        family_ = Select;
    else if (b == velktype_VelkEnum.record())
        family_ = Enumeration;
    else
        family_ = Aggregate;
    return *this;
}

VelkType& VelkType::virtual_super(VelkTypePtr& base) {
    Declaration d = makeDeclaration(Declaration::VirtualSuper);
    d.type = &base;
    impl_->declarations.push_back(d);
    family_ = Entity;
    if (base.record() && base.record() != velktype_VelkStructure.record())
        impl_->supertypes.push_back(base.record());
    return *this;
}

VelkType& VelkType::schema(const char* name) {
    Declaration d = makeDeclaration(Declaration::Schema);
    d.name = name;
    impl_->declarations.push_back(d);
    schema_ = name;
    return *this;
}

VelkType& VelkType::variable(VelkTypePtr& type, const char* name, void* address) {
    Declaration d = makeDeclaration(Declaration::Variable);
    d.type = &type;
    d.name = name;
    d.address = address;
    impl_->declarations.push_back(d);
    VelkAttribute* a = new VelkAttribute;
    a->name_ = name;
    a->type_ = &type;
    a->address_ = address;
    a->owner_ = this;
    impl_->attributes.push_back(a);
    return *this;
}

VelkType& VelkType::enumerator(const char* name, int value) {
    Declaration d = makeDeclaration(Declaration::Enumerator);
    d.name = name;
    d.value = value;
    impl_->declarations.push_back(d);
    return *this;
}

VelkType& VelkType::make_complex() {
    impl_->declarations.push_back(makeDeclaration(Declaration::MakeComplex));
    complex_ = 1;
    return *this;
}

void VelkType::force_load() {
    if (tracing()) {
        VelkEvent e = event(VelkEvent::ForceLoad);
        e.type = this;
        e.text = keepText(name_);
        record(e);
    }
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

VelkAttribute* VelkType::findAttribute(const char* name) {
    ensureLoaded(this);
    for (VelkAttribute* a : impl_->attributes)
        if (a->name_ && std::strcmp(a->name_, name) == 0) return a;
    for (VelkType* s : impl_->supertypes)
        if (VelkAttribute* a = s->findAttribute(name)) return a;
    return 0;
}

unsigned VelkType::baseOffset(VelkType* base) {
    ensureLoaded(this);
    for (const Declaration& d : impl_->declarations)
        if (d.kind == Declaration::SuperOffset && d.type->record() == base) return d.offset;
    return ~0u;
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
void VelkRuntimeAccess::markLoaded(VelkType* t) { t->loaded_ = 1; }
void VelkRuntimeAccess::setModule(VelkType* t, const void* module) { t->impl_->module = module; }
void VelkRuntimeAccess::load(VelkType* t) {
    t->loaded_ = 1;
    if (tracing()) {
        VelkEvent e = event(VelkEvent::TypeInit);
        e.type = t;
        e.text = keepText(t->name_);
        record(e);
    }
    if (t->typeInit_) t->typeInit_(*t->descriptor_);
}

namespace {

VelkType* newRecord(VelkTypePtr* descriptor, const char* name, unsigned size) {
    VelkType* t = VelkRuntimeAccess::create();
    VelkRuntimeAccess::init(t, descriptor, name, size);
    return t;
}

void announce(VelkType* t, VelkTypePtr* descriptor) {
    VelkRuntimeAccess::setModule(t, moduleOf(descriptor));
    registry().types.push_back(t);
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
                         VelkCreator creator, VelkTypeInit typeInit, VelkCast cast)
    : record_(newRecord(this, name, size)) {
    VelkRuntimeAccess::setFunctions(record_, prototype, creator, typeInit, cast, 0);
    if (prototype) registry().prototypes[prototype] = record_;
    announce(record_, this);
}

VelkTypePtr::VelkTypePtr(const char* name, unsigned size, VelkTypeInit typeInit,
                         VelkConversion conversion)
    : record_(newRecord(this, name, size)) {
    VelkRuntimeAccess::setFunctions(record_, 0, 0, typeInit, 0, conversion);
    VelkRuntimeAccess::setFamily(record_, VelkType::Enumeration);
    announce(record_, this);
}

VelkTypePtr::VelkTypePtr(const char* name, int family, unsigned size)
    : record_(newRecord(this, name, size)) {
    VelkRuntimeAccess::setFamily(record_, static_cast<VelkType::Family>(family));
    VelkRuntimeAccess::markLoaded(record_);
    registry().types.push_back(record_);
}

VelkTypePtr::VelkTypePtr(VelkTypePtr& like, int) : record_(newRecord(this, 0, 0)) {
    VelkType* l = like.record();
    VelkRuntimeAccess::init(record_, this, l->typeName(), l->instanceSize());
    VelkRuntimeAccess::setFunctions(record_, 0, l->creator(), l->typeInit(), l->cast(), 0);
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

unsigned velk_type_count() { return static_cast<unsigned>(registry().types.size()); }

VelkType* velk_type_at(unsigned i) { return registry().types[i]; }

unsigned velk_module_types(const void* address, VelkType** out, unsigned capacity) {
    const void* module = moduleOf(address);
    unsigned n = 0;
    for (VelkType* t : registry().types)
        if (module && t->module() == module) {
            if (n < capacity) out[n] = t;
            ++n;
        }
    return n;
}
