// Type records: what type-inits and hand-written code declare on them, and
// what they answer.
#include "records.h"

#include <cstring>

using namespace velk_internal;

namespace {
unsigned long long recordsMade = 0;  // the serials given so far (atomic)
}  // namespace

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
      complex_(0) {
    impl_->serial = __atomic_add_fetch(&recordsMade, 1, __ATOMIC_RELAXED);
}

VelkType::~VelkType() {
    for (VelkAttribute* a : impl_->attributes) delete a;
    ::operator delete(impl_->lookups);
    for (Lookups* l : impl_->replaced) ::operator delete(l);
    delete impl_;
}

namespace {

// The family a super declaration gives.
VelkType::Family familyOfBase(const VelkType* b) {
    if (b == velktype_VelkUnion.record()) return VelkType::Select;
    if (b == velktype_VelkEnum.record()) return VelkType::Enumeration;
    return VelkType::Aggregate;
}
// Whether a virtual_super names a supertype (a record of the supertypes).
bool namesSupertype(const VelkType* b) { return b && b != velktype_VelkStructure.record(); }

// The fields that the record's inline reads answer (velk/type.h) are read
// by any thread without a lock: stored whole (atomic).
template <class Field>
inline void setField(Field& f, Field value) {
    __atomic_store_n(&f, value, __ATOMIC_RELAXED);
}

// A declaration on a record whose type-init does not run (see declared):
// apart, so that a type-init's declarations on its own record, nearly all
// of a library's load, cost what they did.
__attribute__((noinline)) void declaredOnAnother(VelkType* t) {
    if (marks().loadStep) {
        if (VelkRuntimeAccess::loaded(t)) declaredOnLoadedInRun();
    } else {
        raiseGeneration();
        VelkRuntimeAccess::impl(t)->show();
        freeReplacedLookups(t);
    }
}

// A declaration changed what the record's lookups answer. One made on a
// record whose type-init runs raises nothing: no other thread has read the
// record by name (a read loads the type first, and waits for its load), so
// other threads read on without the type lock while type-inits run. Lookups
// that this thread built during the run may have read the record before it:
// they go, and the next read builds them again. One made in a type-init on
// a record loaded before renews this thread's reads at once and other
// threads' once the run ends; one on a record not loaded yet renews nothing
// (no lookup holds such a record: a build loads every record it meets, and
// a read through an object loads its type first). One made outside
// type-inits renews every thread's, and shows it to every thread's reads
// by index at once (the record changes in no run then).
inline void declared(VelkType* t) {
    if (VelkRuntimeAccess::impl(t)->loading())
        declaredInRun();
    else
        declaredOnAnother(t);
}

// A declaration that changes no lookup: one made outside type-inits is
// shown to every thread's reads by index at once; one in a run, when the
// run has run (typeinit.cpp).
inline void declaredApart(VelkType* t) {
    auto& m = *VelkRuntimeAccess::impl(t);
    if (!m.changing) m.show();
}
}  // namespace

VelkType& VelkType::superOffset(VelkTypePtr& self, VelkTypePtr& base, unsigned offset) {
    VelkType* t = declaringOn(this);
    Declaration& d = t->impl_->declare(Declaration::SuperOffset);
    d.self = &self;
    d.type = &base;
    d.offset = offset;
    declared(t);
    return *t;
}

VelkType& VelkType::super(VelkTypePtr& base) {
    VelkType* t = declaringOn(this);
    Family family = familyOfBase(base.record());
    Impl& m = *t->impl_;
    m.declare(Declaration::Super).type = &base;
    m.declarations.tag(m.declarations.size() - 1) = static_cast<unsigned char>(family);
    setField(t->family_, family);
    declaredApart(t);
    return *t;
}

VelkType& VelkType::virtual_super(VelkTypePtr& base) {
    VelkType* t = declaringOn(this);
    bool supertype = namesSupertype(base.record());
    Impl& m = *t->impl_;
    if (supertype) Impl::roomForOne(m.supertypes);
    m.declare(Declaration::VirtualSuper).type = &base;
    m.declarations.tag(m.declarations.size() - 1) = supertype ? Impl::GaveSupertype : 0;
    setField(t->family_, Entity);
    if (supertype) m.supertypes.push_back(base.record());
    declared(t);
    return *t;
}

VelkType& VelkType::schema(const char* name) {
    VelkType* t = declaringOn(this);
    t->impl_->declare(Declaration::Schema).name = name;
    setField(t->schema_, name);
    declaredApart(t);
    return *t;
}

VelkType& VelkType::variable(VelkTypePtr& type, const char* name, void* address) {
    VelkType* t = declaringOn(this);
    // Room first, so that the declaration and its attribute are made both
    // or neither.
    Impl& m = *t->impl_;
    m.declarations.roomForOne();
    m.attributes.roomForOne();
    VelkAttribute* a = new VelkAttribute;
    Declaration& d = m.added(Declaration::Variable);
    d.type = &type;
    d.name = name;
    d.address = address;
    a->name_ = name;
    a->type_ = &type;
    a->address_ = address;
    a->owner_ = t;
    // Where the field lies in this type's part: its address less the start of
    // the prototype of the record it was declared on, or the offset itself
    // when that record has no prototype.
    a->offset_ = static_cast<size_t>(static_cast<char*>(address) -
                                     static_cast<char*>(prototypeObject()));
    a->seen_ = 0;
    a->seenIn_ = 0;
    m.attributes.add() = a;
    declared(t);
    return *t;
}

