// Reads by name in one thread while a type-init in another declares on a
// record that thread read before: they answer what they answered before,
// without waiting for the type-init, and what the thread remembers of them
// answers the declarations once the run is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "velk/velk.h"
#include "velk/hooks.h"

#include "hand_made_types.h"
#include "reader_thread.h"
#include "sanitizers.h"

namespace {

// Where the field of `a` lies in an object of `Test`'s class; -1 for none.
template <int Test>
long fieldOf(VelkAttribute* a) {
    ObjectOf<Test> object;
    return a ? static_cast<long>(static_cast<char*>(object.slotAddress(a, 0).ptr) - reinterpret_cast<char*>(&object))
             : -1;
}

template <int Test>
VelkAttribute* throughAnObject(const char* name) {
    ObjectOf<Test> object;
    return object.getAttribute(name);
}

// Rounds of one type each, whose type-init declares one more name on a
// record loaded before (`loaded`, the class ObjectOf<1>), then hands over to
// the reader and waits for its reads: of that name through objects and on
// the record, from a buffer of its own (`during`), and of names read before
// the run, on `loaded` and on another type (`other`, the class ObjectOf<2>).
// After the run the reader reads the name again from the same buffer, which
// it read in the run (what it remembered of that read answers for the
// lookups it came from, which the run made old), and from a new one (what
// it remembered of the class answers for the lookups it came from too).
const int rounds = 3;
struct Held {
    VelkTypePtr* loaded;
    VelkTypePtr* other;
    Reader* reader;
    int round;
    bool cameBack;
    // What the reader found in the run: through an object, on the record,
    // then the names read before the run.
    VelkAttribute* duringObject;
    VelkAttribute* duringRecord;
    VelkAttribute* loadedsOwn;
    VelkAttribute* othersOwn;
    // The names the rounds declare, in buffers read in the run and after
    // it, and in buffers read only after it.
    char during[rounds][16];
    char fresh[rounds][16];
} held;

void declaresOnTheLoadedRecordAndWaitsForTheReader(VelkTypePtr& self) {
    Held& h = held;
    self->virtual_super(velktype_VelkStructure);
    static const char* names[rounds] = {"held_0", "held_1", "held_2"};
    (*h.loaded)->variable(velktype_int, names[h.round], at(12 + 4 * h.round));
    const char* during = h.during[h.round];
    h.cameBack = h.reader->run([during] {
        Held& h = held;
        h.duringObject = throughAnObject<1>(during);
        h.duringRecord = (*h.loaded)->findAttribute(during);
        h.loadedsOwn = throughAnObject<1>("held_first");
        h.othersOwn = throughAnObject<2>("held_other_own");
    });
}

TEST(ReadsBesideTypeInits, ReadsOfRecordsLoadedBeforeAnswerAsBeforeWithoutWaitingAndTheDeclarationsAfterTheRun) {
    Held& h = held;
    h.loaded = newType("held_loaded", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "held_first", at(8));
    });
    h.other = newType("held_other", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "held_other_own", at(8));
    });
    VelkTypePtr* declaring[rounds];
    for (int i = 0; i < rounds; ++i) {
        declaring[i] = newType("held_declaring", declaresOnTheLoadedRecordAndWaitsForTheReader);
        std::snprintf(h.during[i], sizeof h.during[i], "held_%d", i);
        std::snprintf(h.fresh[i], sizeof h.fresh[i], "held_%d", i);
    }
    ObjectOf<1>::type = h.loaded;
    ObjectOf<2>::type = h.other;
    VelkType* loaded = h.loaded->record();
    VelkType* other = h.other->record();
    Reader reader;
    h.reader = &reader;
    ASSERT_TRUE(reader.run([] {
        throughAnObject<1>("held_first");
        throughAnObject<2>("held_other_own");
        (*held.loaded)->findAttribute("held_first");
    }));
    ASSERT_EQ(loaded->attributeCount(), 1u);
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        h.round = i;
        h.cameBack = false;
        h.duringObject = h.duringRecord = h.loadedsOwn = h.othersOwn = nullptr;
        (*declaring[i])->force_load();
        ASSERT_TRUE(h.cameBack) << "the reader waited for the type-init that waited for it";
        ASSERT_EQ(loaded->attributeCount(), 2u + i);
        VelkAttribute* declared = loaded->attribute(1 + i);
        EXPECT_EQ(h.duringObject, nullptr) << "the reader saw the run's declaration before the run ended";
        EXPECT_EQ(h.duringRecord, nullptr) << "the reader saw the run's declaration before the run ended";
        EXPECT_EQ(h.loadedsOwn, loaded->attribute(0));
        EXPECT_EQ(h.othersOwn, other->attribute(0));

        VelkAttribute *again = nullptr, *anew = nullptr, *onRecord = nullptr;
        long againAt = -1, anewAt = -1;
        ASSERT_TRUE(reader.run([&] {
            again = throughAnObject<1>(h.during[i]);
            againAt = fieldOf<1>(again);
            anew = throughAnObject<1>(h.fresh[i]);
            anewAt = fieldOf<1>(anew);
            onRecord = (*h.loaded)->findAttribute(h.fresh[i]);
            // The other type's lookup is built again now, as the run made
            // it old: the next round's reads of it wait for nothing.
            throughAnObject<2>("held_other_own");
        }));
        EXPECT_EQ(again, declared) << "read again from the buffer read in the run";
        EXPECT_EQ(againAt, 12 + 4 * i);
        EXPECT_EQ(anew, declared) << "read from a new buffer";
        EXPECT_EQ(anewAt, 12 + 4 * i);
        EXPECT_EQ(onRecord, declared);
    }
}

