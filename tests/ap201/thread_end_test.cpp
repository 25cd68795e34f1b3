// The end of a thread beside the program's own end-of-thread code: key
// destructors that run before the runtime's end of the thread and after it,
// in every round the C library gives them, use the runtime and get what any
// thread gets; the strings they write stay whole; an ended thread keeps
// nothing, however many end. And the strings of objects outside designs,
// of every size, written by many threads, each stay whole in memory of
// their own.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sanitizers.h"
#include "read_by_name.h"
#include "stp_person.h"
#include "velk/hooks.h"

namespace {

// Strings the runtime handed out, with what they must still read: checked
// once every writer has ended, after later threads have cut their own.
class Written {
public:
    void add(const char* stored, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_);
        all_.push_back(Entry{stored, text});
    }
    // Strings that no longer read what was written.
    size_t damaged() const {
        size_t n = 0;
        for (const Entry& e : all_)
            if (!e.stored || e.text != e.stored) ++n;
        return n;
    }
    size_t size() const { return all_.size(); }
    void clear() { all_.clear(); }

private:
    struct Entry {
        const char* stored;
        std::string text;
    };
    std::mutex m_;
    std::vector<Entry> all_;
};

// The strings of one object outside designs: written, read back directly
// and by name, and kept for the check after the threads.
int writeAndCheck(Written& written, const std::string& id, const std::string& first) {
    stp_person p;
    p.id(id.c_str());
    p.first_name(first.c_str());
    written.add(p.id(), id);
    written.add(p.first_name(), first);
    int wrong = 0;
    if (!p.id() || id != p.id()) ++wrong;
    const char* byName = readString(&p, "first_name");
    if (!byName || first != byName) ++wrong;
    return wrong;
}

#if !defined(_WIN32)

// Destructors of thread-specific keys that use the runtime, and set their
// key again in every round the C library runs (it runs four). One key is
// made as the program starts, before anything in it used the runtime, so
// its destructor runs before the runtime's end of the thread; the other is
// made once the runtime is in use, so its destructor runs after it.
Written keyWritten;
std::atomic<int> keyRuns(0), keyWrong(0), tracedEarly(0), tracedLate(0);
char rounds[8];
// The thread sanitizer lets a thread go in the last round: there the
// destructors stop a round earlier.
#if defined(VELK_TEST_TSAN)
const int lastRound = 3;
#else
const int lastRound = 4;
#endif

struct KeyOf {
    pthread_key_t key;
    bool early;
};
KeyOf earlyKey = {0, true}, lateKey = {0, false};

void keyEnds(KeyOf& k, void* value) {
    const int round = static_cast<int>(static_cast<char*>(value) - rounds);
    const int run = keyRuns++;
    char id[64], first[64];
    std::snprintf(id, sizeof id, "%s-key-%d", k.early ? "early" : "late", run);
    std::snprintf(first, sizeof first, "round-%d-of-%d", round, run);
    // What the thread traced: there while the thread's state is, nothing
    // once the runtime's end has given it back.
    if (round == 1 && velk_trace_count() > 0) ++(k.early ? tracedEarly : tracedLate);
    keyWrong += writeAndCheck(keyWritten, id, first);
    if (round < lastRound) pthread_setspecific(k.key, rounds + round + 1);
}
void earlyEnds(void* value) { keyEnds(earlyKey, value); }
void lateEnds(void* value) { keyEnds(lateKey, value); }
const bool earlyKeyMade = pthread_key_create(&earlyKey.key, earlyEnds) == 0;

// Threads in batches; each sets both keys, and uses the runtime in its body
// or leaves its first use to the destructors.
void runKeyThreads(int threads, bool bodyUses) {
    const int batch = 64;
    for (int started = 0; started < threads; started += batch) {
        std::vector<std::thread> running;
        for (int t = started; t < started + batch && t < threads; ++t)
            running.emplace_back([t, bodyUses] {
                if (bodyUses) {
                    velk_trace_start();
                    keyWrong += writeAndCheck(keyWritten, "body-" + std::to_string(t), "body");
                }
                pthread_setspecific(earlyKey.key, rounds + 1);
                pthread_setspecific(lateKey.key, rounds + 1);
            });
        for (std::thread& t : running) t.join();
    }
}

