// A record's lists read by index (attributeCount(), attribute(i),
// declarationCount(), declaration(i)) in one thread while a type-init in
// another declares on the record: the reads answer what the record held
// before the run, or everything the run left on it once it has run; never
// part of the run, nor what a run that stops withdraws. The thread that runs
// the type-init reads everything declared so far.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "velk/velk.h"

#include "hand_made_types.h"

namespace {

// What a read of a record's lists answers: both lengths, and the last
// element of each (their names). Each list answers on its own: a read of
// both may straddle the moment a run shows what it did.
struct Lists {
    unsigned attributes;
    unsigned declarations;
    const char* lastAttribute;
    const char* lastDeclaration;
    int lastKind;

    bool sameAttributes(const Lists& o) const {
        return attributes == o.attributes && lastAttribute == o.lastAttribute;
    }
    bool sameDeclarations(const Lists& o) const {
        return declarations == o.declarations && lastDeclaration == o.lastDeclaration && lastKind == o.lastKind;
    }
    bool operator==(const Lists& o) const { return sameAttributes(o) && sameDeclarations(o); }
};

Lists listsOf(VelkType* t) {
    Lists l = {t->attributeCount(), t->declarationCount(), nullptr, nullptr, -1};
    if (l.attributes) {
        l.lastAttribute = t->attribute(l.attributes - 1)->name();
        (void)t->attribute(0)->name();
    }
    if (l.declarations) {
        const VelkType::Declaration& d = t->declaration(l.declarations - 1);
        l.lastDeclaration = d.name;
        l.lastKind = d.kind;
    }
    return l;
}

std::string describe(const Lists& l) {
    char b[160];
    std::snprintf(b, sizeof b, "%u attributes (last %s), %u declarations (last kind %d)", l.attributes,
                  l.lastAttribute ? l.lastAttribute : "-", l.declarations, l.lastKind);
    return b;
}

// A thread that reads one record's lists over and over, keeping each answer
// that differs from the one before, until it is stopped.
class ListReader {
public:
    explicit ListReader(VelkType* record) : record_(record), thread_([this] { serve(); }) {}
    ~ListReader() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Waits until it has read `count` more times (true), or for a minute.
    bool readsMore(unsigned count) {
        unsigned long long until = reads_ + count;
        auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reads_ < until)
            if (std::chrono::steady_clock::now() > patience)
                return false;
            else
                std::this_thread::yield();
        return true;
    }
    // Its answers, once stopped.
    const std::vector<Lists>& answers() const { return answers_; }

private:
    void serve() {
        while (!stop_) {
            Lists l = listsOf(record_);
            if (answers_.empty() || !(answers_.back() == l)) answers_.push_back(l);
            ++reads_;
        }
    }
    VelkType* record_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> reads_{0};
    std::vector<Lists> answers_;  // the reader's until it stops
    std::thread thread_;
};

// Names that stay where they are as long as the process, one per attribute
// declared.
const char* nameOf(int i) {
    static std::deque<std::string>* names = new std::deque<std::string>;
    while (static_cast<int>(names->size()) <= i) names->push_back("listed_" + std::to_string(names->size()));
    return (*names)[i].c_str();
}

// What the case's type-init does: declares `count` attributes on the record
// the reader reads (its own, or one loaded before), handing over to the
// reader every `every` declarations; a nested type-init may declare them
// instead, and the run may stop when they are made.
struct Case {
    const char* name;
    bool onItsOwnRecord;
    int count;
    bool nested;  // an inner type-init declares, and finishes
    bool stops;   // the outermost run throws at the end
};

struct Stop {};

struct Running {
    const Case* c;
    VelkTypePtr* read;    // the record the reader reads
    VelkTypePtr* inner;   // the nested type-init's type
    ListReader* reader;
    bool handedOver;      // every handover came back
    bool ownReadsWrong;   // the running thread did not read its declarations as they stand
} running;

void declareOnTheReadRecord(int first) {
    Running& r = running;
    VelkType* t = r.read->record();
    const int every = r.c->count / 10;
    for (int i = 0; i < r.c->count; ++i) {
        int n = first + i;
        t->variable(velktype_int, nameOf(n), at(8 + 4 * n));
        if (t->attributeCount() != static_cast<unsigned>(n + 1) || t->attribute(n)->name() != nameOf(n))
            r.ownReadsWrong = true;
        if ((i + 1) % every == 0 && !r.reader->readsMore(20)) r.handedOver = false;
    }
}

