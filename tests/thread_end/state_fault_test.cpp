// Threads whose state the runtime cannot make: the allocation of the state
// fails, or the thread-specific key refuses it. Such a thread runs on the
// shared paths (reads by name and strings answer right, a trace records
// nothing), and the count of live states stays where it was, while the
// threads live and once they have ended.
//
// The refusals come from this program's own definitions of the nothrow
// operator new (plain and aligned: the state is over-aligned) and of
// pthread_setspecific. The runtime reaches both through its PLT, so the
// definitions of the executable come first. Each refuses only in a thread
// that armed it, and forwards otherwise: operator new as its default does,
// to the plain operator new (the sanitizer's, in their builds),
// pthread_setspecific to the C library's. The sanitizers set keys of their
// own as a thread starts and ends, so a thread arms only around its use of
// the runtime.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../ap201/read_by_name.h"
#include "stp_person.h"
#include "velk/hooks.h"

namespace {

enum Refusal { NoRefusal, RefuseAllocation, RefuseKey };

// What this thread refuses, and how many calls it refused; each thread
// sets and reads its own.
thread_local Refusal refusing = NoRefusal;
thread_local unsigned refusals = 0;

typedef int (*SetSpecific)(pthread_key_t, const void*);

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (refusing == RefuseAllocation) {
        ++refusals;
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    if (refusing == RefuseAllocation) {
        ++refusals;
        return nullptr;
    }
    try {
        return ::operator new(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {
// The C library's pthread_setspecific, found on the first call (atomic).
SetSpecific setSpecific = nullptr;
}  // namespace

// The thread sanitizer sets a key of its own as a thread starts, before it
// can observe the thread: nothing here is instrumented.
extern "C" __attribute__((no_sanitize_thread)) int pthread_setspecific(pthread_key_t key,
                                                                       const void* value) __THROW {
    if (refusing == RefuseKey && value) {
        ++refusals;
        return ENOMEM;
    }
    SetSpecific next = __atomic_load_n(&setSpecific, __ATOMIC_ACQUIRE);
    if (!next) {
        next = reinterpret_cast<SetSpecific>(dlsym(RTLD_NEXT, "pthread_setspecific"));
        __atomic_store_n(&setSpecific, next, __ATOMIC_RELEASE);
    }
    return next(key, value);
}

namespace {

// What one thread found.
struct Outcome {
    unsigned refused = 0;  // calls refused
    unsigned traced = 0;   // events its trace recorded
    int wrong = 0;         // wrong answers
};

// Strings written on an object outside designs, read back directly and by
// name, while the thread traces.
void useTheRuntime(int thread, Refusal refusal, Outcome& out) {
    refusing = refusal;
    refusals = 0;
    velk_trace_start();
    {
        const std::string id = "thread-" + std::to_string(thread);
        const std::string name = "a first name of thread " + std::to_string(thread);
        stp_person p;
        p.id(id.c_str());
        p.first_name(name.c_str());
        if (!p.id() || id != p.id()) ++out.wrong;
        const char* byName = readString(&p, "first_name");
        if (!byName || name != byName) ++out.wrong;
        byName = readString(&p, "id");
        if (!byName || id != byName) ++out.wrong;
        if (p.getAttribute("no_such_attribute")) ++out.wrong;
    }
    out.traced = velk_trace_count();
    velk_trace_stop();
    velk_trace_clear();
    out.refused = refusals;
    refusing = NoRefusal;
}

// Holds threads once they are done until the test has looked.
class Gate {
public:
    void arrive() {
        std::unique_lock<std::mutex> lock(m_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void waitFor(int count) {
        std::unique_lock<std::mutex> lock(m_);
        changed_.wait(lock, [this, count] { return arrived_ == count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

struct Case {
    const char* name;
    Refusal refusal;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ThreadsWithoutAState : public testing::TestWithParam<Case> {};

// Threads at once, each refused its state: each answers right on the
// shared paths and traces nothing, and no state is counted for it, while
// it lives or after. (Threads that refuse nothing are the measure's check:
// each has a state while it lives.)
TEST_P(ThreadsWithoutAState, AnswerOnTheSharedPathsAndLeaveTheCountAsItWas) {
    const Case c = GetParam();
    const int threads = 50;
    {
        stp_person warm;  // the type initialised, and this thread's state made, before the threads
        warm.id("main");
        ASSERT_NE(readString(&warm, "id"), nullptr);
    }
    const size_t states = velk_thread_states();
    std::vector<Outcome> outcomes(threads);
    Gate gate;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            useTheRuntime(t, c.refusal, outcomes[t]);
            gate.arrive();
        });
    gate.waitFor(threads);
    const size_t whileTheyLive = velk_thread_states();
    gate.open();
    for (std::thread& t : running) t.join();

    const bool refused = c.refusal != NoRefusal;
    EXPECT_EQ(whileTheyLive, refused ? states : states + threads) << "states while the threads live";
    EXPECT_EQ(velk_thread_states(), states) << "states once the threads have ended";
    int wrong = 0, unrefused = 0, traced = 0, untraced = 0;
    for (const Outcome& o : outcomes) {
        wrong += o.wrong;
        unrefused += o.refused == 0;
        traced += o.traced > 0;
        untraced += o.traced == 0;
    }
    EXPECT_EQ(wrong, 0) << "wrong answers";
    if (refused) {
        EXPECT_EQ(unrefused, 0) << "threads whose refusal never reached the runtime";
        EXPECT_EQ(traced, 0) << "threads without a state that recorded events";
    } else {
        EXPECT_EQ(untraced, 0) << "threads with a state that recorded nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadEnd, ThreadsWithoutAState,
                         testing::Values(Case{"state_made", NoRefusal},
                                         Case{"allocation_refused", RefuseAllocation},
                                         Case{"key_refused", RefuseKey}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
