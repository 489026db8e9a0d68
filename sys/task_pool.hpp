// Worker threads for asynchronous commands. A worker is started when every
// worker is busy (up to a cap), so one command that blocks for seconds does
// not hold up the others; idle workers end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lumevra {

class TaskPool {
public:
    // A worker that finds nothing to do for this long ends, so a burst of
    // tasks leaves no threads behind; the next task after a quiet spell pays
    // for one thread start.
    static constexpr std::chrono::seconds kIdleLimit{30};

    // At most `max_workers` threads run tasks at once (0 counts as 1). A task
    // spawned while that many are busy waits in the queue, first in first
    // out, until one is free: the cap bounds threads, not work, and tasks
    // that block (a restart holds the `servers` lock for seconds) each hold
    // a worker while they do.
    explicit TaskPool(size_t max_workers = 64);
    // Waits for every queued and running task, so a task that never ends
    // holds the destructor for ever, and then for its threads to have ended:
    // what they keep per thread (a library's thread-local state) is released
    // before the destructor returns, never while the process is exiting. The application's own pool is never
    // destroyed: the process ends without tearing it down.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues the task and returns at once; it runs on a worker thread, never
    // on the caller's. Tasks run in the order given, though several run at
    // once and may finish in any order. A task must not let an exception
    // out: it would end the process.
    void spawn(std::function<void()> task);

    // Threads alive now, busy or idle.
    size_t workers() const;

private:
    void worker_loop();

    size_t max_workers_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_;
    // Each worker's thread, by id, until it ends; then in `ended_` until it
    // is joined (at the next spawn, or by the destructor).
    std::unordered_map<std::thread::id, std::thread> running_;
    std::vector<std::thread> ended_;
    size_t workers_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace lumevra
