// A host that links neither the runtime nor any schema library loads a
// plugin (on ap201, or on the runtime alone); threads of its own call into
// it and wait while the host unloads the plugin (and with it ap201 and, as
// far as the host can tell, the runtime), then end: they end cleanly, the
// runtime stays loaded for them, and their ends give back their states.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "raw_thread.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#if defined(_WIN32)
typedef HMODULE Library;
Library load(const char* file) { return LoadLibraryA(file); }
void* symbol(Library l, const char* name) { return reinterpret_cast<void*>(GetProcAddress(l, name)); }
bool unload(Library l) { return FreeLibrary(l) != 0; }
// The library of that file as loaded now, without a reference of its own.
Library find(const char* file) { return GetModuleHandleA(file); }
#else
typedef void* Library;
Library load(const char* file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }
void* symbol(Library l, const char* name) { return dlsym(l, name); }
bool unload(Library l) { return dlclose(l) == 0; }
// The library of that file as loaded now, without a reference of its own.
Library find(const char* file) {
    Library l = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (l) dlclose(l);
    return l;
}
#endif

// A one-way signal between two threads.
class Signal {
public:
    Signal() {
#if defined(_WIN32)
        event_ = CreateEventA(0, TRUE, FALSE, 0);
#else
        pthread_mutex_init(&m_, 0);
        pthread_cond_init(&c_, 0);
#endif
    }
    ~Signal() {
#if defined(_WIN32)
        CloseHandle(event_);
#else
        pthread_cond_destroy(&c_);
        pthread_mutex_destroy(&m_);
#endif
    }
    void set() {
#if defined(_WIN32)
        SetEvent(event_);
#else
        pthread_mutex_lock(&m_);
        set_ = true;
        pthread_cond_broadcast(&c_);
        pthread_mutex_unlock(&m_);
#endif
    }
    void wait() {
#if defined(_WIN32)
        WaitForSingleObject(event_, INFINITE);
#else
        pthread_mutex_lock(&m_);
        while (!set_) pthread_cond_wait(&c_, &m_);
        pthread_mutex_unlock(&m_);
#endif
    }

private:
#if defined(_WIN32)
    HANDLE event_;
#else
    pthread_mutex_t m_;
    pthread_cond_t c_;
    bool set_ = false;
#endif
};

struct Worker {
    int (*call)() = nullptr;
    int answer = -1;
    Signal called;
    Signal* unloaded = nullptr;  // one for all the workers

    static void run(void* self) {
        Worker* w = static_cast<Worker*>(self);
        w->answer = w->call();
        w->called.set();
        w->unloaded->wait();
    }
};

// The threads' states that live now, asked of the runtime as loaded now
// (velk_thread_states); -1 when the runtime is not loaded.
long threadStates() {
    Library runtime = find(RUNTIME);
    if (!runtime) return -1;
    size_t (*states)() = reinterpret_cast<size_t (*)()>(symbol(runtime, "_Z18velk_thread_statesv"));
    return states ? long(states()) : -1;
}

// What the host gives back of the runtime after the plugin.
enum RuntimeReferences {
    PluginOnly,  // nothing: the plugin brought the runtime in
    Own,         // the reference the host took of its own
    OneMore,     // one more than the host took, as a host that takes the
                 // plugin's runtime for its own does
};

struct Unload {
    const char* name;
    const char* plugin;
    const char* call;  // what the threads call in the plugin
    RuntimeReferences runtime;
};

void PrintTo(const Unload& u, std::ostream* os) { *os << u.name; }

class UnloadedPlugin : public testing::TestWithParam<Unload> {};

// Threads that used the runtime through the plugin live on after the host
// has unloaded it (and given back references to the runtime): the runtime
// stays loaded for them, for good (not by a reference that a host can give
// back), and each one's end gives its state back. The plugin on ap201
// brings in ap201's descriptors, whose watch of unloads keeps the runtime
// loaded already; the plugin on the runtime alone brings in nothing of the
// kind, so there the runtime stays loaded only because its threads have
// states.
TEST_P(UnloadedPlugin, ThreadsThatUsedItEndCleanly) {
    const Unload u = GetParam();
    const int threads = 4;
    Library plugin = load(u.plugin);
    ASSERT_NE(plugin, Library(0)) << u.plugin;
    Library runtime = u.runtime == Own ? load(RUNTIME) : Library(0);
    if (u.runtime == Own) ASSERT_NE(runtime, Library(0)) << RUNTIME;
    const long states = threadStates();
    ASSERT_GE(states, 0) << "the plugin brings in no runtime";
    int (*call)() = reinterpret_cast<int (*)()>(symbol(plugin, u.call));
    ASSERT_NE(call, nullptr) << u.call;

    Signal unloaded;
    Worker w[threads];
    std::unique_ptr<RawThread> thread[threads];
    struct Release {  // the threads end, also when the test stops early
        Signal& unloaded;
        ~Release() { unloaded.set(); }
    } release{unloaded};
    for (int i = 0; i < threads; ++i) {
        w[i].call = call;
        w[i].unloaded = &unloaded;
        thread[i].reset(new RawThread(Worker::run, &w[i]));
        ASSERT_TRUE(thread[i]->started());
    }
    for (int i = 0; i < threads; ++i) {
        w[i].called.wait();
        EXPECT_EQ(w[i].answer, 1) << "thread " << i;
    }
    EXPECT_EQ(threadStates(), states + threads) << "states of the threads that used the runtime";

    EXPECT_TRUE(unload(plugin));
    EXPECT_EQ(find(u.plugin), Library(0)) << "the plugin stays loaded";
    if (u.runtime == Own) EXPECT_TRUE(unload(runtime));
    if (u.runtime == OneMore)
        if (Library loaded = find(RUNTIME)) unload(loaded);
    EXPECT_NE(find(RUNTIME), Library(0)) << "the runtime is unloaded while threads that used it live";
    unloaded.set();
    for (int i = 0; i < threads; ++i) thread[i]->join();  // a thread's end that runs unmapped code ends the process
    EXPECT_EQ(threadStates(), states) << "states kept by ended threads";
}

// The cases on the runtime alone come first: in a process that runs them
// all (CTest runs each in a process of its own), ap201's load keeps the
// runtime loaded for the cases that follow it.
INSTANTIATE_TEST_SUITE_P(
    ThreadEnd, UnloadedPlugin,
    testing::Values(Unload{"runtime_alone", RUNTIME_PLUGIN, "plugin_write_a_string", PluginOnly},
                    Unload{"runtime_alone_runtime_too", RUNTIME_PLUGIN, "plugin_write_a_string", Own},
                    Unload{"runtime_alone_runtime_once_more", RUNTIME_PLUGIN, "plugin_write_a_string", OneMore},
                    Unload{"read_by_name", PLUGIN, "plugin_read_by_name", PluginOnly},
                    Unload{"string", PLUGIN, "plugin_write_a_string", PluginOnly},
                    Unload{"read_by_name_runtime_once_more", PLUGIN, "plugin_read_by_name", OneMore},
                    Unload{"string_runtime_too", PLUGIN, "plugin_write_a_string", Own}),
    [](const testing::TestParamInfo<Unload>& info) { return std::string(info.param.name); });

}  // namespace
