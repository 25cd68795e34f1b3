// A type-init's run as a transaction: one that does not finish takes back
// what it declared, on every record it declared on; what the runs nested in
// it declared, and finished, stays.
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
// (each marked Touched, and knowing its place here), in the order they
// first did, null where one was let go since: their lists show what the
// runs left on them once the outermost run ends. Under the type lock.
std::vector<VelkType*> touchedInRun;

// A record that another thread let go while a run here held it, once the
// run lets go of it too: what was read of it in the run goes first.
void freeGone(VelkType* t) {
    dropRunLookups();
    VelkRuntimeAccess::freeRecord(t);
}

// A load ends: once no type-init runs, what the runs left on the records
// they declared on beside their own is shown to other threads' reads by
// index, the lookups built while they ran go, and what they declared on
// records loaded before is published. Under the type lock.
// (A record let go meanwhile in another thread is freed here; frees, never
// allocates.)
__attribute__((noinline)) void showTouched() {
    for (VelkType* t : touchedInRun) {
        if (!t) continue;
        auto& m = *VelkRuntimeAccess::impl(t);
        if (!m.gone()) m.show();
        if (m.dropChanging(RecordTouched) == RecordGone) freeGone(t);
    }
    touchedInRun.clear();
}
void endLoad() {
    if (--loadDepth == 0) {
        if (!touchedInRun.empty()) showTouched();
        dropRunLookups();
        publishHeld();
    }
}

// Whether a declaration sets what refreshDerived gives.
bool derives(const VelkType::Declaration& d) {
    return d.kind != VelkType::Declaration::Variable && d.kind != VelkType::Declaration::Enumerator &&
           d.kind != VelkType::Declaration::SuperOffset;
}
}  // namespace

namespace velk_internal {
void forgetTouched(VelkType* t) {
    auto& m = *VelkRuntimeAccess::impl(t);
    if (!(m.changing & RecordTouched)) return;
    // The list keeps its order; what ends it goes, so that a run that makes,
    // declares on and lets go records one after another keeps no room for
    // them.
    touchedInRun[m.touchedAt] = 0;
    while (!touchedInRun.empty() && !touchedInRun.back()) touchedInRun.pop_back();
    m.dropChanging(RecordTouched);
}
}  // namespace velk_internal

// One run of a type-init in this thread, as a transaction: it marks each
// record the run declares on before the first declaration there (its own
// record from the start), and when the run does not finish (an exception,
// or the thread cancelled or ending, which unwinds it) withdraws what the
// run itself declared, so that the next run starts from there. What runs
// nested in it declared and finished stays, wherever they declared: they
// hand the stretches they added on the records this run marked to it (or to
// the nearest run around them that marked the record), as kept. It also
// gives back the marks of the load (the loading flag, the load depth, the
// scratch record and the thread's innermost step) whether or not the run
// finishes: as a frame's cleanup, so that the unwinding passes on as it
// came. Lives on the stack of the thread that holds the type lock; its
// marks and what they keep are that thread's.
// Each record finds its innermost mark, and each mark the one of the run
// around that marked the record before (Impl::mark, Mark::outer): a
// declaration, a hand-over and a record let go cost the same however many
// records the runs marked.
struct VelkRuntimeAccess::Step {
    typedef VelkType::Impl::Mark Mark;
    typedef VelkType::Impl::MarkAt MarkAt;
    typedef VelkType::Impl::Kept Kept;
    VelkType* record;  // null once let go
    Mark own;
    // In the order the run first declared on them; one let go keeps its
    // place (its record null) unless it was the last.
    std::vector<Mark> others;
    VelkType* outerScratch;
    Step* outer;
    bool finished;

