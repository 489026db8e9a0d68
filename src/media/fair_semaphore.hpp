// A counting semaphore that grants permits strictly in the order they were
// asked for. A released permit goes straight to the first waiter, so nobody
// who asks later can take it first.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace lumevra::media {

class FairSemaphore {
public:
    explicit FairSemaphore(size_t permits);
    FairSemaphore(const FairSemaphore&) = delete;
    FairSemaphore& operator=(const FairSemaphore&) = delete;

    // Asks for a permit without blocking. `on_grant` runs once the permit is
    // held: at once on the caller's thread when one is free and nobody waits,
    // otherwise on the thread whose release hands it over. It must be short.
    void acquire_async(std::function<void()> on_grant);
    void release();

    size_t permits() const { return permits_; }
    size_t available() const;
    size_t waiting() const;

private:
    const size_t permits_;
    mutable std::mutex mu_;
    size_t available_;
    std::deque<std::function<void()>> waiters_;
};

}  // namespace lumevra::media
