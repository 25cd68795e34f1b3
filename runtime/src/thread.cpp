// The state each thread keeps for itself, made on its first use and freed
// when the thread ends.
#include "internal.h"

#include <mutex>
#include <vector>

using namespace velk_internal;

namespace velk_internal {
VELK_THREAD_LOCAL ThreadState* threadState = 0;
}

namespace {

VELK_THREAD_LOCAL bool threadEnded = false;

// Frees the thread's state as the thread ends. Reached only where a thread
// makes its state, so that the paths that find it pay nothing for it.
struct ThreadEnd {
    ~ThreadEnd() {
        delete threadState;
        threadState = 0;
        threadEnded = true;
    }
};

// States made by a thread after its end began (the runtime used from a
// later thread-local destructor): kept, under the lock, for the process.
std::mutex lateLock;
std::vector<ThreadState*>* late = 0;

}  // namespace

namespace velk_internal {

ThreadState* newThreadState() {
    ThreadState* t = new ThreadState();
    if (threadEnded) {
        std::lock_guard<std::mutex> lock(lateLock);
        if (!late) late = new std::vector<ThreadState*>;
        late->push_back(t);
    } else {
        static thread_local ThreadEnd end;
        (void)end;
    }
    threadState = t;
    return t;
}

}  // namespace velk_internal