    explicit Step(VelkType* t)
        : record(t), own(Mark::of(t)), outer(0), finished(false) {
        ThreadMarks& m = marks();
        outerScratch = m.scratchLoading;
        outer = static_cast<Step*>(m.loadStep);
        VelkType::Impl& r = *t->impl_;
        r.addChanging(RecordLoading);
        MarkAt here = {this, ~0u};
        r.setMark(here);
        ++loadDepth;
        // Declarations go to a scratch record while its type-init runs, to
        // their own records while that of another record does.
        m.scratchLoading = r.scratch ? t : 0;
        m.loadStep = this;
    }
    ~Step() {
        if (!finished) stop();
        if (record) record->impl_->setMark(own.outer);
        if (own.kept || !others.empty()) freeMarks();
        ThreadMarks& m = marks();
        m.scratchLoading = outerScratch;
        m.loadStep = outer;
        if (record && record->impl_->dropChanging(RecordLoading) == RecordGone) freeGone(record);
        endLoad();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    __attribute__((noinline)) void stop() {
        for (size_t i = others.size(); i-- > 0;) withdraw(others[i]);
        withdraw(own);
        // Lookups built meanwhile (this thread's alone) may point at what
        // it withdrew: they go. The published ones were built while no
        // type-init ran, from records it leaves as they were, and answer as
        // they did: other threads read on.
        dropRunLookups();
    }
    // The records it marked beside its own find the marks of the runs
    // around again.
    __attribute__((noinline)) void freeMarks() {
        own.freeKept();
        for (Mark& k : others) {
            if (k.record) k.record->impl_->setMark(k.outer);
            k.freeKept();
        }
    }

    static Mark* at(MarkAt a) {
        Step* s = static_cast<Step*>(a.step);
        if (!s) return 0;
        return a.index == ~0u ? &s->own : &s->others[a.index];
    }

    // Closes up `list` from `from` on, keeping the stretches `kept` (the
    // positions of each given by `begin` and `end`) in their order: the
    // list's new length. Each element meets `each` with whether it stays,
    // before it moves.
    template <class List, class Each>
    static unsigned closeUp(List& list, unsigned from, const Kept* kept, unsigned Kept::*begin,
                            unsigned Kept::*end, Each each) {
        unsigned n = from;
        for (unsigned i = from; i < list.size(); ++i) {
            while (kept && i >= kept->*end) kept = kept->next;
            bool stays = kept && i >= kept->*begin;
            each(i, stays);
            if (stays) list.move(i, n++);
        }
        return n;
    }

    // Takes out of the mark's record what this run declared on it, keeping
    // the stretches of finished runs nested in it, which close up in their
    // order, with the supertypes they named; hands those to the nearest run
    // around that marked the record. Frees, never allocates.
    void withdraw(Mark& k) {
        VelkType* t = k.record;
        if (!t || t->impl_->gone()) return;
        VelkType::Impl& m = *t->impl_;
        bool derived = false;
        unsigned supertype = k.supertypes, supertypes = k.supertypes;
        unsigned declarations = closeUp(m.declarations, k.declarations, k.kept, &Kept::declarations,
                                        &Kept::declarationsEnd, [&](unsigned i, bool stays) {
                                            if (m.gaveSupertype(i)) {
                                                if (stays) m.supertypes[supertypes++] = m.supertypes[supertype];
                                                ++supertype;
                                            }
                                            if (!stays) derived = derived || derives(m.declarations[i]);
                                        });
        unsigned attributes = closeUp(m.attributes, k.attributes, k.kept, &Kept::attributes, &Kept::attributesEnd,
                                      [&](unsigned i, bool stays) {
                                          if (!stays) delete m.attributes[i];
                                      });
        m.attributes.cut(attributes);
        m.declarations.cut(declarations);
        if (supertypes != m.supertypes.size()) {
            if (supertypes)
                m.supertypes.resize(supertypes);
            else
                std::vector<VelkType*>().swap(m.supertypes);
        }
        if (derived) m.refreshDerived(t);
        if (!k.kept) return;
        Mark* around = at(k.outer);
        if (!around) return;
        Kept* whole = k.takeKept();
        whole->declarations = k.declarations;
        whole->declarationsEnd = declarations;
        whole->attributes = k.attributes;
        whole->attributesEnd = attributes;
        around->keep(whole);
    }

    // The run has run: what it and the runs in it declared stays, whatever
    // the runs around it do. Each record it marked beside its own hands the
    // stretch it added to the nearest run around that marked that record
    // (handOn). Its own record's lists put that stretch first, before what
    // the runs around it declared there earlier (which they may still
    // withdraw), and show it: a record that reads as loaded holds all its
    // type-init declared, and other threads read that from now on.
    void finish() {
        if (!others.empty()) handOn();
        finished = true;
        if (!record) return;
        VelkType::Impl& m = *record->impl_;
        unsigned declarationsFrom = m.declarations.shown(), attributesFrom = m.attributes.shown();
        if (own.declarations > declarationsFrom || own.attributes > attributesFrom) putFirst(declarationsFrom, attributesFrom);
        m.declarations.show(declarationsFrom + (m.declarations.size() - own.declarations));
        m.attributes.show(attributesFrom + (m.attributes.size() - own.attributes));
        __atomic_store_n(&record->loaded_, 1, __ATOMIC_RELEASE);
    }
    // Allocates first, a chain of the stretches it needs: one that cannot
    // get memory throws with nothing handed on, the run not finished. A
    // mark reuses a stretch it kept.
    __attribute__((noinline)) void handOn() {
        Kept* room = 0;
        try {
            for (const Mark& k : others)
                if (k.record && !k.kept && at(k.outer)) {
                    Kept* r = new Kept;
                    r->next = room;
                    room = r;
                }
        } catch (...) {
            while (room) {
                Kept* next = room->next;
                delete room;
                room = next;
            }
            throw;
        }
        for (Mark& k : others) {
            if (!k.record) continue;
            Mark* around = at(k.outer);
            if (!around) continue;
            Kept* r;
            if (k.kept) {
                r = k.takeKept();
            } else {
                r = room;
                room = room->next;
            }
            VelkType::Impl& m = *k.record->impl_;
            r->declarations = k.declarations;
            r->declarationsEnd = m.declarations.size();
            r->attributes = k.attributes;
            r->attributesEnd = m.attributes.size();
            around->keep(r);
        }
    }

    // Moves what this run added to its own record before what was added
    // there since it was shown, with the supertypes each part named, and the
    // marks of the runs around it after.
    __attribute__((noinline)) void putFirst(unsigned declarationsFrom, unsigned attributesFrom) {
        VelkType::Impl& m = *record->impl_;
        unsigned declarations = m.declarations.size() - own.declarations;
        unsigned attributes = m.attributes.size() - own.attributes;
        unsigned supertypes = static_cast<unsigned>(m.supertypes.size()) - own.supertypes;
        unsigned supertypesBefore = 0;  // named by what was added since it was shown
        bool derived = false;
        for (unsigned i = declarationsFrom; i < own.declarations; ++i) {
            derived = derived || derives(m.declarations[i]);
            if (m.gaveSupertype(i)) ++supertypesBefore;
        }
        m.declarations.rotate(declarationsFrom, own.declarations);
        m.attributes.rotate(attributesFrom, own.attributes);
        if (supertypesBefore && supertypes)
            std::rotate(m.supertypes.begin() + (own.supertypes - supertypesBefore), m.supertypes.begin() + own.supertypes,
                        m.supertypes.end());
        for (Mark* k = at(own.outer); k; k = at(k->outer)) {
            k->declarations += declarations;
            k->attributes += attributes;
            k->supertypes += supertypes;
            for (Kept* r = k->kept; r; r = r->next) {
                r->declarations += declarations;
                r->declarationsEnd += declarations;
                r->attributes += attributes;
                r->attributesEnd += attributes;
            }
        }
        if (derived) m.refreshDerived(record);
        // What this thread read in the run may follow the order it had.
        dropRunLookups();
    }

    // The record goes while this thread runs type-inits: nothing of it is
    // left in the runs. Its marks are let go where they are (the last of a
    // run's list goes from it), found from the record outward.
    void forget(VelkType* t) {
        for (MarkAt a = t->impl_->mark(); a.step;) {
            Step* s = static_cast<Step*>(a.step);
            Mark& k = *at(a);
            MarkAt next = k.outer;
            k.record = 0;
            k.freeKept();
            if (a.index == ~0u)
                s->record = 0;
            else
                while (!s->others.empty() && !s->others.back().record) s->others.pop_back();
            a = next;
        }
        for (Step* s = this; s; s = s->outer)
            if (s->outerScratch == t) s->outerScratch = 0;
        if (marks().scratchLoading == t) marks().scratchLoading = 0;
        forgetTouched(t);
    }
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
    VelkType::Impl& m = *t->impl_;
    // Marked by this step already: the innermost mark on it is this one's.
    if (m.markStep == step) return;
    if (s.others.size() == s.others.capacity()) s.others.reserve(s.others.empty() ? 4 : 2 * s.others.size());
    if (!(m.changing & RecordTouched)) {
        touchedInRun.push_back(t);
        m.touchedAt = static_cast<unsigned>(touchedInRun.size() - 1);
        m.addChanging(RecordTouched);
    }
    Step::MarkAt here = {step, static_cast<unsigned>(s.others.size())};
    s.others.push_back(Step::Mark::of(t));
    m.setMark(here);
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
    step.finish();
}

void VelkRuntimeAccess::forgetInRuns(VelkType* t) { static_cast<Step*>(marks().loadStep)->forget(t); }
