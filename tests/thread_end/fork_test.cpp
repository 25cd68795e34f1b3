// A program whose threads use the runtime (strings of objects outside
// designs, designs, reads by name, the registry) forks again and again from
// another thread; each child uses the runtime in every way (strings, reads
// by name, a trace, a thread of its own) and must end within its time,
// whatever the other threads held at the fork.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
    std::atomic<int> started(0);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&stop, &started, w] {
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
                if (i == 0) started.fetch_add(1);
            }
        });
    // The forks begin once every worker has made what it keeps (its state,
    // its object), which allocates: under the address sanitizer they
    // allocate nothing after that.
    while (started.load() < 4) std::this_thread::yield();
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

// A type-init that writes long strings on an object outside designs: it
// takes the pool's lock while it holds the type lock. It declares a field
// that children read by name.
std::atomic<bool> writingInitRuns(false);
std::atomic<int> wrongWrites(0);
void writingInit(VelkTypePtr& self) {
    self->virtual_super(velktype_VelkStructure).variable(velktype_VelkSTR, "text", reinterpret_cast<void*>(16));
    writingInitRuns = true;
    VelkObject owner;
    for (int i = 0; i < 3; ++i) {
        char* slot = 0;
        update_prim(&owner, &slot, longText.c_str());
        if (!slot || slot != longText) ++wrongWrites;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
VelkTypePtr* newWritingType() {
    return new VelkTypePtr("fork_writing_init", 24, nullptr, nullptr, writingInit, nullptr);
}

// A child of a fork made while that type-init ran: the fork waited for it,
// so its type is loaded and whole. The child reads it by name, uses the
// runtime (strings, reads by name, a trace, the registry) and runs such a
// type-init of its own.
int childAfterAWritingInit(VelkTypePtr* written) {
    if (velk_thread_states() != 1) return 40;
    VelkType* t = written->record();
    if (!t->isLoaded()) return 41;
    VelkAttribute* text = t->findAttribute("text");
    if (!text || text->owner() != t) return 42;
    if (int fault = useTheRuntime()) return fault;
    VelkType* own = newWritingType()->record();
    if (!own->findAttribute("text") || !own->isLoaded()) return 43;
    return wrongWrites ? 44 : 0;
}

// Forks again and again, each time while another thread runs a writing
// type-init of a type no one used before; writes a byte to `progress` as
// each child has ended. Answers the first fault: a child's status, 99 for
// a child that hung.
int forkWhileTypeInitsWrite(int forks, int progress) {
    if (useTheRuntime() != 0) return 90;  // the forking thread has its state
    std::atomic<int> wanted(0);  // the type-inits asked for; -1 once no more are
    std::atomic<VelkTypePtr*> latest(nullptr);
    std::thread loading([&] {
        for (int done = 0;;) {
            int w;
            while ((w = wanted.load()) == done) std::this_thread::yield();
            if (w < 0) return;
            done = w;
            VelkTypePtr* type = newWritingType();
            latest = type;
            (*type)->force_load();
        }
    });
    int fault = 0;
    for (int i = 1; i <= forks && !fault; ++i) {
        writingInitRuns = false;
        wanted = i;
        while (!writingInitRuns) std::this_thread::yield();
        pid_t pid = fork();
        if (pid == 0) _exit(childAfterAWritingInit(latest.load()));
        int status = pid < 0 ? 98 : waitFor(pid);
        fault = status == -1 ? 99 : status;
        if (write(progress, "x", 1) != 1) fault = 97;
    }
    wanted = -1;
    loading.join();
    return fault ? fault : wrongWrites ? 50 : 0;
}

// The forks are made in a process of their own, so that one that hangs in
// the forking process (the runtime's locks taken in another order than a
// type-init takes them) fails the test in time rather than stopping it.
// That process is this program run again for this test alone, started
// afresh rather than forked: the runtime's locks start afresh in the child
// of a fork, where the thread sanitizer still takes them for held by the
// forking thread and reports another thread of the child that takes one.
// It finds the descriptor it tells its progress on in this variable.
const char* const progressVariable = "FORK_TEST_PROGRESS";

TEST(Fork, ChildOfAForkWhileATypeInitWritesLongStringsUsesTheRuntime) {
    const int forks = 200;
    if (const char* fd = std::getenv(progressVariable)) _exit(forkWhileTypeInitsWrite(forks, std::atoi(fd)));
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string program = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string variable = std::string(progressVariable) + "=" + std::to_string(progress[1]);
    char* arguments[] = {&program[0], &filter[0], nullptr};
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    environment.push_back(&variable[0]);
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, progress[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);  // its test's report
    pid_t forking = -1;
    int spawned = posix_spawn(&forking, program.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(progress[1]);
    ASSERT_EQ(spawned, 0);
    // Each fork has its time, longer than a child's.
    int ended = 0;
    bool hung = false;
    for (;;) {
        pollfd ready = {progress[0], POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) {
            hung = true;
            break;
        }
        char byte;
        if (read(progress[0], &byte, 1) != 1) break;  // the forking process has ended
        ++ended;
    }
    close(progress[0]);
    if (hung) kill(forking, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(forking, &status, 0), forking);
    ASSERT_FALSE(hung) << "the forking process hung after " << ended << " forks";
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the first fault (99: a child hung), after " << ended << " forks";
    EXPECT_EQ(ended, forks);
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
