/*
 * Hands out FairSemaphore's permits in request order: acquire_async takes a free permit only when
 * nobody waits, and release passes its permit to the oldest waiter instead of freeing it.
 */
#include "media/fair_semaphore.hpp"

namespace lumevra::media {

FairSemaphore::FairSemaphore(size_t permits) : permits_(permits), available_(permits) {}

void FairSemaphore::acquire_async(std::function<void()> on_grant) {
    {
        std::lock_guard lock(mu_);
        // Even with a permit free, a non-empty queue puts this caller behind earlier ones.
        if (available_ == 0 || !waiters_.empty()) {
            waiters_.push_back(std::move(on_grant));
            return;
        }
        --available_;
    }
    // Run after the lock is dropped, so a callback that calls acquire_async or release cannot
    // deadlock on mu_.
    on_grant();
}

void FairSemaphore::release() {
    std::function<void()> next;
    {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        // The permit passes to the first waiter without ever being free.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();
}

size_t FairSemaphore::available() const {
    std::lock_guard lock(mu_);
    return available_;
}

size_t FairSemaphore::waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

}  // namespace lumevra::media
