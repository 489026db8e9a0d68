// Worker threads for asynchronous commands. A worker is started when every
// worker is busy (up to a cap), so one command that blocks for seconds does
// not hold up the others; idle workers end after a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace lumevra {

class TaskPool {
public:
    explicit TaskPool(size_t max_workers = 64);
    ~TaskPool();  // waits for queued and running tasks
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);

    size_t workers() const;

private:
    void worker_loop();

    size_t max_workers_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_;
    size_t workers_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace lumevra