VelkType& VelkType::enumerator(const char* name, int value) {
    VelkType* t = declaringOn(this);
    Declaration& d = t->impl_->declare(Declaration::Enumerator);
    d.name = name;
    d.value = value;
    declaredApart(t);
    return *t;
}

VelkType& VelkType::make_complex() {
    VelkType* t = declaringOn(this);
    t->impl_->declare(Declaration::MakeComplex);
    setField(t->complex_, static_cast<char>(1));
    declaredApart(t);
    return *t;
}

void VelkType::Impl::refreshDerived(VelkType* t) {
    const char* schema = 0;
    Family family = originFamily;
    char complex = 0;
    for (unsigned i = 0; i < declarations.size(); ++i) {
        const Declaration& d = declarations[i];
        switch (d.kind) {
        case Declaration::Super:
            family = static_cast<Family>(declarations.tag(i));
            break;
        case Declaration::VirtualSuper:
            family = Entity;
            break;
        case Declaration::Schema:
            schema = d.name;
            break;
        case Declaration::MakeComplex:
            complex = 1;
            break;
        default:
            break;
        }
    }
    setField(t->schema_, schema);
    setField(t->family_, family);
    setField(t->complex_, complex);
}

void* VelkType::prototypeObject() { return prototype_ ? prototype_->_address() : 0; }

const char* VelkType::typeName() { return name_; }

namespace {
// Whether this thread runs type-inits: it reads the records they change as
// they stand, and every other thread reads what they showed before.
__attribute__((noinline)) bool runsTypeInits() { return marks().loadStep != 0; }

template <class Record>
inline bool readsAsItStands(const Record& m) {
    return __builtin_expect(__atomic_load_n(&m.changing, __ATOMIC_RELAXED) != 0, 0) && runsTypeInits();
}
}  // namespace

// While type-inits change a record, the thread that runs them reads it as it
// stands, and other threads read what it showed before they began: nothing
// half-written, nothing a run that stops withdraws.
unsigned VelkType::declarationCount() const {
    const Impl& m = *impl_;
    return readsAsItStands(m) ? m.declarations.size() : m.declarations.shownSize();
}

const VelkType::Declaration& VelkType::declaration(unsigned i) const {
    const Impl& m = *impl_;
    return readsAsItStands(m) ? m.declarations[i] : m.declarations.shownData()[i];
}

unsigned VelkType::attributeCount() const {
    const Impl& m = *impl_;
    return readsAsItStands(m) ? m.attributes.size() : m.attributes.shownSize();
}

VelkAttribute* VelkType::attribute(unsigned i) const {
    const Impl& m = *impl_;
    return readsAsItStands(m) ? m.attributes[i] : m.attributes.shownData()[i];
}

const void* VelkType::module() const { return impl_->module; }

VelkType* VelkRuntimeAccess::create() { return new VelkType; }
// A record goes without the type lock and without touching a run of
// type-inits in another thread: the run lookups that hold it are found by
// its serial, which no record made later has, and go with their run. One
// that goes while type-inits run in this thread (which holds the type lock
// then) takes the run's lookups with it, so that a run that makes, reads and
// lets go records one after another keeps none of theirs, and its searches
// of them stay short; and the runs forget it, so that none reads or
// withdraws it. One that a run in another thread holds (marked, as its own
// or declared on) is left to that run, which frees it once it lets go of it
// (typeinit.cpp): its end and its withdrawal never meet a freed record, and
// the thread that lets it go waits for nothing.
void VelkRuntimeAccess::destroy(VelkType* t) {
    if (marks().loadStep) {
        forgetInRuns(t);
        dropRunLookups();
    } else {
        unsigned char& changing = t->impl_->changing;
        unsigned char bits = __atomic_load_n(&changing, __ATOMIC_ACQUIRE);
        while (bits)
            if (__atomic_compare_exchange_n(&changing, &bits, static_cast<unsigned char>(bits | RecordGone), true,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                return;
    }
    delete t;
}
void VelkRuntimeAccess::freeRecord(VelkType* t) { delete t; }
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
    t->impl_->originFamily = static_cast<VelkType::Family>(family);
    setField(t->family_, static_cast<VelkType::Family>(family));
}
void VelkRuntimeAccess::markLoaded(VelkType* t) { __atomic_store_n(&t->loaded_, 1, __ATOMIC_RELEASE); }
void VelkRuntimeAccess::setModule(VelkType* t, const void* module) { t->impl_->module = module; }
unsigned VelkRuntimeAccess::position(VelkType* t) { return t->impl_->position; }
void VelkRuntimeAccess::setPosition(VelkType* t, unsigned position) { t->impl_->position = position; }
unsigned VelkRuntimeAccess::modulePosition(VelkType* t) { return t->impl_->modulePosition; }
void VelkRuntimeAccess::setModulePosition(VelkType* t, unsigned position) {
    t->impl_->modulePosition = position;
}