// A type-init that declares on the record loaded before, lets the reader
// read it, and throws: the reader never sees the name, in the run or after.
struct Stopped {};

void declaresOnTheLoadedRecordLetsTheReaderReadAndThrows(VelkTypePtr& self) {
    Held& h = held;
    self->virtual_super(velktype_VelkStructure);
    (*h.loaded)->variable(velktype_int, "held_stopped", at(12));
    h.cameBack = h.reader->run([] {
        Held& h = held;
        h.duringObject = throughAnObject<3>(h.during[0]);
        h.duringRecord = (*h.loaded)->findAttribute(h.during[0]);
        h.loadedsOwn = throughAnObject<3>("held_first");
    });
    throw Stopped();
}

TEST(ReadsBesideTypeInits, ATypeInitThatStopsAfterDeclaringOnARecordLoadedBeforeLeavesOtherThreadsNothingOfIt) {
    Held& h = held;
    h.loaded = newType("held_loaded_stopped", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "held_first", at(8));
    });
    VelkTypePtr* stopping = newType("held_stopping", declaresOnTheLoadedRecordLetsTheReaderReadAndThrows);
    std::snprintf(h.during[0], sizeof h.during[0], "held_stopped");
    std::snprintf(h.fresh[0], sizeof h.fresh[0], "held_stopped");
    ObjectOf<3>::type = h.loaded;
    VelkType* loaded = h.loaded->record();
    Reader reader;
    h.reader = &reader;
    ASSERT_TRUE(reader.run([] { throughAnObject<3>("held_first"); }));
    h.cameBack = false;
    h.duringObject = h.duringRecord = h.loadedsOwn = nullptr;
    EXPECT_THROW((*stopping)->force_load(), Stopped);
    ASSERT_TRUE(h.cameBack) << "the reader waited for the type-init that waited for it";
    EXPECT_EQ(h.duringObject, nullptr);
    EXPECT_EQ(h.duringRecord, nullptr);
    EXPECT_EQ(h.loadedsOwn, loaded->attribute(0));
    ASSERT_EQ(loaded->attributeCount(), 1u);
    VelkAttribute *again = reinterpret_cast<VelkAttribute*>(1), *anew = again, *first = nullptr;
    ASSERT_TRUE(reader.run([&] {
        again = throughAnObject<3>(h.during[0]);
        anew = throughAnObject<3>(h.fresh[0]);
        first = throughAnObject<3>("held_first");
    }));
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(anew, nullptr);
    EXPECT_EQ(first, loaded->attribute(0));
}

// A declaration made on a record outside type-inits, after the reader read
// it by name, makes what was published of it old before a run begins. A
// type-init that then declares on another record loaded before lets the
// reader read the first one, waiting a moment only (the read waits for the
// run): once the read returns it answers the declaration made outside,
// not what was published before it.
struct Stale {
    VelkTypePtr* changed;
    VelkTypePtr* other;
    Reader* reader;
    VelkAttribute* found;
} stale;

