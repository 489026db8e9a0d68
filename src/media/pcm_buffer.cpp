/*
 * Fills PcmBuffer blocks from a byte string or a stream; each write goes to the free room that
 * tail() gives at the end of the last block, and a new block is allocated only when the last one
 * is full.
 */
#include "media/pcm_buffer.hpp"

#include <algorithm>
#include <cerrno>

#include "sys/batched_reader.hpp"

namespace lumevra::media {

// Odd sizes are rounded down and anything below two becomes two: 7 gives 6, and 1 gives 0, raised
// to 2.
PcmBuffer::PcmBuffer(size_t block_bytes) : block_bytes_(std::max<size_t>(block_bytes & ~size_t{1}, 2)) {}

unsigned char* PcmBuffer::tail(size_t& room) {
    size_t used = bytes_ % block_bytes_;
    // Allocates only when the byte count sits exactly at the end of the last block, e.g. 8 bytes
    // held in two 4-byte blocks.
    if (used == 0 && bytes_ / block_bytes_ == blocks_.size()) {
        // Left uninitialised: the stream fills it, and untouched pages cost nothing.
        blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(block_bytes_));
    }
    room = block_bytes_ - used;
    return blocks_[bytes_ / block_bytes_].get() + used;
}

void PcmBuffer::append(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t room = 0;
        unsigned char* to = tail(room);
        const size_t n = std::min(room, bytes.size());
        std::memcpy(to, bytes.data(), n);
        bytes_ += n;
        bytes.remove_prefix(n);
    }
}

int PcmBuffer::read_to_end(BatchedReader& reader) {
    for (;;) {
        size_t room = 0;
        unsigned char* to = tail(room);
        const ssize_t n = reader.read(to, room);
        if (n > 0) {
            bytes_ += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return 0;
        return errno;
    }
}

}  // namespace lumevra::media
