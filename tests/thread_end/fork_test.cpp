// A program whose threads use the runtime (strings of objects outside
// designs, designs, reads by name, the registry) forks again and again from
// another thread; each child uses the runtime in every way (strings, reads
// by name, a trace, a thread of its own) and must end within its time,
// whatever the other threads held at the fork.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../sanitizers.h"
#include "stp_circle.h"
#include "stp_person.h"
#include "velk/hooks.h"

namespace {

// Long enough that a write takes a block of the pool of its own, under its lock.
const std::string longText(5000, 'x');

// What a child does; its exit status names the first thing that failed.
int useTheRuntime() {
    stp_person p;
    p.id("short");
    if (std::strcmp(p.id(), "short") != 0) return 10;
    p.id(longText.c_str());
    if (p.id() != longText) return 11;
    VelkDesign design;
    stp_circle* c = new (&design) stp_circle("c", 0, 2.5);
    VelkObject* o = c;
    if (*static_cast<double*>(o->slotAddress(o->getAttribute("radius"), 0).ptr) != 2.5) return 12;
    velk_trace_start();
    p.id("traced");
    velk_trace_stop();
    if (velk_trace_count() == 0) return 13;
    velk_trace_clear();
    if (velk_type_count() == 0) return 14;
    return 0;
}

// Types whose type-inits fork, or run while another thread forks, and one
// that a child loads.
void childLoadsInit(VelkTypePtr& self) { self->virtual_super(velktype_VelkStructure); }
VelkTypePtr velktype_fork_loaded_in_child("fork_loaded_in_child", 16, nullptr, nullptr, childLoadsInit, nullptr);

// A child's use of types: the type lock, which a type-init holds.
int childUsesTypes() {
    velktype_fork_loaded_in_child->force_load();
    return velk_type_count() != 0 && velktype_fork_loaded_in_child->findAttribute("none") == 0 ? 0 : 1;
}

pid_t forkedInInit = -1;
void forkingInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure);
    forkedInInit = fork();
    if (forkedInInit == 0) _exit(childUsesTypes());  // in the type-init still
}
VelkTypePtr velktype_fork_in_init("fork_in_init", 16, nullptr, nullptr, forkingInit, nullptr);

std::atomic<bool> slowInitRuns(false);
void slowInit(VelkTypePtr& self) {
    slowInitRuns = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    self->virtual_super(velktype_VelkStructure);
}
VelkTypePtr velktype_fork_slow_init("fork_slow_init", 16, nullptr, nullptr, slowInit, nullptr);

int child() {
    // The other threads do not exist here: only the state of this one, the
    // forking thread, lives.
    if (velk_thread_states() != 1) return 20;
    if (int fault = useTheRuntime()) return fault;
#if !defined(VELK_TEST_TSAN)
    // (The thread sanitizer does not let the child of a process with
    // threads start one.)
    int inThread = -1;
    std::thread t([&] { inThread = useTheRuntime(); });
    t.join();
    if (inThread != 0) return 30 + inThread;
    if (velk_thread_states() != 1) return 21;
#endif
    return 0;
}

// The child's exit status, or -1 once it has run out of time (it is killed).
int waitFor(pid_t pid) {
    const timespec pause = {0, 1000000};
    for (int ms = 0; ms < 5000; ++ms) {
        int status;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        nanosleep(&pause, 0);
    }
    kill(pid, SIGKILL);
    waitpid(pid, 0, 0);
    return -1;
}

TEST(Fork, ChildUsesTheRuntimeWhateverOtherThreadsHeld) {
    std::atomic<bool> stop(false);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&stop, w] {
            // The runtime's locks are taken again and again (the counts take
            // them too, without the memory that writes keep for the process).
            stp_person p;
            for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                velk_pool_bytes();    // the pool's lock
                velk_mapped_bytes();  // the lock of design memory
                velk_type_count();    // the type lock
#if !defined(VELK_TEST_ASAN)
                // (The address sanitizer's allocator keeps no lock across a
                // fork: a child of a fork made while another thread allocates
                // may hang in it. Under it, these threads do not allocate.)
                if (i % 64 == 0) {
                    p.id("short");
                    if (w % 2) {
                        VelkDesign design;
                        VelkObject* c = new (&design) stp_circle("c", 0, 1.0);
                        c->getAttribute("radius");
                    }
                }
                if (i % 4096 == 0) p.id(longText.c_str());
#endif
            }
        });
    int forks = 0, faults = 0;
    std::string seen;
    for (; forks < 200; ++forks) {
        int status = -2;
        std::thread forker([&status] {
            if (useTheRuntime() != 0) return;  // it has its state, like the workers
            pid_t pid = fork();
            if (pid == 0) _exit(child());
            status = pid < 0 ? -3 : waitFor(pid);
        });
        forker.join();
        if (status != 0) {
            ++faults;
            seen += " " + std::to_string(status);
            if (status == -1 || faults > 5) break;  // a hang costs its whole time
        }
    }
    stop = true;
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(faults, 0) << "children's statuses (-1: hung):" << seen;
}

TEST(Fork, ChildOfATypeInitUsesTypes) {
    velktype_fork_in_init->force_load();
    ASSERT_GT(forkedInInit, 0);
    EXPECT_EQ(waitFor(forkedInInit), 0) << "-1: hung";
}

TEST(Fork, ChildOfAForkWhileAnotherThreadRunsATypeInitUsesTypes) {
    std::atomic<bool> forked(false);
    std::thread loading([&forked] {
        velktype_fork_slow_init->force_load();
        // Not ended at the fork: the thread sanitizer takes an ended thread
        // that the child cannot join for one it left behind.
        while (!forked) std::this_thread::yield();
    });
    while (!slowInitRuns) std::this_thread::yield();
    pid_t pid = fork();
    if (pid == 0) _exit(childUsesTypes());
    forked = true;
    loading.join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitFor(pid), 0) << "-1: hung";
}

}  // namespace
