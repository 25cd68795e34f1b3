// VelkObject, VelkStructure and VelkUnion.
#include "internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

using namespace velk_internal;

static_assert(sizeof(VelkUnion) == 48, "a select class is its VelkUnion part and an 8-byte slot");

namespace {

void recordObject(VelkEvent::Kind kind, VelkObject* o, VelkType* type) {
    if (!tracing()) return;
    VelkEvent e = event(kind);
    e.object = o;
    e.type = type;
    e.text = type ? keepText(type->typeName()) : 0;
    record(e);
}

// The attribute's field in the object: in its owner's part, at its place
// there; null when the object's type has no such part.
__attribute__((noinline)) VelkDataPtr findSlot(VelkObject* o, VelkAttribute* attribute) {
    VelkDataPtr d = {0};
    Dispatch spare;
    const Dispatch& dispatch = dispatchOf(o, spare);  // a loaded type
    VelkType* self = dispatch.type;
    ptrdiff_t address = dispatch.address;
    if (!self) return d;
    VelkType* owner = attribute->owner();
    unsigned partOffset = 0;
    if (owner != self) {
        partOffset = self->baseOffset(owner);
        if (partOffset == ~0u) return d;
    }
    ptrdiff_t offset = address + static_cast<ptrdiff_t>(partOffset + VelkRuntimeAccess::fieldOffset(attribute));
    VelkRuntimeAccess::remember(attribute, virtualTable(o), offset);
    d.ptr = reinterpret_cast<char*>(o) + offset;
    return d;
}

}  // namespace

VelkObject::VelkObject() : section_(claimPending(this)), state_(0) {
    if (!section_) recordObject(VelkEvent::ObjectBuilt, this, 0);
}

VelkObject::VelkObject(VelkObject&) : section_(claimPending(this)), state_(0) {
    if (!section_) recordObject(VelkEvent::ObjectBuilt, this, 0);
}

VelkObject& VelkObject::operator=(const VelkObject&) {
    // Where an object lives and its modified state stay its own.
    return *this;
}

VelkObject::~VelkObject() {
    if (section_) return;
    VelkType* prototypeOf = prototypeRecord(this);
    recordObject(VelkEvent::ObjectDestroyed, this, prototypeOf);
    if (prototypeOf) withdrawPrototype(prototypeOf);
}

void* VelkObject::_address() { return this; }
VelkTypePtr& VelkObject::classType() { return velktype_VelkObject; }
VelkAttribute* VelkObject::getAttribute(const char*) { return 0; }
VelkAttribute* VelkObject::getAttribute(void*) { return 0; }
char VelkObject::size(unsigned, int) { return 0; }
unsigned VelkObject::size() { return 0; }
char VelkObject::capacity(unsigned) { return 0; }
unsigned VelkObject::capacity() { return 0; }
unsigned VelkObject::recordSize() { return classType()->instanceSize(); }
unsigned VelkObject::recordCount() { return 1; }
void VelkObject::display(unsigned, char) {}
char VelkObject::isEqual(VelkObject* other, unsigned, char) { return other == this; }
void VelkObject::_findObjects(VelkDomain*, VelkAggregate*, unsigned, char, char) {}
void VelkObject::activate() {}

VelkDataPtr VelkObject::data() {
    VelkDataPtr d = {_address()};
    return d;
}

VelkDataPtr VelkObject::slotAddress(VelkAttribute*, unsigned) {
    VelkDataPtr d = {0};
    return d;
}

VelkTypePtr& VelkObject::slotType(VelkAttribute* attribute, unsigned) {
    return attribute ? attribute->type() : velktype_VelkObject;
}

char VelkObject::getData(VelkAttribute* attribute, unsigned index, VelkDataPtr& value,
                         VelkTypePtr&) {
    value = slotAddress(attribute, index);
    return value.ptr != 0;
}

namespace velk_internal {

ValueKind valueKind(VelkType* t) {
    if (!t) return NoValue;
    // A class's family is known once its type is loaded; before that it
    // would read as a built-in.
    ensureLoaded(t);
    switch (t->family()) {
        case VelkType::Enumeration: return EnumerationValue;
        case VelkType::Builtin: break;
        default: return ObjectValue;  // entities, selects and aggregates are held by pointer
    }
    // The base of every enumeration: a value of some enumeration.
    if (t == velktype_VelkEnum.record()) return EnumerationValue;
    if (t == velktype_double.record()) return RealValue;
    if (t == velktype_int.record()) return IntegerValue;
    if (t == velktype_VelkSTR.record() || t == velktype_VelkBinarySTR.record()) return TextValue;
    if (t == velktype_VelkBoolean.record() || t == velktype_VelkLogical.record()) return FlagValue;
    return ObjectValue;  // the runtime's classes
}

unsigned valueBytes(ValueKind kind) {
    switch (kind) {
        case RealValue: return sizeof(double);
        case IntegerValue: return sizeof(int);
        case EnumerationValue: return sizeof(int);
        case FlagValue: return sizeof(char);
        case TextValue: return sizeof(char*);
        case ObjectValue: return sizeof(void*);
        default: return 0;
    }
}

}  // namespace velk_internal