void declaresOnAnotherRecordAndLetsTheReaderTry(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    (*stale.other)->variable(velktype_int, "stale_held", at(12));
    stale.reader->run([] { stale.found = throughAnObject<4>("stale_changed"); }, std::chrono::seconds(1));
}

TEST(ReadsBesideTypeInits, AReadOfARecordChangedBeforeTheRunAnswersTheChangeNotWhatWasPublishedBeforeIt) {
    Stale& s = stale;
    s.changed = newType("stale_changed_before", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "stale_first", at(8));
    });
    s.other = newType("stale_other", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "stale_other_first", at(8));
    });
    VelkTypePtr* declaring = newType("stale_declaring", declaresOnAnotherRecordAndLetsTheReaderTry);
    ObjectOf<4>::type = s.changed;
    ObjectOf<5>::type = s.other;
    s.found = nullptr;
    Reader reader;
    s.reader = &reader;
    ASSERT_TRUE(reader.run([] {
        throughAnObject<4>("stale_first");
        throughAnObject<4>("stale_changed");
        throughAnObject<5>("stale_other_first");
    }));
    (*s.changed)->variable(velktype_int, "stale_changed", at(12));
    (*declaring)->force_load();
    ASSERT_TRUE(reader.run([] {}));  // the read in the run has returned
    VelkType* changed = s.changed->record();
    ASSERT_EQ(changed->attributeCount(), 2u);
    EXPECT_EQ(s.found, changed->attribute(1)) << "the read answered what was published before the change";
}

// A type-init that makes a descriptor (a VelkTypePtr made with `new`, of an
// entity or of an enumeration) or lets one go (deletes its prototype, which
// withdraws its record), then hands over to the reader and waits for its
// reads by name of types it read before the run, through objects and on the
// records: they answer at once, what they answered before. After the run
// every thread reads the new state: the new type's declarations, the
// withdrawn record out of the registry (still readable, as its module is
// loaded).
struct Changed {
    VelkTypePtr* loaded;  // the class ObjectOf<6>
    VelkTypePtr* letGo;   // the class ObjectOf<7>, its prototype deleted in the run
    VelkObject* prototype;
    VelkTypePtr* made;    // made in the run; an entity's is the class ObjectOf<8>
    Reader* reader;
    void (*change)();
    bool cameBack;
    VelkAttribute* loadedsOwn;
    VelkAttribute* loadedOnRecord;
    VelkAttribute* letGosOwn;
} changed;

void makesOrLetsGoADescriptorAndWaitsForTheReader(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    changed.change();
    changed.cameBack = changed.reader->run([] {
        Changed& c = changed;
        c.loadedsOwn = throughAnObject<6>("changed_loaded_own");
        c.loadedOnRecord = (*c.loaded)->findAttribute("changed_loaded_own");
        c.letGosOwn = throughAnObject<7>("changed_let_go_own");
    });
}

// The records of this executable the registry lists.
std::vector<VelkType*> listedRecords() {
    std::vector<VelkType*> records(velk_module_types(&changed, nullptr, 0));
    records.resize(velk_module_types(&changed, records.data(), static_cast<unsigned>(records.size())));
    return records;
}

bool listed(VelkType* record) {
    std::vector<VelkType*> records = listedRecords();
    return std::find(records.begin(), records.end(), record) != records.end();
}

// One of the changes a run makes: a descriptor made (`made` is new) or one
// let go (`letGo`'s record withdrawn).
struct Change {
    const char* what;
    void (*inRun)();
    bool withdraws;
};

