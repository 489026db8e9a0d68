// Reads a child's output in batches. A reader that wakes for every write of a
// chatty child (ffmpeg writes its PCM a few hundred bytes at a time, a backend
// may write each log line on its own) costs a context switch per write on
// both sides. This one wakes for the first write after a quiet spell; while
// output keeps flowing it sleeps a few milliseconds at a time and then takes
// everything that gathered in the (enlarged) pipe. It wakes at once when the
// writer closes, so the end of a stream is seen without delay, and a quiet
// stream costs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <sys/types.h>

namespace lumevra {

class BatchedReader {
public:
    // The pipe size asked for: room for tens of milliseconds of the fastest
    // output we read, so the writer does not block while the reader sleeps.
    static constexpr size_t kPipeBytes = size_t{1} << 20;
    // The longest sleep while output is flowing.
    static constexpr int kMaxWaitMs = 5;
    // Below this the pipe is too small to gather in; reads then wake per write.
    static constexpr size_t kMinBatchPipeBytes = size_t{64} << 10;

    // Does not take ownership of `fd`. Makes it non-blocking (it must be the
    // reader's own end) and enlarges its pipe when the system allows.
    explicit BatchedReader(int fd);

    // As read(2): the number of bytes read (at most `len`), 0 at the end of
    // the stream, or -1 with errno set. Waits while nothing is there; never
    // fails with EAGAIN or EINTR.
    ssize_t read(void* buf, size_t len);

    // Gives up on a stream that stays quiet this long (not a byte, and the
    // writer still there): read then fails with ETIMEDOUT. Without it a quiet
    // stream is waited for without limit.
    void set_quiet_limit(std::chrono::milliseconds limit) { quiet_limit_ = limit; }

    // The pipe's capacity as far as it is known.
    size_t capacity() const { return capacity_; }
    bool batching() const { return capacity_ >= kMinBatchPipeBytes; }
    // How many times the reader has waited for output.
    size_t waits() const { return waits_; }

private:
    void wait();

    int fd_;
    size_t capacity_;
    size_t gathered_ = 0;  // bytes read since the last wait
    std::chrono::steady_clock::time_point since_;
    size_t waits_ = 0;
    std::optional<std::chrono::milliseconds> quiet_limit_;
    bool quiet_too_long_ = false;
};

}  // namespace lumevra
