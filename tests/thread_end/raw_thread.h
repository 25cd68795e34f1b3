// Threads that the C++ runtime does not make: CreateThread on Windows,
// pthread_create elsewhere. They end as such threads end, through the
// system's own end-of-thread code alone.
#ifndef TESTS_THREAD_END_RAW_THREAD_H
#define TESTS_THREAD_END_RAW_THREAD_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

class RawThread {
public:
    typedef void (*Body)(void* argument);
    RawThread(Body body, void* argument) : body_(body), argument_(argument) {
#if defined(_WIN32)
        handle_ = CreateThread(0, 0, run, this, 0, 0);
        started_ = handle_ != 0;
#else
        started_ = pthread_create(&thread_, 0, run, this) == 0;
#endif
    }
    RawThread(const RawThread&) = delete;
    RawThread& operator=(const RawThread&) = delete;
    ~RawThread() { join(); }
    bool started() const { return started_; }
    // Returns once the thread has ended, its end-of-thread code included.
    void join() {
        if (!started_) return;
        started_ = false;
#if defined(_WIN32)
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
#else
        pthread_join(thread_, 0);
#endif
    }

private:
#if defined(_WIN32)
    static DWORD WINAPI run(void* self) {
        static_cast<RawThread*>(self)->body_(static_cast<RawThread*>(self)->argument_);
        return 0;
    }
    HANDLE handle_;
#else
    static void* run(void* self) {
        static_cast<RawThread*>(self)->body_(static_cast<RawThread*>(self)->argument_);
        return 0;
    }
    pthread_t thread_;
#endif
    Body body_;
    void* argument_;
    bool started_;
};

#endif
