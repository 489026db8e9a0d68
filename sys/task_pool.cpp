/*
 * Runs queued tasks on worker threads that start on demand. spawn and the workers share the FIFO
 * queue and the counters under mu_; an ending worker moves its own thread object from running_ to
 * ended_, where a later spawn or the destructor joins it.
 */
#include "sys/task_pool.hpp"

#include <chrono>
#include <thread>

namespace lumevra {

TaskPool::TaskPool(size_t max_workers) : max_workers_(max_workers ? max_workers : 1) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Workers exit only once the queue is empty, so this also waits for every task still queued.
    done_cv_.wait(lock, [&] { return workers_ == 0; });
    std::vector<std::thread> ended = std::move(ended_);
    lock.unlock();
    for (auto& t : ended) t.join();
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // No thread is started when enough workers are waiting: with idle_ at 2 and the queue now
    // holding 2, one is woken; with 3 queued and the cap not reached, a new worker starts.
    if (idle_ >= queue_.size() || workers_ >= max_workers_) {
        cv_.notify_one();
        return;
    }
    // A worker in `ended_` has let go of the lock and is only finishing.
    for (auto& t : ended_) t.join();
    ended_.clear();
    ++workers_;
    std::thread worker([this] { worker_loop(); });
    // The worker waits for the lock held here before it can look itself up.
    running_.emplace(worker.get_id(), std::move(worker));
}

size_t TaskPool::workers() const {
    std::lock_guard lock(mu_);
    return workers_;
}

void TaskPool::worker_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = cv_.wait_for(lock, kIdleLimit,
                                     [&] { return !queue_.empty() || stopping_; });
            --idle_;
            // wait_for returns false only when kIdleLimit passed with the queue still empty and no
            // stop asked.
            if (!woke) break;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    auto self = running_.extract(std::this_thread::get_id());
    ended_.push_back(std::move(self.mapped()));
    --workers_;
    done_cv_.notify_all();
}

}  // namespace lumevra
