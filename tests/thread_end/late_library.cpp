// The library's thread-locals. Their objects hold nothing: under mingw a
// thread-local's storage may be gone by the time its destructor runs.
#include "late_library.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "stp_person.h"

namespace {

std::atomic<int> runs(0), wrong(0);

bool reads(const char* value, const char* expected) { return value && std::strcmp(value, expected) == 0; }

struct TwoStrings {
    void arm() {}
    ~TwoStrings() {
        int run = runs++;
        char id[32], first[32];
        std::snprintf(id, sizeof id, "late-id-%d", run);
        std::snprintf(first, sizeof first, "late-first-%d", run);
        stp_person p;
        p.id(id);
        p.first_name(first);
        if (!reads(p.id(), id) || !reads(p.first_name(), first)) ++wrong;
    }
};

struct FirstUse {
    void arm() {}
    ~FirstUse() {
        int run = runs++;
        char id[late_first_use_bytes];
        std::snprintf(id, sizeof id, "written as the thread first used the runtime, run %05d", run % 100000);
        stp_person p;
        p.id(id);
        VelkObject* o = &p;
        VelkAttribute* a = o->getAttribute("id");
        VelkDataPtr d = a ? o->slotAddress(a, 0) : VelkDataPtr();
        if (!d.ptr || !reads(*static_cast<char**>(d.ptr), id)) ++wrong;
    }
};

}  // namespace

// Each made in a thread only where it is armed.
void late_write_two_strings() {
    static thread_local TwoStrings twoStrings;
    twoStrings.arm();
}
void late_first_use() {
    static thread_local FirstUse firstUse;
    firstUse.arm();
}
int late_runs() { return runs; }
int late_wrong() { return wrong; }
void late_reset() {
    runs = 0;
    wrong = 0;
}