TEST(ThreadEnd, KeyDestructorsBeforeAndAfterTheRuntimesEndUseItAndKeepNothing) {
    ASSERT_TRUE(earlyKeyMade);
    {
        stp_person p;  // the runtime in use in this thread
        p.id("main");
        ASSERT_NE(readString(&p, "id"), nullptr);
    }
    if (!lateKey.key) ASSERT_EQ(pthread_key_create(&lateKey.key, lateEnds), 0);
    // More threads than the system has keys for a process: an end that took
    // a system resource per thread would run out of them. (Fewer under the
    // sanitizers, where threads start slowly.)
#if defined(VELK_TEST_TSAN) || defined(VELK_TEST_ASAN)
    const int threads = 200;
#else
    const int threads = 1200;
#endif
    for (bool bodyUses : {true, false}) {
        SCOPED_TRACE(bodyUses ? "the thread's body uses the runtime" : "only its key destructors do");
        keyRuns = keyWrong = tracedEarly = tracedLate = 0;
        keyWritten.clear();
        const size_t states = velk_thread_states();
        runKeyThreads(threads, bodyUses);
        const size_t pool = velk_pool_bytes();
        runKeyThreads(threads, bodyUses);
        const size_t grown = velk_pool_bytes() - pool;
        EXPECT_EQ(keyRuns, 2 * threads * 2 * lastRound) << "two keys, a run in each round";
        EXPECT_EQ(keyWrong, 0);
        EXPECT_EQ(keyWritten.damaged(), 0u) << "of " << keyWritten.size();
        EXPECT_EQ(velk_thread_states(), states) << "states kept by ended threads";
        // What the strings of a thread take, about 600 bytes, not a room.
        EXPECT_LT(grown, size_t(threads) * 2048) << "pool bytes per ended thread: " << grown / threads;
        if (bodyUses) {
            // Each destructor ran on the side of the runtime's end its key
            // was made on.
            EXPECT_EQ(tracedEarly, 2 * threads);
            EXPECT_EQ(tracedLate, 0);
        }
    }
    velk_trace_stop();
    // The program can still make keys of its own.
    pthread_key_t mine;
    ASSERT_EQ(pthread_key_create(&mine, nullptr), 0);
    pthread_key_delete(mine);
}

#endif

// Strings of objects outside designs longer than the room a thread cuts
// them from, and of mixed sizes from many threads at once, rooms handed on
// from ended threads to later ones: each stays whole after all have ended.
TEST(ThreadEnd, LooseStringsOfEverySizeFromManyThreadsStayWhole) {
    struct Case {
        const char* what;
        int threads;
        int strings;  // per thread
        size_t smallest, largest;
    };
    const Case cases[] = {
        {"longer than a room", 4, 6, 17 * 1024, 64 * 1024},
        {"mixed sizes", 300, 16, 200, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<stp_person*>> kept(c.threads);
        std::vector<std::thread> running;
        for (int t = 0; t < c.threads; ++t)
            running.emplace_back([&c, &kept, t] {
                for (int i = 0; i < c.strings; ++i) {
                    size_t span = c.largest - c.smallest + 1;
                    size_t n = c.smallest + (size_t(t) * 7919 + size_t(i) * 104729) % span;
                    std::string s(n, char('a' + (t + i) % 26));
                    stp_person* p = new stp_person;
                    p->id(s.c_str());
                    kept[t].push_back(p);
                }
            });
        for (std::thread& t : running) t.join();
        size_t damaged = 0;
        for (int t = 0; t < c.threads; ++t)
            for (int i = 0; i < c.strings; ++i) {
                size_t span = c.largest - c.smallest + 1;
                size_t n = c.smallest + (size_t(t) * 7919 + size_t(i) * 104729) % span;
                const char* id = kept[t][i]->id();
                if (!id || std::strlen(id) != n || std::string(n, char('a' + (t + i) % 26)) != id)
                    ++damaged;
                delete kept[t][i];
            }
        EXPECT_EQ(damaged, 0u);
    }
}

}  // namespace
