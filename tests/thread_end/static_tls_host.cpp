// A host that links neither the runtime nor any schema library first uses
// up the process's spare static thread-local storage, dlopening libraries
// that need it until the next one fails to load, then loads a plugin on
// ap201, whose runtime then has its block made per thread: it works in this
// thread, in threads started before it loaded and after (one of them with
// its vector of blocks one generation of the loader's behind the runtime's),
// in several at once, each with its own state, and in a child of a fork;
// the ends of its threads are clean.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../sanitizers.h"

namespace {

typedef void* VelkObjectHandle;  // an object of the plugin's, as the host holds it

struct Plugin {
    int (*readByName)();
    int (*writeAString)();
    int (*createInADesign)();
    size_t (*threadStates)();
    VelkObjectHandle (*newObject)();
    void (*deleteObject)(VelkObjectHandle);
    double (*writeAReal)(VelkObjectHandle, double);
    int run() const {
        return readByName() * 100 + writeAString() * 10 + createInADesign();
    }
    // A real written by a thread whose first use of the runtime it is: its
    // marks are first reached while the value is on its way.
    double writeARealFirst(double value) const {
        VelkObjectHandle o = newObject();
        double written = 0;
        std::thread([&] { written = writeAReal(o, value); }).join();
        deleteObject(o);
        return written;
    }
};

// In a thread that has not used the runtime: 1 when the loader made the
// runtime's block with the thread (static storage), 0 when it has not
// (a block made per thread, on its first use), -1 without a runtime.
int findRuntime(dl_phdr_info* info, size_t, void* found) {
    if (std::strstr(info->dlpi_name, "/velk_w32_") && info->dlpi_tls_modid)
        *static_cast<int*>(found) = info->dlpi_tls_data ? 1 : 0;
    return 0;
}
int runtimeBlockMadeWithThreads() {
    int found = -1;
    std::thread([&] { dl_iterate_phdr(findRuntime, &found); }).join();
    return found;
}

// The loader's generation that this thread's vector of blocks is up to
// (glibc x86-64: the first word of the vector, at %fs:8). A thread's
// vector is made up to the generation of the newest module with
// thread-local storage, and stays there until the thread first reaches the
// block of a module loaded later.
unsigned long vectorGeneration() {
    unsigned long* vector;
    __asm__("movq %%fs:8, %0" : "=r"(vector));
    return vector[0];
}

// A thread started before the plugin loads, whose first use of the runtime
// comes after (its vector of blocks is older than the runtime's): a real
// written on an object it is given, then the plugin's run. Given no
// plugin, it ends at once.
class EarlyThread {
public:
    EarlyThread()
        : thread_([this] {
              Use u = use_.get_future().get();
              if (!u.plugin) return;
              generation = vectorGeneration();
              written = u.plugin->writeAReal(u.object, 1.25);
              run = u.plugin->run();
          }) {}
    ~EarlyThread() {
        if (thread_.joinable()) use(0, 0);
    }
    void use(const Plugin* p, VelkObjectHandle o) {
        use_.set_value(Use{p, o});
        thread_.join();
    }
    unsigned long generation = 0;  // of its vector as it first uses the runtime
    double written = 0;
    int run = -1;

private:
    struct Use {
        const Plugin* plugin;
        VelkObjectHandle object;
    };
    std::promise<Use> use_;
    std::thread thread_;
};

TEST(StaticTls, PluginLoadsOnceTheSpareStaticStorageIsUsedUp) {
    EarlyThread early;

    // The large ones first, then the small ones, each until one does not load.
    std::vector<void*> fillers;
    for (int size : {128, 16}) {
        std::string refusal;
        for (int i = 0; i < TLS_FILLERS && refusal.empty(); ++i) {
            std::string file = std::string(TLS_FILLER_DIR) + "/tls_filler_" + std::to_string(size) + "_" +
                               std::to_string(i) + ".so";
            if (void* f = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
                fillers.push_back(f);
            else
                refusal = dlerror();
        }
        // Otherwise there would be room to spare, and this would show nothing.
        ASSERT_NE(refusal.find("static TLS"), std::string::npos)
            << "all " << TLS_FILLERS << " fillers of " << size << " bytes loaded: " << refusal;
    }

    // The runtime stays loaded once it is: after a run before in this
    // process, no thread of this run is older than it.
    int runtimeBefore = -1;
    dl_iterate_phdr(findRuntime, &runtimeBefore);

    // A library with thread-local storage that takes no static storage,
    // loaded last before the plugin (a refused load moves the generation on
    // but leaves no module of it), so that a thread started now has its
    // vector of blocks exactly one generation behind the runtime's.
    void* dynamicTls = dlopen(TLS_DYNAMIC, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dynamicTls, nullptr) << dlerror();
    EarlyThread oneBehind;

    void* l = dlopen(PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(l, nullptr) << dlerror();
    ASSERT_EQ(runtimeBlockMadeWithThreads(), 0);
    // The runtime's generation: that of a thread started now.
    unsigned long runtimeGeneration = 0;
    std::thread([&] { runtimeGeneration = vectorGeneration(); }).join();
    Plugin p;
    p.readByName = reinterpret_cast<int (*)()>(dlsym(l, "plugin_read_by_name"));
    p.writeAString = reinterpret_cast<int (*)()>(dlsym(l, "plugin_write_a_string"));
    p.createInADesign = reinterpret_cast<int (*)()>(dlsym(l, "plugin_create_in_a_design"));
    p.threadStates = reinterpret_cast<size_t (*)()>(dlsym(l, "_Z18velk_thread_statesv"));
    p.newObject = reinterpret_cast<VelkObjectHandle (*)()>(dlsym(l, "plugin_new_object"));
    p.deleteObject = reinterpret_cast<void (*)(VelkObjectHandle)>(dlsym(l, "plugin_delete_object"));
    p.writeAReal = reinterpret_cast<double (*)(VelkObjectHandle, double)>(dlsym(l, "plugin_write_a_real"));
    ASSERT_TRUE(p.readByName && p.writeAString && p.createInADesign && p.threadStates && p.newObject &&
                p.deleteObject && p.writeAReal);

    EXPECT_EQ(p.run(), 111);
    size_t states = p.threadStates();
    EXPECT_EQ(p.writeARealFirst(2.75), 2.75);

    for (EarlyThread* t : {&early, &oneBehind}) {
        VelkObjectHandle o = p.newObject();
        t->use(&p, o);
        p.deleteObject(o);
    }
    if (runtimeBefore < 0) {
        // Otherwise the second would be like the first, and show nothing more.
        ASSERT_LT(early.generation + 1, runtimeGeneration);
        ASSERT_EQ(oneBehind.generation + 1, runtimeGeneration);
    }
    for (EarlyThread* t : {&early, &oneBehind}) {
        SCOPED_TRACE(t == &early ? "many generations behind" : "one generation behind");
        EXPECT_EQ(t->written, 1.25);
        EXPECT_EQ(t->run, 111);
    }

    // Threads at once, each with its own state while it lives.
    const unsigned count = 4;
    std::atomic<unsigned> ran(0);
    std::promise<void> go;
    std::shared_future<void> end = go.get_future().share();
    std::vector<int> results(count, -1);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            results[i] = p.run();
            ++ran;
            end.wait();
            results[i] += p.run() - 111;  // its state still its own
        });
    while (ran < count) std::this_thread::yield();
    EXPECT_EQ(p.threadStates(), states + count);
    go.set_value();
    for (std::thread& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 111);
    EXPECT_EQ(p.threadStates(), states);  // the threads' states went with them

    // A child of a fork, in the forking thread and in a thread of its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int inThread = 111;
#if !defined(VELK_TEST_TSAN)
        // (The thread sanitizer does not let the child of a process with
        // threads start one.)
        std::thread([&] { inThread = p.run(); }).join();
#endif
        _exit(p.run() == 111 && inThread == 111 && p.threadStates() == states ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(p.run(), 111);
    dlclose(l);
    dlclose(dynamicTls);
    for (void* f : fillers) dlclose(f);
}

}  // namespace