char VelkObject::putData(VelkAttribute* attribute, unsigned index, void* value,
                         VelkTypePtr& type) {
    VelkDataPtr slot = slotAddress(attribute, index);
    if (!slot.ptr || !value) return 0;
    // A value of another kind than the slot's is refused: it would be read
    // as something it is not, or be wider than the slot.
    ValueKind kind = valueKind(type.record());
    if (kind == NoValue || kind != valueKind(slotType(attribute, index).record())) return 0;
    modified();
    std::memcpy(slot.ptr, value, valueBytes(kind));
    if (state_ & StateIndexed) indexElementsChanged(this);
    return 1;
}

void VelkObject::operator delete(void* p) {
    // Design memory is freed with its design.
    if (p && !inDesignMemory(p)) ::operator delete(p);
}

void VelkObject::modified() {
    state_ |= 1u;
    if (tracing()) {
        VelkEvent e = event(VelkEvent::Modified);
        e.object = this;
        record(e);
    }
}

VelkDesignSection* VelkObject::design_section() { return section_; }

char VelkObject::_resolveExternal(void** slot, VelkAttribute*, unsigned index) {
    if (tracing()) {
        VelkEvent e = event(VelkEvent::ResolveExternal);
        e.object = this;
        e.slot = slot;
        e.integer = index;
        record(e);
    }
    if (*slot != VELK_UNRESOLVED) return 1;
    void* r = resolve(this, slot);
    if (!r) return 0;
    if (state_ & StateIndexed)
        replaceIndexedElement(this, slot, r);  // an indexed set learns the new element
    else
        *slot = r;
    return 1;
}

// ---------------------------------------------------------------------------

VelkStructure::VelkStructure() {}
VelkStructure::~VelkStructure() {}

VelkAttribute* VelkStructure::getAttribute(void* key) {
    // The attribute whose field is at `key` in this object.
    VelkType* t = classType().record();
    ensureLoaded(t);
    for (unsigned i = 0; i < t->attributeCount(); ++i)
        if (slotAddress(t->attribute(i), 0).ptr == key) return t->attribute(i);
    return 0;
}

void VelkStructure::_findObjects(VelkDomain*, VelkAggregate*, unsigned, char, char) {}

VelkDataPtr VelkStructure::slotAddress(VelkAttribute* attribute, unsigned) {
    VelkDataPtr d = {0};
    if (!attribute) return d;
    // Remembered for this object's virtual table: no call.
    ptrdiff_t offset;
    if (VelkRuntimeAccess::remembered(attribute, virtualTable(this), offset)) {
        d.ptr = reinterpret_cast<char*>(this) + offset;
        return d;
    }
    return findSlot(this, attribute);
}

// ---------------------------------------------------------------------------

VelkUnion::VelkUnion() : current_(0) { std::memset(reserved_, 0, sizeof reserved_); }
VelkUnion::VelkUnion(VelkUnion& other) : VelkObject(other), current_(other.current_) {
    std::memset(reserved_, 0, sizeof reserved_);
}
VelkUnion& VelkUnion::operator=(const VelkUnion& other) {
    VelkObject::operator=(other);
    current_ = other.current_;
    return *this;
}
VelkUnion::~VelkUnion() {}

VelkAttribute* VelkUnion::getAttribute(const char* name) {
    if (!name) return current_;
    return classType()->findAttribute(name);
}

VelkAttribute* VelkUnion::getAttribute(void*) { return current_; }

VelkDataPtr VelkUnion::slotAddress(VelkAttribute*, unsigned) {
    // The value slot follows the VelkUnion part.
    VelkDataPtr d = {reinterpret_cast<char*>(this) + sizeof(VelkUnion)};
    return d;
}

char VelkUnion::putAttribute(VelkAttribute* alternative) {
    // Only an alternative that this select declares can be set.
    if (!alternative || alternative->owner() != classType().record()) return 0;
    if (refuses(alternative->name())) return 0;
    current_ = alternative;
    return 1;
}

char VelkUnion::putAttribute(const char* name) {
    VelkAttribute* a = name ? classType()->findAttribute(name) : 0;
    char accepted = a && !refuses(name);
    if (accepted) current_ = a;
    if (tracing()) {
        VelkEvent e = event(VelkEvent::PutAttribute);
        e.object = this;
        e.text = keepText(name);
        e.integer = accepted;
        record(e);
    }
    return accepted;
}
