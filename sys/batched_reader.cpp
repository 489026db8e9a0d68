#include "sys/batched_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lumevra {

namespace {

size_t enlarge_pipe(int fd) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
    // A size the system refuses leaves the pipe as it was; what it is comes next.
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(BatchedReader::kPipeBytes));
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    // Not a pipe: nothing is known of its buffer, so no batching.
    return size > 0 ? static_cast<size_t>(size) : 0;
#else
    (void)fd;
    return BatchedReader::kMinBatchPipeBytes;
#endif
}

}  // namespace

BatchedReader::BatchedReader(int fd)
    : fd_(fd), capacity_(enlarge_pipe(fd)), since_(std::chrono::steady_clock::now()) {
    // Left blocking, reads still take everything, one wake-up per write.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

ssize_t BatchedReader::read(void* buf, size_t len) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf, len);
        if (n > 0) {
            gathered_ += static_cast<size_t>(n);
            return n;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        wait();
        if (quiet_too_long_) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

void BatchedReader::wait() {
    const auto now = std::chrono::steady_clock::now();
    pollfd p{fd_, POLLIN, 0};
    int timeout_ms = -1;
    if (batching() && gathered_ > 0) {
        // Output is flowing: sleep while the next batch gathers, long enough
        // to be worth a wake-up, short enough that the pipe stays below half
        // full at the rate seen since the last wait. Asking for no event, the
        // poll ends early only when the writer closes.
        const double seconds = std::chrono::duration<double>(now - since_).count();
        const double rate = seconds > 0 ? static_cast<double>(gathered_) / seconds : 0;
        const double fill_ms = rate > 0 ? static_cast<double>(capacity_) / 2 / rate * 1000 : kMaxWaitMs;
        timeout_ms = static_cast<int>(std::clamp(fill_ms, 1.0, static_cast<double>(kMaxWaitMs)));
        p.events = 0;
    }
    // A quiet stream (nothing came during the last sleep) waits for its next
    // write, as long as the quiet limit allows.
    const bool quiet = timeout_ms < 0;
    if (quiet && quiet_limit_)
        timeout_ms = static_cast<int>(std::clamp<long long>(quiet_limit_->count(), 0, INT32_MAX));
    since_ = now;
    gathered_ = 0;
    ++waits_;
    // However the wait ends (data, the writer gone, a signal, the time up), the next read tells.
    const int ready = ::poll(&p, 1, timeout_ms);
    if (quiet && quiet_limit_ && ready == 0) quiet_too_long_ = true;
}

}  // namespace lumevra