void readRecordsTypeInit(VelkTypePtr& self) {
    Running& r = running;
    self->virtual_super(velktype_VelkStructure);
    if (r.c->onItsOwnRecord) declareOnTheReadRecord(0);
}

void innerTypeInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    declareOnTheReadRecord(1);
}

void outerTypeInit(VelkTypePtr& self) {
    Running& r = running;
    self->virtual_super(velktype_VelkStructure);
    if (r.c->nested)
        (*r.inner)->force_load();
    else if (!r.c->onItsOwnRecord)
        declareOnTheReadRecord(1);
    if (r.c->stops) throw Stop();
}

TEST(ListsBesideTypeInits, ReadByIndexAnswerTheRecordAsBeforeTheRunOrAsTheRunLeftIt) {
    const Case cases[] = {
        {"its own record, declared", true, 20000, false, false},
        {"a record loaded before, declared on", false, 2000, false, false},
        {"a record loaded before, declared on by a nested type-init", false, 2000, true, false},
        {"a record loaded before, declared on, the run stops", false, 2000, false, true},
        {"a record loaded before, declared on by a nested type-init, the outer run stops", false, 2000, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running& r = running;
        r.c = &c;
        r.handedOver = true;
        r.ownReadsWrong = false;
        r.read = newType("listed_read", readRecordsTypeInit);
        r.inner = newType("listed_inner", innerTypeInit);
        VelkTypePtr* outer = newType("listed_outer", outerTypeInit);
        VelkType* read = r.read->record();
        if (!c.onItsOwnRecord) {
            read->force_load();
            read->variable(velktype_int, nameOf(0), at(8));
        }
        Lists before = listsOf(read);
        ListReader reader(read);
        r.reader = &reader;
        ASSERT_TRUE(reader.readsMore(10));
        if (c.onItsOwnRecord) {
            read->force_load();
        } else if (c.stops) {
            EXPECT_THROW((*outer)->force_load(), Stop);
        } else {
            (*outer)->force_load();
        }
        ASSERT_TRUE(reader.readsMore(10));
        reader.stop();
        EXPECT_TRUE(r.handedOver) << "the reader waited for the type-init";
        EXPECT_FALSE(r.ownReadsWrong) << "the running thread did not read what it declared";
        Lists after = listsOf(read);
        unsigned declared = c.count + (c.onItsOwnRecord ? 1 : 0);
        EXPECT_EQ(after.attributes, c.stops && !c.nested ? before.attributes : before.attributes + c.count);
        if (c.stops && !c.nested) EXPECT_TRUE(after == before);
        if (c.onItsOwnRecord) EXPECT_EQ(after.declarations, declared);
        size_t wrong = 0;
        for (const Lists& l : reader.answers())
            if (((!l.sameAttributes(before) && !l.sameAttributes(after)) ||
                 (!l.sameDeclarations(before) && !l.sameDeclarations(after))) &&
                wrong++ < 5)
                ADD_FAILURE() << "read " << describe(l) << "; before the run: " << describe(before)
                              << "; after it: " << describe(after);
        EXPECT_EQ(wrong, 0u);
        EXPECT_TRUE(reader.answers().back() == after) << describe(reader.answers().back());
    }
}

}  // namespace

namespace {

// A list that grows after it was shown keeps the blocks it left, for readers
// in other threads, until its record goes: then they go with it (the leak
// checker of the address-sanitizer build sees any left), and what the list
// answered stays whole meanwhile.
TEST(ListsBesideTypeInits, BlocksAListLeftGoWithItsRecord) {
    VelkTypePtr* type = newType("listed_kept", [](VelkTypePtr& self) {
        self->virtual_super(velktype_VelkStructure).variable(velktype_int, nameOf(0), at(8));
    });
    for (int round = 0; round < 3; ++round) {
        VelkScratchTypePtr scratch(*type);
        scratch->force_load();
        ASSERT_EQ(scratch->attributeCount(), 1u);
        const VelkType::Declaration* first = &scratch->declaration(0);
        for (int i = 1; i < 1000; ++i) scratch->variable(velktype_int, nameOf(i), at(8 + 4 * i));
        ASSERT_EQ(scratch->attributeCount(), 1000u);
        EXPECT_EQ(first->kind, VelkType::Declaration::VirtualSuper) << "the first block went while shown";
        for (unsigned i = 0; i < 1000; ++i) EXPECT_EQ(scratch->attribute(i)->name(), nameOf(static_cast<int>(i)));
    }
}

}  // namespace
