// velk-bench-tls: what reaching a thread's marks costs where the runtime's
// thread-local storage is a block the loader makes per thread (a plugin
// loaded once no static storage was left to spare), beside the same with it
// in static storage. Each placement is a child process that loads the loops'
// plugin and runs the loops it is asked for; each benchmark asks both in
// turn, a batch at a time, on one processor, so that both see the machine
// as it is at the time. Its time is the loop's in a block made per thread;
// fast_path_ns is the same loop's in static storage.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Set in a child: the placement it runs the loops in.
const char* const halfVariable = "VELK_BENCH_TLS_HALF";

const char* const loopNames[] = {"velk_bench_tls_read_by_name", "velk_bench_tls_loose_string_write"};
const int loops = 2;

// Whether a thread that has not used the runtime has its block already:
// the loader makes those of static storage with the thread.
int findRuntime(dl_phdr_info* info, size_t, void* found) {
    if (std::strstr(info->dlpi_name, "/velk_w32_") && info->dlpi_tls_modid)
        *static_cast<int*>(found) = info->dlpi_tls_data ? 1 : 0;
    return 0;
}
int runtimeInStaticStorage() {
    int found = -1;  // no runtime with thread-local storage
    std::thread([&] { dl_iterate_phdr(findRuntime, &found); }).join();
    return found;
}

// A child: "loop count" lines in, the seconds each took out.
int serve(bool dynamic) {
    void* plugin = dlopen(VELK_BENCH_TLS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::printf("%s\n", dlerror());
        return 1;
    }
    if (runtimeInStaticStorage() != (dynamic ? 0 : 1)) {
        std::printf("the runtime's thread-local storage is not %s\n",
                    dynamic ? "a block made per thread" : "in static storage");
        return 1;
    }
    void (*loop[loops])(unsigned long);
    for (int i = 0; i < loops; ++i)
        loop[i] = reinterpret_cast<void (*)(unsigned long)>(dlsym(plugin, loopNames[i]));
    std::printf("ready\n");
    std::fflush(stdout);
    int i;
    unsigned long n;
    while (std::scanf("%d %lu", &i, &n) == 2 && i >= 0 && i < loops) {
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        loop[i](n);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.9f\n", took.count());
        std::fflush(stdout);
    }
    return 0;
}

// A child, as the benchmarks see it.
class Half {
public:
    explicit Half(bool dynamic) {
        int ask[2], answer[2];
        if (pipe(ask) != 0 || pipe(answer) != 0) {
            error_ = "no pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ask[0], 0);
            dup2(answer[1], 1);
            close(ask[1]);
            close(answer[0]);
            setenv(halfVariable, dynamic ? "dynamic" : "static", 1);
            // No static storage to spare for libraries loaded later
            // (glibc's optional_static_tls).
            if (dynamic) {
                const char* tunables = std::getenv("GLIBC_TUNABLES");
                std::string t = std::string(tunables ? tunables : "") + (tunables ? ":" : "") +
                                "glibc.rtld.optional_static_tls=0";
                setenv("GLIBC_TUNABLES", t.c_str(), 1);
            }
            execl("/proc/self/exe", "velk-bench-tls", static_cast<char*>(0));
            _exit(127);
        }
        close(ask[0]);
        close(answer[1]);
        ask_ = fdopen(ask[1], "w");
        answer_ = fdopen(answer[0], "r");
        char line[256] = "";
        if (pid_ < 0 || !std::fgets(line, sizeof line, answer_)) {
            error_ = "no child";
        } else if (std::strcmp(line, "ready\n") != 0) {
            error_ = line;
            error_.erase(error_.find_last_not_of('\n') + 1);
        }
    }
    ~Half() {
        if (ask_) std::fclose(ask_);
        if (answer_) std::fclose(answer_);
        if (pid_ > 0) waitpid(pid_, 0, 0);
    }
    const std::string& error() const { return error_; }
    // The seconds that n runs of the loop took, or a negative number.
    double run(int loop, unsigned long n) {
        double seconds = -1;
        if (!error_.empty() || std::fprintf(ask_, "%d %lu\n", loop, n) < 0 || std::fflush(ask_) != 0 ||
            std::fscanf(answer_, "%lf", &seconds) != 1)
            return -1;
        return seconds;
    }

private:
    pid_t pid_ = -1;
    FILE* ask_ = 0;
    FILE* answer_ = 0;
    std::string error_;
};

Half* fastHalf;
Half* slowHalf;

// The slow half's batches are the benchmark's iterations; the fast half's
// take about as long, so that neither waits longer than the other.
void Placements(benchmark::State& state, int loop) {
    const unsigned long batch = 1 << 16;
    double fast = 0, fastRuns = 0;
    unsigned long fastBatch = batch;
    for (Half* h : {fastHalf, slowHalf})
        if (!h->error().empty()) {
            state.SkipWithError(h->error().c_str());
            return;
        }
    while (state.KeepRunningBatch(batch)) {
        double f = fastHalf->run(loop, fastBatch), s = slowHalf->run(loop, batch);
        if (f < 0 || s < 0) {
            state.SkipWithError("a child stopped");
            return;
        }
        fast += f;
        fastRuns += fastBatch;
        state.SetIterationTime(s);
        if (f > 0) fastBatch = std::min(64 * batch, std::max(batch, static_cast<unsigned long>(fastBatch * s / f)));
    }
    state.counters["fast_path_ns"] = fast / fastRuns * 1e9;
}

}  // namespace

BENCHMARK_CAPTURE(Placements, read_by_name, 0)->Name("TlsDynamicReadByName")->UseManualTime();
BENCHMARK_CAPTURE(Placements, loose_string_write, 1)->Name("TlsDynamicLooseStringWrite")->UseManualTime();

int main(int argc, char** argv) {
    if (const char* half = std::getenv(halfVariable)) return serve(std::strcmp(half, "dynamic") == 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Both children on the processor this one runs on, which they take in
    // turn: neither finds it idle and slowed down after the other's batch.
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(sched_getcpu(), &here);
    sched_setaffinity(0, sizeof here, &here);
    Half fast(false), slow(true);
    fastHalf = &fast;
    slowHalf = &slow;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