void readsWhileATypeInitMakesTheChange(const Change& k) {
    Changed& c = changed;
    c = Changed();
    c.change = k.inRun;
    c.loaded = newType("changed_loaded", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "changed_loaded_own", at(8));
    });
    c.prototype = new ObjectOf<7>;
    c.letGo = new VelkTypePtr("changed_let_go", 32, c.prototype, nullptr, [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "changed_let_go_own", at(12));
    }, nullptr);
    ObjectOf<6>::type = c.loaded;
    ObjectOf<7>::type = c.letGo;
    VelkTypePtr* changing = newType("changed_changing", makesOrLetsGoADescriptorAndWaitsForTheReader);
    VelkType* loaded = c.loaded->record();
    VelkType* letGo = c.letGo->record();
    Reader reader;
    c.reader = &reader;
    ASSERT_TRUE(reader.run([] {
        throughAnObject<6>("changed_loaded_own");
        (*changed.loaded)->findAttribute("changed_loaded_own");
        throughAnObject<7>("changed_let_go_own");
    }));
    ASSERT_TRUE(listed(letGo));
    const unsigned before = velk_type_count();

    (*changing)->force_load();
    ASSERT_TRUE(c.cameBack) << "the reader waited for the type-init that waited for it";
    EXPECT_EQ(c.loadedsOwn, loaded->attribute(0));
    EXPECT_EQ(c.loadedOnRecord, loaded->attribute(0));
    EXPECT_EQ(c.letGosOwn, letGo->attribute(0));

    // After the run, in the reader and in this thread.
    struct After {
        unsigned count;
        bool madeListed, letGoListed;
        VelkAttribute *madeOwn, *madeOnObject, *letGosOwn, *loadedsOwn;
        unsigned madeDeclarations;
    };
    auto readAfter = [&c]() -> After {
        After a = {velk_type_count(), false, false, nullptr, nullptr, nullptr, nullptr, 0};
        if (c.made) {
            a.madeListed = listed(c.made->record());
            (*c.made)->force_load();
            a.madeDeclarations = (*c.made)->declarationCount();
            a.madeOwn = (*c.made)->findAttribute("changed_made_own");
            if (ObjectOf<8>::type == c.made) a.madeOnObject = throughAnObject<8>("changed_made_own");
        }
        a.letGoListed = listed(c.letGo->record());
        a.letGosOwn = throughAnObject<7>("changed_let_go_own");
        a.loadedsOwn = throughAnObject<6>("changed_loaded_own");
        return a;
    };
    After inReader = {}, here = {};
    ASSERT_TRUE(reader.run([&] { inReader = readAfter(); }));
    here = readAfter();
    for (const After* a : {&inReader, &here}) {
        SCOPED_TRACE(a == &here ? "in the type-init's thread" : "in the reader");
        EXPECT_EQ(a->count, k.withdraws ? before - 1 : before + 1);
        EXPECT_EQ(a->letGoListed, !k.withdraws);
        EXPECT_EQ(a->letGosOwn, letGo->attribute(0)) << "a withdrawn record stays readable";
        EXPECT_EQ(a->loadedsOwn, loaded->attribute(0));
        if (k.withdraws) continue;
        ASSERT_NE(c.made, nullptr);
        EXPECT_TRUE(a->madeListed);
        if (c.made->record()->family() == VelkType::Enumeration) {
            EXPECT_EQ(a->madeDeclarations, 3u);
        } else {
            ASSERT_EQ(c.made->record()->attributeCount(), 1u);
            EXPECT_EQ(a->madeOwn, c.made->record()->attribute(0));
            EXPECT_EQ(a->madeOnObject, c.made->record()->attribute(0));
        }
    }
    if (!k.withdraws) delete c.prototype;  // (its record goes too, as in the last case)
}

TEST(ReadsBesideTypeInits, ReadsOfRecordsReadBeforeAnswerAtOnceWhileATypeInitMakesOrLetsGoADescriptor) {
    // A prototype of this executable that stays, so that the one deleted
    // withdraws its own record only, not every record of the executable.
    static VelkTypePtr* keeper = new VelkTypePtr("changed_keeper", 32, new ObjectOf<9>, nullptr, nullptr, nullptr);
    ObjectOf<9>::type = keeper;
    const Change changes[] = {
        {"an entity's descriptor made",
         [] {
             changed.made = newType("changed_made", [](VelkTypePtr& self) {
                 self->virtual_super(velktype_VelkStructure).variable(velktype_int, "changed_made_own", at(8));
             });
             ObjectOf<8>::type = changed.made;
         },
         false},
        {"an enumeration's descriptor made",
         [] {
             changed.made = new VelkTypePtr("changed_enumeration", 4, [](VelkTypePtr& self) {
                 self->superOffset(self, velktype_VelkEnum, 0).super(velktype_VelkEnum).enumerator("changed_a", 0);
             }, nullptr);
         },
         false},
        {"a descriptor let go (its prototype deleted)", [] { delete changed.prototype; }, true},
    };
    for (const Change& k : changes) {
        SCOPED_TRACE(k.what);
        readsWhileATypeInitMakesTheChange(k);
    }
}

}  // namespace

