// Signed 16-bit little-endian PCM, gathered from a stream in fixed blocks. A
// growing contiguous buffer copies everything it holds each time it grows
// and, while it does, holds the sound twice; blocks are never moved, so a
// long track costs its own size and no more.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace lumevra {
class BatchedReader;
}

namespace lumevra::media {

class PcmBuffer {
public:
    static constexpr size_t kBlockBytes = size_t{1} << 20;

    // `block_bytes` is even, so a sample never straddles two blocks.
    explicit PcmBuffer(size_t block_bytes = kBlockBytes);

    size_t bytes() const { return bytes_; }
    // Whole samples; a last odd byte is not one.
    size_t samples() const { return bytes_ / 2; }

    void append(std::string_view bytes);
    // Reads the stream to its end: 0, or the errno of the read that failed.
    int read_to_end(BatchedReader& reader);

    // Calls f(const unsigned char* bytes, size_t count) for runs of
    // consecutive samples that together are samples first to last - 1, in order.
    template <typename F>
    void for_each_run(size_t first, size_t last, F&& f) const {
        size_t count = 0;
        while (const unsigned char* p = run_at(first, last, count)) {
            f(p, count);
            first += count;
        }
    }

    // The bytes of sample `first` and, in `count`, how many samples from it
    // up to `last` (exclusive) lie in the same block.
    const unsigned char* run_at(size_t first, size_t last, size_t& count) const {
        const size_t per_block = block_bytes_ / 2;
        if (first >= last) {
            count = 0;
            return nullptr;
        }
        const size_t offset = first % per_block;
        count = std::min(last - first, per_block - offset);
        return blocks_[first / per_block].get() + offset * 2;
    }

    // Sample value of two little-endian bytes.
    static int16_t sample_at(const unsigned char* p) {
        if constexpr (std::endian::native == std::endian::little) {
            int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        } else {
            return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        }
    }

private:
    // Room at the end: a new block when the last one is full.
    unsigned char* tail(size_t& room);

    size_t block_bytes_;
    size_t bytes_ = 0;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

}  // namespace lumevra::media
