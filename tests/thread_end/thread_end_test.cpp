// The end of threads that used the runtime, with thread-local destructors
// of the program and of a library that use it too, in threads the C++
// runtime made (std::thread) and in threads it did not (RawThread): what
// they write reads back, and what a thread kept goes with it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "../ap201/read_by_name.h"
#include "../sanitizers.h"
#include "late_library.h"
#include "raw_thread.h"
#include "stp_cartesian_point.h"
#include "stp_direction.h"
#include "stp_draughting_model.h"
#include "stp_person.h"
#include "stp_shape_representation.h"
#include "velk/hooks.h"

namespace {

enum Kind { Raw, Std };

const char* kindName(Kind kind) { return kind == Raw ? "raw" : "std"; }

// Runs `count` threads of one kind at once, each `body()`, and joins them.
void runThreads(Kind kind, int count, void (*body)()) {
    std::vector<std::unique_ptr<RawThread>> raw;
    std::vector<std::thread> made;
    for (int i = 0; i < count; ++i) {
        if (kind == Raw) {
            raw.emplace_back(new RawThread([](void* b) { reinterpret_cast<void (*)()>(b)(); },
                                           reinterpret_cast<void*>(body)));
            ASSERT_TRUE(raw.back()->started());
        } else {
            made.emplace_back(body);
        }
    }
    for (auto& t : raw) t->join();
    for (auto& t : made) t.join();
}

// Wrong answers in the threads' own code and in the program's thread-locals.
std::atomic<int> wrong(0);

void writeAndRead(const char* text) {
    stp_person p;
    p.id(text);
    if (std::strcmp(p.id(), text) != 0) ++wrong;
}

// What each thread writes in its own code, on an object outside designs.
const char threadText[] = "a string the thread writes on an object outside designs";
void writeOneString() { writeAndRead(threadText); }

struct Ending {
    Kind kind;
    int threads;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.threads << " " << kindName(e.kind) << " threads"; }

class LibraryThreadLocal : public testing::TestWithParam<Ending> {};

// Each thread writes a string; as it ends, the library's thread-local
// writes two more and reads them back, beside the other threads' ends.
TEST_P(LibraryThreadLocal, StringsWrittenAtTheThreadsEndReadBack) {
    const Ending e = GetParam();
    stp_person warm;  // the type initialised before the threads
    late_reset();
    wrong = 0;
    runThreads(e.kind, e.threads, [] {
        late_write_two_strings();
        writeOneString();
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(late_runs(), e.threads);
    EXPECT_EQ(late_wrong(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadEnd, LibraryThreadLocal,
                         testing::Values(Ending{Raw, 1}, Ending{Raw, 2}, Ending{Raw, 8}, Ending{Std, 1},
                                         Ending{Std, 2}, Ending{Std, 8}),
                         [](const testing::TestParamInfo<Ending>& info) {
                             return std::string(kindName(info.param.kind)) + "_" +
                                    std::to_string(info.param.threads);
                         });

// The program's thread-locals, used by the runtime as their thread ends,
// and their runs. Their objects hold nothing: under mingw a thread-local's
// storage may be gone by the time its destructor runs.
std::atomic<int> programRuns(0);

struct ReadsByName {
    void arm() {}
    ~ReadsByName() {
        ++programRuns;
        stp_person p;
        VelkObject* o = &p;
        if (!o->getAttribute("id")) ++wrong;
    }
};

const char programText[] = "a string a thread-local of the program writes as the thread ends";
struct WritesAString {
    void arm() {}
    ~WritesAString() {
        ++programRuns;
        writeAndRead(programText);
    }
};

struct LeftBehind {
    const char* name;
    Kind kind;
    void (*body)();  // what each thread does
    size_t written;  // bytes of the strings each thread writes
};

void PrintTo(const LeftBehind& l, std::ostream* os) { *os << l.name; }

class EndOfThreads : public testing::TestWithParam<LeftBehind> {};

// Threads whose thread-local destructors use the runtime, after the thread
// did or as its first use: what an ended thread kept has gone, and the pool
// grows by what their strings hold, not by what each thread cut them from.
TEST_P(EndOfThreads, LeaveNothingOfTheirOwnBehind) {
    const LeftBehind l = GetParam();
    // In each half; a multiple of the threads started at once.
#if defined(VELK_TEST_TSAN)
    const int threads = 512;
#else
    const int threads = 1000;
#endif
    const int atOnce = 8;
    static_assert(threads % atOnce == 0, "whole batches");
    stp_person warm;  // the type initialised before the threads
    wrong = 0;
    programRuns = 0;
    late_reset();
    const size_t states = velk_thread_states();
    auto half = [&] {
        for (int started = 0; started < threads; started += atOnce) runThreads(l.kind, atOnce, l.body);
    };
    half();
    EXPECT_EQ(velk_thread_states(), states) << "after " << threads << " threads";
    const size_t pool = velk_pool_bytes();
    half();
    EXPECT_EQ(velk_thread_states(), states) << "after " << 2 * threads << " threads";
    EXPECT_LE((velk_pool_bytes() - pool) / threads, 2 * l.written)
        << "pool bytes per thread from " << threads << " threads to " << 2 * threads;
    EXPECT_EQ(programRuns + late_runs(), 2 * threads) << "thread-local destructors that ran";
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(late_wrong(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ThreadEnd, EndOfThreads,
    testing::Values(LeftBehind{"program_reads_by_name", Raw,
                               [] {
                                   static thread_local ReadsByName late;
                                   late.arm();
                                   writeOneString();
                               },
                               sizeof threadText},
                    LeftBehind{"program_writes_a_string", Raw,
                               [] {
                                   static thread_local WritesAString late;
                                   late.arm();
                                   writeOneString();
                               },
                               sizeof threadText + sizeof programText},
                    LeftBehind{"library_first_use_raw", Raw, late_first_use, late_first_use_bytes},
                    LeftBehind{"library_first_use_std", Std, late_first_use, late_first_use_bytes}),
    [](const testing::TestParamInfo<LeftBehind>& info) { return std::string(info.param.name); });

// Threads that write a string each, a wave of them at a time, all of a wave
// holding their room until each has written: what the waves leave is cut
// by the waves that follow, however many threads held a room at once
// before, and the pool grows by what the strings hold: at most twice that
// for short strings, whose rooms cannot be filled to the byte, and a
// quarter more for longer ones of many lengths, which leave rests of many
// sizes.
struct Waves {
    const char* name;
    int before;  // threads at once in the first half
    int after;   // and in the second
    std::vector<unsigned> lengths;  // of the threads' strings in turn, terminators included
    unsigned percent;  // of what the strings hold, that the pool grows by at most
};

void PrintTo(const Waves& w, std::ostream* os) { *os << w.name; }

class WavesOfThreads : public testing::TestWithParam<Waves> {};

const Waves* waves = nullptr;
int waveSize = 1;
std::atomic<int> wroteInWave(0);
std::atomic<unsigned> wavesThreads(0);

void writeThenWaitForTheWave() {
    const unsigned n = waves->lengths[wavesThreads++ % waves->lengths.size()];
    writeAndRead(std::string(n - 1, 'w').c_str());
    ++wroteInWave;
    while (wroteInWave < waveSize) std::this_thread::yield();
}

TEST_P(WavesOfThreads, LeaveTheirRoomsToTheWavesThatFollow) {
    const Waves& w = GetParam();
    // In each half; a multiple of every wave and of the lengths.
    const int threads = 1024;
    stp_person warm;  // the type initialised before the threads
    waves = &w;
    wrong = 0;
    wavesThreads = 0;
    auto half = [&](int atOnce) {
        waveSize = atOnce;
        for (int started = 0; started < threads; started += atOnce) {
            wroteInWave = 0;
            runThreads(Std, atOnce, writeThenWaitForTheWave);
        }
    };
    half(w.before);
    const size_t pool = velk_pool_bytes();
    half(w.after);
    size_t written = 0;
    for (unsigned n : w.lengths) written += n;
    written = written * threads / w.lengths.size();
    EXPECT_LE(velk_pool_bytes() - pool, written * w.percent / 100)
        << "pool bytes from " << threads << " threads to " << 2 * threads << ", of strings of " << written;
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadEnd, WavesOfThreads,
                         testing::Values(Waves{"one_then_sixteen", 1, 16, {sizeof threadText}, 200},
                                         Waves{"eight_then_thirty_two", 8, 32, {sizeof threadText}, 200},
                                         Waves{"many_lengths", 8, 32, {9, 40, 120, 700, 2000, 3000, 56, 300}, 125}),
                         [](const testing::TestParamInfo<Waves>& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// Threads whose end has run, reading by name fields of several classes at
// once: each read finds the object's class anew (such a thread remembers
// nothing), and every answer is the object's own. The objects are of two
// classes of each of two families, and each reads its family's one
// attribute: the attribute finds its field anew for each class too.
struct Named {
    VelkObject* object;
    const char* name;
};
Named named[4];
const int readersAtOnce = 8;
std::atomic<int> arrived(0);

// This thread's state has gone: what it traces is kept nowhere.
bool hasEnded() {
    velk_trace_start();
    { stp_person traced; }
    const bool ended = velk_trace_count() == 0;
    velk_trace_clear();
    velk_trace_stop();
    return ended;
}

bool readsBack(VelkObject* o, const char* name, const char* expected) {
    const char* value = readString(o, name);
    return value && std::strcmp(value, expected) == 0;
}

void readSeveralClassesAtOnce() {
#if defined(VELK_TEST_TSAN)
    const int reads = 1000;
#else
    const int reads = 10000;
#endif
    // All the batch's threads read at once.
    ++arrived;
    while (arrived < readersAtOnce) std::this_thread::yield();
    for (int i = 0; i < reads; ++i)
        for (const Named& n : named)
            if (!readsBack(n.object, "name", n.name)) ++wrong;
}

// A thread-specific key's destructor, which reads once the runtime's end
// has run: in the same round of destructors as that end if its key comes
// after the runtime's, in the next one otherwise.
pthread_key_t lateKey;
void lateKeyEnds(void*) {
    if (!hasEnded()) {
        pthread_setspecific(lateKey, &lateKey);
        return;
    }
    readSeveralClassesAtOnce();
}
void armLateReads() { pthread_setspecific(lateKey, &lateKey); }

TEST(ThreadEnd, EndedThreadsReadingSeveralClassesAtOnceReadTheirOwnFields) {
    stp_cartesian_point point;
    stp_direction direction;
    stp_shape_representation shape;
    stp_draughting_model model;
    point.name("a point");
    direction.name("a direction");
    shape.name("a shape representation");
    model.name("a draughting model");
    named[0] = Named{&point, "a point"};
    named[1] = Named{&shape, "a shape representation"};
    named[2] = Named{&direction, "a direction"};
    named[3] = Named{&model, "a draughting model"};
    for (const Named& n : named) ASSERT_TRUE(readsBack(n.object, "name", n.name));  // the runtime's key made first
    ASSERT_EQ(pthread_key_create(&lateKey, lateKeyEnds), 0);
    wrong = 0;
    const int batches = 3;
    for (int b = 0; b < batches; ++b) {
        arrived = 0;
        runThreads(Raw, readersAtOnce, [] {
            writeOneString();
            armLateReads();
        });
    }
    pthread_key_delete(lateKey);
    EXPECT_EQ(wrong, 0) << "of " << batches * readersAtOnce << " threads' reads";
}
#endif

}  // namespace