namespace {

// Objects destroyed in one thread, each asking the runtime whether it is a
// prototype, while a type-init in another makes descriptors with
// prototypes of their own, enough to make the runtime's table of them grow
// several times, and then lets them go: each destroyed object is found to
// be none, and the records come and go as the type-init made them.
struct Prototypes {
    std::vector<ObjectOf<10>*> made;
    std::vector<VelkTypePtr*> descriptors;
    std::atomic<unsigned long> destroyed{0};
} prototypes;

const int prototypesMade = 2000;

void makesAndLetsGoPrototypes(VelkTypePtr& self) {
    Prototypes& p = prototypes;
    self->virtual_super(velktype_VelkStructure);
    for (int i = 0; i < prototypesMade; ++i) {
        p.made.push_back(new ObjectOf<10>);
        p.descriptors.push_back(new VelkTypePtr("prototyped", 32, p.made.back(), nullptr, nullptr, nullptr));
    }
    for (int i = 0; i < prototypesMade; i += 2) delete p.made[i];
}

TEST(ReadsBesideTypeInits, ObjectsDestroyedBesideATypeInitThatMakesAndLetsGoPrototypesAreNone) {
    Prototypes& p = prototypes;
    ObjectOf<10>::type = newType("prototyped_class", nullptr);
    VelkTypePtr* making = newType("prototypes_making", makesAndLetsGoPrototypes);
    std::atomic<bool> stop(false);
    std::thread destroyer([&] {
        while (!stop) {
            ObjectOf<10> object;  // asks, as it goes, whether it is a prototype
            ++p.destroyed;
        }
    });
    while (p.destroyed < 10) std::this_thread::yield();
    unsigned before = velk_type_count();
    (*making)->force_load();
    stop = true;
    destroyer.join();
    EXPECT_EQ(velk_type_count(), before + prototypesMade / 2);
    std::vector<VelkType*> records(velk_module_types(&prototypes, nullptr, 0));
    records.resize(velk_module_types(&prototypes, records.data(), static_cast<unsigned>(records.size())));
    for (int i = 0; i < prototypesMade; ++i) {
        bool listed = std::find(records.begin(), records.end(), p.descriptors[i]->record()) != records.end();
        EXPECT_EQ(listed, i % 2 == 1) << "descriptor " << i;
    }
    for (int i = 1; i < prototypesMade; i += 2) delete p.made[i];
}

// The runtime's search of its prototypes, which each object destroyed
// outside a design makes without the type lock, paused at a key it reads
// (velk_prototype_search's step) while descriptors with prototypes are made
// and let go, as a type-init in another thread may do meanwhile. Letting
// one go moves back entries that follow its own; the searched one, moved
// back behind the slot the search has read, is found only by looking again.
// A random program from each seed, against a plain model of which
// prototypes live: each search answers the searched object's record (null
// for an object that is none), each prototype let go is found to be one by
// its own destruction (its event names its record), and the test's module
// lists the records of the live prototypes and of no other.
struct Made {
    ObjectOf<12>* object;
    VelkType* record;
    bool live;
};

struct SearchProgram {
    std::mt19937 engine;
    std::vector<Made> made;
    std::vector<size_t> live;  // indexes into made
    std::vector<std::pair<const void*, VelkType*>> letGo;  // in order: object, record
    // The search paused: the keys it read, where it pauses, what it searches.
    std::vector<const void*> read;
    size_t pauseAt = 0;
    bool paused = false;
    const void* target = nullptr;

