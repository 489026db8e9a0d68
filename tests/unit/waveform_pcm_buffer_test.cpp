// The reduction straight from PCM blocks gives bit for bit what the float
// reduction gives, wherever the blocks and the buckets split the samples.
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/pcm_buffer.hpp"
#include "media/waveform_engine.hpp"

namespace {

using namespace lumevra::media;

std::vector<uint32_t> bits_of(const std::vector<float>& values) {
    std::vector<uint32_t> bits;
    for (float v : values) bits.push_back(std::bit_cast<uint32_t>(v));
    return bits;
}

std::string random_pcm(size_t bytes, uint32_t seed, int amplitude = 32768) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-amplitude, amplitude - 1);
    std::string pcm(bytes, '\0');
    for (size_t k = 0; k + 1 < bytes; k += 2) {
        auto v = static_cast<uint16_t>(dist(rng));
        pcm[k] = static_cast<char>(v & 0xff);
        pcm[k + 1] = static_cast<char>(v >> 8);
    }
    if (bytes % 2) pcm.back() = '\x5a';
    return pcm;
}

PcmBuffer buffer_of(const std::string& bytes, size_t block_bytes, size_t piece = 0) {
    PcmBuffer pcm(block_bytes);
    if (piece == 0) piece = bytes.size() + 1;
    for (size_t at = 0; at < bytes.size(); at += piece) pcm.append(std::string_view(bytes).substr(at, piece));
    return pcm;
}

TEST(WaveformPcmBuffer, ReductionMatchesTheFloatReductionBitForBit) {
    struct Case {
        size_t bytes;
        uint32_t buckets;
        size_t block_bytes;
    };
    // Blocks smaller than a bucket, blocks that cut buckets anywhere, samples
    // fewer than buckets, bucket counts that leave lanes over, an odd last
    // byte, and the engine's own block size.
    const Case cases[] = {
        {8, 4, 2},           {9, 4, 4},           {200, 240, 6},         {202, 240, 1 << 20},
        {20, 4, 6},          {20000, 7, 10},      {20001, 9, 14},        {96000, 240, 1000},
        {96000, 13, 4096},   {480000, 240, 1 << 20}, {480002, 4096, 1 << 16}, {480000, 4095, 998},
        {3 << 20, 240, 1 << 20}, {(3 << 20) + 6, 17, 1 << 20},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.buckets << " buckets, blocks of "
                                        << c.block_bytes);
        const std::string bytes = random_pcm(c.bytes, seed++);
        const PcmBuffer pcm = buffer_of(bytes, c.block_bytes, 333);
        ASSERT_EQ(pcm.bytes(), c.bytes);
        ASSERT_EQ(pcm.samples(), c.bytes / 2);
        EXPECT_EQ(bits_of(reduce_pcm(pcm, c.buckets)), bits_of(reduce_buckets(pcm_to_samples(bytes), c.buckets)));
    }
}

TEST(WaveformPcmBuffer, QuietAndSilentTracksMatchToo) {
    // Small magnitudes make the rounding of the squares and sums matter most;
    // silence stays at zero.
    for (int amplitude : {1, 3, 100}) {
        const std::string bytes = random_pcm(160001, 40 + amplitude, amplitude);
        const PcmBuffer pcm = buffer_of(bytes, 4094);
        EXPECT_EQ(bits_of(reduce_pcm(pcm, 240)), bits_of(reduce_buckets(pcm_to_samples(bytes), 240))) << amplitude;
    }
    const PcmBuffer silence = buffer_of(std::string(16000, '\0'), 1000);
    EXPECT_EQ(bits_of(reduce_pcm(silence, 240)), std::vector<uint32_t>(240, 0u));
}

TEST(WaveformPcmBuffer, KnownValuesFromBlocks) {
    // 16384, -32768, 0, 8192 in blocks of one sample each.
    const std::string bytes("\x00\x40\x00\x80\x00\x00\x00\x20", 8);
    const PcmBuffer pcm = buffer_of(bytes, 2, 1);
    EXPECT_EQ(bits_of(reduce_pcm(pcm, 4)), bits_of({0.5f, 1.0f, 0.0f, 0.25f}));
}

TEST(WaveformPcmBuffer, BlocksKeepEveryByteInOrder) {
    const std::string bytes = random_pcm(10007, 99);
    for (size_t block : {2u, 6u, 4096u}) {
        for (size_t piece : {1u, 5u, 4096u, 20000u}) {
            const PcmBuffer pcm = buffer_of(bytes, block, piece);
            std::string back;
            size_t samples = 0;
            pcm.for_each_run(0, pcm.samples(), [&](const unsigned char* p, size_t n) {
                back.append(reinterpret_cast<const char*>(p), 2 * n);
                samples += n;
            });
            EXPECT_EQ(samples, 5003u);
            EXPECT_EQ(back, bytes.substr(0, 10006)) << block << " " << piece;
        }
    }
}

}  // namespace
