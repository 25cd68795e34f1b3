// A host that links neither the runtime nor any schema library loads a
// plugin on ap201; a thread of its own calls into it and waits while the
// host unloads the plugin (and with it ap201 and, as far as the host can
// tell, the runtime), then ends: it ends cleanly, whatever the runtime
// keeps for it.
#include <gtest/gtest.h>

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
    int (*call)();
    int answer = -1;
    Signal called, unloaded;

    static void run(void* self) {
        Worker* w = static_cast<Worker*>(self);
        w->answer = w->call();
        w->called.set();
        w->unloaded.wait();
    }
};

struct Unload {
    const char* name;
    const char* call;  // what the thread calls in the plugin
    bool runtimeToo;   // the host also gives back the runtime's reference
};

void PrintTo(const Unload& u, std::ostream* os) { *os << u.name; }

class UnloadedPlugin : public testing::TestWithParam<Unload> {};

TEST_P(UnloadedPlugin, ThreadsThatUsedItEndCleanly) {
    const Unload u = GetParam();
    Library plugin = load(PLUGIN);
    ASSERT_NE(plugin, Library(0)) << PLUGIN;
    Worker w;
    w.call = reinterpret_cast<int (*)()>(symbol(plugin, u.call));
    ASSERT_NE(w.call, nullptr) << u.call;
    RawThread thread(Worker::run, &w);
    ASSERT_TRUE(thread.started());
    w.called.wait();
    EXPECT_EQ(w.answer, 1);
    EXPECT_TRUE(unload(plugin));
    EXPECT_EQ(find(PLUGIN), Library(0)) << "the plugin stays loaded";
    if (u.runtimeToo)
        if (Library runtime = find(RUNTIME)) unload(runtime);  // it may stay loaded all the same
    w.unloaded.set();
    thread.join();  // a thread's end that runs unmapped code ends the process
}

INSTANTIATE_TEST_SUITE_P(ThreadEnd, UnloadedPlugin,
                         testing::Values(Unload{"read_by_name", "plugin_read_by_name", false},
                                         Unload{"string", "plugin_write_a_string", false},
                                         Unload{"read_by_name_runtime_too", "plugin_read_by_name", true},
                                         Unload{"string_runtime_too", "plugin_write_a_string", true}),
                         [](const testing::TestParamInfo<Unload>& info) { return std::string(info.param.name); });

}  // namespace