    explicit SearchProgram(unsigned seed) : engine(seed) {}
    size_t below(size_t n) { return engine() % n; }
    void make() {
        ObjectOf<12>* object = new ObjectOf<12>;
        VelkTypePtr* d = new VelkTypePtr("searched", 32, object, nullptr, nullptr, nullptr);
        live.push_back(made.size());
        made.push_back(Made{object, d->record(), true});
    }
    // Lets go the live prototype at `at` in `live`.
    void letGoAt(size_t at) {
        Made& m = made[live[at]];
        letGo.push_back(std::make_pair(static_cast<const void*>(m.object), m.record));
        m.live = false;
        live[at] = live.back();
        live.pop_back();
        delete m.object;
    }
    // Lets go a live prototype other than the target: one of the keys read
    // so far, where one is, else any.
    void letGoOne() {
        std::vector<size_t> behind;
        for (size_t i = 0; i < live.size(); ++i)
            if (made[live[i]].object != target &&
                std::find(read.begin(), read.end(), made[live[i]].object) != read.end())
                behind.push_back(i);
        if (!behind.empty()) {
            letGoAt(behind[below(behind.size())]);
            return;
        }
        size_t at = below(live.size());
        if (made[live[at]].object != target) letGoAt(at);
    }
    static void step(void* context, const void* key) {
        SearchProgram& p = *static_cast<SearchProgram*>(context);
        p.read.push_back(key);
        if (p.paused || p.read.size() != p.pauseAt + 1) return;
        p.paused = true;  // as another thread would, meanwhile
        for (size_t n = 1 + p.below(3); n--;) p.letGoOne();
        for (size_t n = p.below(4); n--;) p.make();
    }
    static void record(void* context, const void* key) { static_cast<SearchProgram*>(context)->read.push_back(key); }
};

TEST(ReadsBesideTypeInits, SearchesOfPrototypesFindThoseMovedBehindThemByALetGoMeanwhile) {
    ObjectOf<12>::type = newType("searched_class", nullptr);
    ObjectOf<12> none;  // no prototype
    ObjectOf<12>* anchor = new ObjectOf<12>;  // the module keeps a prototype throughout
    new VelkTypePtr("searched_anchor", 32, anchor, nullptr, nullptr, nullptr);
    velk_trace_clear();
    velk_trace_start();
    const unsigned seeds[] = {1, 2, 3, 4};
    for (unsigned seed : seeds) {
        SearchProgram p(seed);
        for (int i = 0; i < 1400; ++i) p.make();
        for (int op = 0; op < 400; ++op) {
            size_t what = p.below(10);
            if (what == 0) {
                for (size_t n = 1 + p.below(5); n--;) p.make();
                continue;
            }
            if (what == 1) {
                for (size_t n = 1 + p.below(5); n--;) p.letGoAt(p.below(p.live.size()));
                continue;
            }
            const Made* m = what == 2 ? nullptr : &p.made[p.live[p.below(p.live.size())]];
            const VelkObject* target = m ? static_cast<const VelkObject*>(m->object) : &none;
            VelkType* expected = m ? m->record : nullptr;
            p.read.clear();
            ASSERT_EQ(velk_prototype_search(target, SearchProgram::record, &p), expected) << "seed " << seed << ", step " << op;
            // Paused after the key before the searched one's where it has
            // one before, else anywhere along.
            size_t keys = p.read.size();
            p.pauseAt = m && keys >= 2 && p.below(2) ? keys - 2 : p.below(keys);
            p.target = target;
            p.paused = false;
            p.read.clear();
            VelkType* found = velk_prototype_search(target, SearchProgram::step, &p);
            p.target = nullptr;
            ASSERT_EQ(found, expected) << "seed " << seed << ", step " << op << ", paused after key " << p.pauseAt
                                       << " of " << keys;
        }
        // Each prototype let go found itself one as it went.
        std::vector<std::pair<const void*, VelkType*>> destroyed;
        for (unsigned i = 0; i < velk_trace_count(); ++i) {
            const VelkEvent& e = velk_trace_event(i);
            if (e.kind == VelkEvent::ObjectDestroyed) destroyed.push_back(std::make_pair(e.object, e.type));
        }
        EXPECT_TRUE(destroyed == p.letGo) << "seed " << seed;
        velk_trace_clear();
        std::vector<VelkType*> records(velk_module_types(&ObjectOf<12>::type, nullptr, 0));
        records.resize(velk_module_types(&ObjectOf<12>::type, records.data(), static_cast<unsigned>(records.size())));
        for (size_t i = 0; i < p.made.size(); ++i) {
            bool listed = std::find(records.begin(), records.end(), p.made[i].record) != records.end();
            EXPECT_EQ(listed, p.made[i].live) << "seed " << seed << ", prototype " << i;
        }
        while (!p.live.empty()) p.letGoAt(p.live.size() - 1);
        velk_trace_clear();
    }
    velk_trace_stop();
}

// Readers that read a loaded type by name all along (`read`, the class
// ObjectOf<11>), through objects and on the record, while rounds of one type
// each run: its type-init declares on a record loaded before the rounds
// (`declaredOn`), nothing on its own, and waits for every reader to make a
// few reads more. The declaration raises the generation, and a reader whose
// read sees the raise must find the generation held as well, or it waits
// for the type lock, for the type-init that waits for it. Only a read in
// the few instructions after the raise can tell, hence many rounds and
// several readers. Between the runs the readers build the type's lookups
// again themselves, so that what is published of it answers the next run's
// hold.
//
// A reader that waits is found by a patience of many seconds. Where the
// held generation was stored after the raise, a reader waited in each of
// 10 runs (the plain debug build, 4 readers, the machine shared), first
// between rounds 10 and 2,943: the rounds are several times that many
// (under the thread sanitizer, with a quarter of them, it waited in 4 of 6
// runs). A round takes some 30 microseconds there, and makes a descriptor
// that is never destroyed (as a library's) and a declaration: about 360
// bytes.
#if defined(VELK_TEST_TSAN)
const int hammerRounds = 4000;
#elif defined(VELK_TEST_ASAN)
const int hammerRounds = 6000;
#else
const int hammerRounds = 16000;
#endif
const int hammerReaders = 4;
const int hammerReadsInTheRun = 8;
struct Hammered {
    VelkTypePtr* read;
    VelkTypePtr* declaredOn;
    std::vector<VelkTypePtr*> declaring;  // one a round
    bool cameBack;
    std::atomic<bool> over;
    struct alignas(64) Count {
        std::atomic<long> reads;
    } counts[hammerReaders];
} hammered;

// Whether every reader has made `reads` more reads within a patience of
// many seconds, the last of them begun after the call.
bool everyReaderReadsOn(long reads) {
    Hammered& h = hammered;
    long wanted[hammerReaders];
    for (int t = 0; t < hammerReaders; ++t) wanted[t] = h.counts[t].reads.load(std::memory_order_acquire) + reads;
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int t = 0; t < hammerReaders;) {
        if (h.counts[t].reads.load(std::memory_order_acquire) >= wanted[t])
            ++t;
        else if (std::chrono::steady_clock::now() > patience)
            return false;
        else
            std::this_thread::yield();
    }
    return true;
}

