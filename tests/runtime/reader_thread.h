// A thread that reads for a test while the test's own thread waits: what
// its reads by name remember goes from one task to the next.
#ifndef TESTS_RUNTIME_READER_THREAD_H
#define TESTS_RUNTIME_READER_THREAD_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A thread that runs what it is given, one task after another, so that
// what its reads by name remember goes from one task to the next.
class Reader {
public:
    Reader() : thread_([this] { serve(); }) {}
    ~Reader() {
        post(nullptr);
        thread_.join();
    }
    // Runs `task` there: false when it has not returned within `patience`
    // (it waits for something that waits for it). It then returns later.
    bool run(std::function<void()> task, std::chrono::seconds patience = std::chrono::seconds(60)) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> returned = done->get_future();
        post([task, done] {
            task();
            done->set_value();
        });
        return returned.wait_for(patience) == std::future_status::ready;
    }

private:
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        posted_.notify_one();
    }
    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                posted_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            if (!task) return;
            task();
        }
    }
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
    std::thread thread_;
};

}  // namespace

#endif
