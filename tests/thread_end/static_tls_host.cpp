// A host that links neither the runtime nor any schema library first uses
// up the process's spare static thread-local storage, dlopening libraries
// that need it until the next one fails to load, then loads a plugin on
// ap201: it loads and works in this thread and in another, whose end is
// clean.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef void* VelkObjectHandle;  // an object of the plugin's, as the host holds it

struct Plugin {
    int (*readByName)();
    int (*writeAString)();
    int (*createInADesign)();
    size_t (*threadStates)();
    int run() const {
        return readByName() * 100 + writeAString() * 10 + createInADesign();
    }
};

TEST(StaticTls, PluginLoadsOnceTheSpareStaticStorageIsUsedUp) {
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

    void* l = dlopen(PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(l, nullptr) << dlerror();
    Plugin p;
    p.readByName = reinterpret_cast<int (*)()>(dlsym(l, "plugin_read_by_name"));
    p.writeAString = reinterpret_cast<int (*)()>(dlsym(l, "plugin_write_a_string"));
    p.createInADesign = reinterpret_cast<int (*)()>(dlsym(l, "plugin_create_in_a_design"));
    p.threadStates = reinterpret_cast<size_t (*)()>(dlsym(l, "_Z18velk_thread_statesv"));
    ASSERT_TRUE(p.readByName && p.writeAString && p.createInADesign && p.threadStates);

    EXPECT_EQ(p.run(), 111);
    size_t states = p.threadStates();
    // A thread whose first use of the runtime is a real written: its marks
    // are first reached while the value is on its way.
    typedef VelkObjectHandle (*NewObject)();
    NewObject newObject = reinterpret_cast<NewObject>(dlsym(l, "plugin_new_object"));
    void (*deleteObject)(VelkObjectHandle) = reinterpret_cast<void (*)(VelkObjectHandle)>(dlsym(l, "plugin_delete_object"));
    double (*writeAReal)(VelkObjectHandle, double) =
        reinterpret_cast<double (*)(VelkObjectHandle, double)>(dlsym(l, "plugin_write_a_real"));
    ASSERT_TRUE(newObject && deleteObject && writeAReal);
    VelkObjectHandle o = newObject();
    double written = 0;
    std::thread writer([&] { written = writeAReal(o, 2.75); });
    writer.join();
    EXPECT_EQ(written, 2.75);
    deleteObject(o);

    int inThread = -1;
    std::thread t([&] { inThread = p.run(); });
    t.join();
    EXPECT_EQ(inThread, 111);
    EXPECT_EQ(p.threadStates(), states);  // the thread's state went with it
    EXPECT_EQ(p.run(), 111);
    dlclose(l);
    for (void* f : fillers) dlclose(f);
}

}  // namespace