void declaresOnALoadedRecordAndWaitsForTheReaders(VelkTypePtr&) {
    Hammered& h = hammered;
    (*h.declaredOn)->variable(velktype_int, "hammered_late", at(12));
    h.cameBack = everyReaderReadsOn(hammerReadsInTheRun);
}

TEST(ReadsBesideTypeInits, ReadersOfALoadedTypeNeverWaitForTypeInitsThatDeclareOnOtherLoadedRecords) {
    Hammered& h = hammered;
    h.read = newType("hammered_read", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, "hammered_own", at(8));
    });
    h.declaredOn = newType("hammered_declared_on", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure);
    });
    h.declaring.clear();
    for (int i = 0; i < hammerRounds; ++i)
        h.declaring.push_back(newType("hammered_declaring", declaresOnALoadedRecordAndWaitsForTheReaders));
    ObjectOf<11>::type = h.read;
    VelkType* read = h.read->record();
    (*h.declaredOn)->force_load();
    VelkAttribute* own = read->findAttribute("hammered_own");
    ASSERT_NE(own, nullptr);
    h.over = false;
    long wrong[hammerReaders] = {};
    std::vector<std::thread> readers;
    for (int t = 0; t < hammerReaders; ++t) {
        h.counts[t].reads = 0;
        readers.emplace_back([&h, read, own, &wrong, t] {
            ObjectOf<11> object;
            while (!h.over.load(std::memory_order_relaxed)) {
                wrong[t] += object.getAttribute("hammered_own") != own;
                wrong[t] += read->findAttribute("hammered_own") != own;
                h.counts[t].reads.fetch_add(1, std::memory_order_release);
            }
        });
    }
    // Before each run every reader has made a read begun after the run
    // before ended: the first of them built the type's lookups again, and
    // none is on its way to that build (it would wait for the next run,
    // which takes the type lock first).
    bool readOn = everyReaderReadsOn(2);
    int round = 0;
    for (; readOn && round < hammerRounds; ++round) {
        h.cameBack = false;
        (*h.declaring[round])->force_load();
        if (!h.cameBack) break;
        readOn = everyReaderReadsOn(2);
    }
    h.over = true;
    for (std::thread& t : readers) t.join();
    ASSERT_TRUE(readOn) << "a reader did not read on before round " << round;
    EXPECT_EQ(round, hammerRounds) << "a reader waited for the type-init of round " << round
                                   << ", which waited for it";
    for (int t = 0; t < hammerReaders; ++t) EXPECT_EQ(wrong[t], 0) << "reader " << t;
}

}  // namespace
