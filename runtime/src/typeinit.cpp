// A type-init's run as a transaction: one that does not finish leaves every
// record it declared on as it was before it began.
#include "records.h"

#include <algorithm>

using namespace velk_internal;

namespace velk_internal {
unsigned loadDepth = 0;
}  // namespace velk_internal

void VelkType::force_load() {
    if (tracing()) {
        VelkEvent e = event(VelkEvent::ForceLoad);
        e.type = this;
        e.text = keepText(name_);
        record(e);
    }
    takeUnwinderIfArrived(true);
    ensureLoaded(this);
}

namespace {
// The records that the running type-inits declared on beside their own
// (each marked Touched), in the order they first did: their lists show what
// the runs left on them once the outermost run ends. Under the type lock.
std::vector<VelkType*> touchedInRun;

// A load ends: once no type-init runs, what the runs left on the records
// they declared on beside their own is shown to other threads' reads by
// index, the lookups built while they ran go, and what they declared on
// records loaded before is published. Under the type lock.
void endLoad() {
    if (--loadDepth == 0) {
        if (!touchedInRun.empty()) {
            for (VelkType* t : touchedInRun) {
                auto& m = *VelkRuntimeAccess::impl(t);
                m.show();
                m.setChanging(m.changing & ~RecordTouched);
            }
            touchedInRun.clear();
        }
        dropRunLookups();
        publishHeld();
    }
}
}  // namespace

namespace velk_internal {
void forgetTouched(VelkType* t) {
    auto& m = *VelkRuntimeAccess::impl(t);
    if (!(m.changing & RecordTouched)) return;
    touchedInRun.erase(std::find(touchedInRun.begin(), touchedInRun.end(), t));
    m.setChanging(m.changing & ~RecordTouched);
}
}  // namespace velk_internal

// One run of a type-init in this thread, as a transaction: it marks each
// record the run declares on before the first declaration there (its own
// record from the start), and when the run does not finish (an exception,
// or the thread cancelled or ending, which unwinds it) withdraws what the
// run added, so that every such record is as it was before and the next
// run starts from there. It also gives back the marks of the load (the
// loading flag, the load depth, the scratch record and the thread's
// innermost step) whether or not the run finishes: as a frame's cleanup, so
// that the unwinding passes on as it came. Runs nested in it (the
// type-inits of types it uses) are steps of their own, kept once they
// finish, together with what outer runs declared on their records before.
// Lives on the stack of the thread that holds the type lock.
struct VelkRuntimeAccess::Step {
    VelkType* record;
    VelkType::Impl::Mark own;
    std::vector<VelkType::Impl::Mark> others;  // in the order the run first declared on them
    VelkType* outerScratch;
    void* outer;
    bool finished;

    explicit Step(VelkType* t)
        : record(t), own(VelkType::Impl::Mark::of(t)), outer(0), finished(false) {
        ThreadMarks& m = marks();
        outerScratch = m.scratchLoading;
        outer = m.loadStep;
        t->impl_->setChanging(t->impl_->changing | RecordLoading);
        ++loadDepth;
        // Declarations go to a scratch record while its type-init runs, to
        // their own records while that of another record does.
        m.scratchLoading = t->impl_->scratch ? t : 0;
        m.loadStep = this;
    }
    ~Step() {
        if (!finished) {
            for (size_t i = others.size(); i-- > 0;) others[i].restore();
            own.restore();
            // Lookups built meanwhile (this thread's alone) may point at
            // what it withdrew: they go. The published ones were built
            // while no type-init ran, from records it leaves as they were,
            // and answer as they did: other threads read on.
            dropRunLookups();
        }
        ThreadMarks& m = marks();
        m.scratchLoading = outerScratch;
        m.loadStep = outer;
        record->impl_->setChanging(record->impl_->changing & ~RecordLoading);
        endLoad();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
};

// Marks `t` as the step's, before the step's first declaration on it; the
// mark's room is made first (a step that cannot get it throws before the
// declaration). From the runs' first declaration on it, other threads read
// its lists as they were shown before (Touched), until the outermost run
// ends.
// (A declaration on the step's own record, nearly every one of a library's
// load, costs a test: the rest is apart.)
void VelkRuntimeAccess::touch(void* step, VelkType* t) {
    Step& s = *static_cast<Step*>(step);
    if (t != s.record) touchAnother(step, t);
}

void VelkRuntimeAccess::touchAnother(void* step, VelkType* t) {
    Step& s = *static_cast<Step*>(step);
    for (const VelkType::Impl::Mark& k : s.others)
        if (k.record == t) return;
    VelkType::Impl& m = *t->impl_;
    if (!(m.changing & RecordTouched)) {
        touchedInRun.push_back(t);
        m.setChanging(m.changing | RecordTouched);
    }
    s.others.push_back(VelkType::Impl::Mark::of(t));
}

void VelkRuntimeAccess::load(VelkType* t) {
    takeUnwinderIfArrived(false);  // the type lock may be held here
    TypeLock lock(typeLock());
    // Loaded meanwhile by another thread, or loading in this one (a
    // type-init that uses its own type).
    if (t->loaded_ || t->impl_->loading()) return;
    Step step(t);
    if (tracing()) {
        VelkEvent e = event(VelkEvent::TypeInit);
        e.type = t;
        e.text = keepText(t->name_);
        record(e);
    }
    if (t->typeInit_) t->typeInit_(*t->descriptor_);
    step.finished = true;
    // A record loaded is kept whole, also what outer runs declared on it
    // before: other threads may read it from now on, by index too.
    for (void* o = step.outer; o; o = static_cast<Step*>(o)->outer) {
        std::vector<VelkType::Impl::Mark>& others = static_cast<Step*>(o)->others;
        for (size_t i = 0; i < others.size(); ++i)
            if (others[i].record == t) {
                others.erase(others.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
    }
    t->impl_->show();
    __atomic_store_n(&t->loaded_, 1, __ATOMIC_RELEASE);
}
