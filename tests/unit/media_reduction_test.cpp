// The waveform reduction compared bit for bit, the PCM and blob forms, and
// the exact answer texts: 32-bit floats in their shortest form, records with
// their keys in field order.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/thumb_cmd.hpp"
#include "media/waveform_engine.hpp"
#include "sys/json.hpp"

namespace {

using namespace lumevra::media;
using lumevra::json;

// Writes each sample as two bytes, low byte first. Going through uint16_t keeps a negative value's
// two's-complement bits, so -32768 becomes 0x00 then 0x80.
std::string pcm_of(const std::vector<int16_t>& samples) {
    std::string bytes;
    for (int16_t s : samples) {
        auto u = static_cast<uint16_t>(s);
        bytes += static_cast<char>(u & 0xff);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

// Floats are compared by their bit patterns, so -0.0 against 0.0, or a one-bit rounding
// difference, fails where == would accept it.
std::vector<uint32_t> bits_of(const std::vector<float>& values) {
    std::vector<uint32_t> bits;
    for (float v : values) bits.push_back(std::bit_cast<uint32_t>(v));
    return bits;
}

TEST(WaveformReduction, OneSamplePerBucketLosesTheFactorExactly) {
    // 16384, -32768, 0, 8192: each bucket's value is |x| times the factor, and
    // dividing by the largest takes the factor out again.
    auto samples = pcm_to_samples(pcm_of({16384, -32768, 0, 8192}));
    // Each sample is divided by 32768, so -32768 maps to exactly -1.0 and 16384 maps to 0.5.
    ASSERT_EQ(samples, (std::vector<float>{0.5f, -1.0f, 0.0f, 0.25f}));
    // Bucket values are magnitudes: the negative sample gives the largest bucket, 1.0.
    EXPECT_EQ(bits_of(reduce_buckets(samples, 4)), bits_of({0.5f, 1.0f, 0.0f, 0.25f}));
}

TEST(WaveformReduction, FewerSamplesThanBucketsLeavesTheRestZero) {
    std::vector<int16_t> pcm;
    // The samples alternate in sign and grow by 300 (300, -600, 900, ...), so the last one,
    // -30000, is the loudest and bucket 99 normalises to 1.0.
    for (int k = 0; k < 100; ++k) pcm.push_back(static_cast<int16_t>((k + 1) * 300 * (k % 2 ? -1 : 1)));
    auto samples = pcm_to_samples(pcm_of(pcm));
    auto values = reduce_buckets(samples, 240);
    ASSERT_EQ(values.size(), 240u);
    // Each of the first 100 buckets holds exactly its own sample: |x|·f / (|x_max|·f).
    const float top = std::fabs(samples[99]) * kPeakRmsFactor;
    for (int k = 0; k < 100; ++k) {
        const float own = std::fabs(samples[k]) * kPeakRmsFactor;
        EXPECT_EQ(std::bit_cast<uint32_t>(values[k]), std::bit_cast<uint32_t>(own / top)) << k;
    }
    // With 100 samples in 240 buckets, buckets 100 and up receive no sample and must be exactly
    // +0.0.
    for (int k = 100; k < 240; ++k) EXPECT_EQ(std::bit_cast<uint32_t>(values[k]), 0u) << k;
    EXPECT_EQ(values[99], 1.0f);
}

TEST(WaveformReduction, BucketsShareASampleWhereTheBoundaryIsNotWhole) {
    // 10 samples into 4 buckets (step 2.5): ranges 0-2, 2-4, 5-7 and 7-9. A
    // lone loud sample shows which buckets reach it.
    struct Case {
        int loud;              // the position of the one sample that is not quiet
        std::vector<int> hit;  // the buckets whose range includes it
    };
    // The boundary at 5.0 is whole, so samples 4 and 5 each land in one bucket; the boundaries at
    // 2.5 and 7.5 put samples 2 and 7 in two buckets each.
    const Case cases[] = {{0, {0}}, {2, {0, 1}}, {3, {1}}, {4, {1}}, {5, {2}}, {7, {2, 3}}, {9, {3}}};
    for (const auto& c : cases) {
        std::vector<int16_t> pcm(10, 0);
        pcm[c.loud] = 16384;
        auto values = reduce_buckets(pcm_to_samples(pcm_of(pcm)), 4);
        for (int b = 0; b < 4; ++b) {
            bool in = std::find(c.hit.begin(), c.hit.end(), b) != c.hit.end();
            // Only nonzero matters here: a bucket that reaches the loud sample is above zero, and
            // every other bucket stays at zero.
            EXPECT_EQ(values[b] > 0.0f, in) << "sample " << c.loud << " bucket " << b;
        }
    }
}

TEST(WaveformReduction, RmsTermUsesSinglePrecisionInSampleOrder) {
    // Bucket 0: three equal samples of 0.5 (rms·f beats the peak); bucket 1:
    // one loud sample among quiet ones (the peak wins).
    auto samples = pcm_to_samples(pcm_of({16384, 16384, 16384, 0, 0, 30000}));
    auto values = reduce_buckets(samples, 2);
    // The squares of 0.5 are 0.25 each, summed left to right in float to 0.75, then divided by the
    // count of 3.
    const float sum0 = (0.25f + 0.25f) + 0.25f;
    const float v0 = std::sqrt(sum0 / 3.0f) * kPeakRmsFactor;
    const float x = 30000.0f / 32768.0f;
    // Bucket 1 holds 0, 0 and x, summed in that same order so the rounding matches. Its value is
    // then the larger of the peak x and the scaled RMS.
    const float sum1 = (0.0f + 0.0f * 0.0f) + x * x;
    const float rms1 = std::sqrt(sum1 / 3.0f) * kPeakRmsFactor;
    const float v1 = x > rms1 ? x : rms1;
    // Both buckets are divided by the larger of the two, so one of them comes out as exactly 1.0.
    const float top = v0 > v1 ? v0 : v1;
    EXPECT_EQ(bits_of(values), bits_of({v0 / top, v1 / top}));
}

TEST(WaveformReduction, SilenceStaysZero) {
    for (uint32_t buckets : {4u, 240u, 4096u}) {
        // 16000 zero bytes are 8000 silent samples. A division by a zero maximum would give NaN,
        // which this bit check rejects.
        auto values = reduce_buckets(pcm_to_samples(std::string(16000, '\0')), buckets);
        ASSERT_EQ(values.size(), buckets);
        for (float v : values) ASSERT_EQ(std::bit_cast<uint32_t>(v), 0u);
    }
    // Two samples are the least that reaches the reduction.
    EXPECT_EQ(bits_of(reduce_buckets(pcm_to_samples(std::string(4, '\0')), 4)), bits_of({0, 0, 0, 0}));
}

TEST(WaveformReduction, LargestBucketIsExactlyOneAndAllInRange) {
    // The fixed seed keeps the 48001 samples the same on every run. The odd count gives a step
    // that is not whole (48001/240), so buckets differ in size.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<int16_t> pcm(48001);
    for (auto& s : pcm) s = static_cast<int16_t>(dist(rng));
    auto values = reduce_buckets(pcm_to_samples(pcm_of(pcm)), 240);
    float top = 0;
    for (float v : values) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
        top = std::max(top, v);
    }
    // The maximum has to equal 1.0 exactly, not just come close.
    EXPECT_EQ(top, 1.0f);
}

TEST(WaveformPcm, LittleEndianSixteenBitAndAnOddByteIgnored) {
    // Nine bytes: the ninth has no partner and has to be dropped, not read as half a sample.
    const std::string bytes("\x00\x80\xff\x7f\x01\x00\xff\xff\x42", 9);
    auto samples = pcm_to_samples(bytes);
    ASSERT_EQ(samples.size(), 4u);
    // Each expected value is the signed 16-bit sample divided by 32768, so results run from -1.0
    // up to just below 1.0.
    EXPECT_EQ(samples[0], -1.0f);
    EXPECT_EQ(samples[1], 32767.0f / 32768.0f);
    EXPECT_EQ(samples[2], 1.0f / 32768.0f);
    EXPECT_EQ(samples[3], -1.0f / 32768.0f);
}

TEST(WaveformBlob, LittleEndianFloatsWithoutHeader) {
    const std::vector<float> values = {0.5f, 1.0f, 0.0f, 0.33333334f};
    const std::string blob = encode_blob(values);
    // The blob is the floats' bytes back to back, four per float with no length or header, 16
    // bytes for these four.
    ASSERT_EQ(blob, std::string("\x00\x00\x00\x3f\x00\x00\x80\x3f\x00\x00\x00\x00\xab\xaa\xaa\x3e", 16));
    EXPECT_EQ(decode_blob(blob), std::optional<std::vector<float>>(values));
    // An empty blob decodes to an empty list. Seven bytes is not a multiple of four, so decoding
    // fails.
    EXPECT_EQ(decode_blob(""), std::optional<std::vector<float>>(std::vector<float>{}));
    EXPECT_EQ(decode_blob(blob.substr(0, 7)), std::nullopt);
}

TEST(AnswerText, FloatsAreTheirShortestFormWithAFractionOrExponent) {
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {0.25f, "0.25"},
        {0.33333334f, "0.33333334"},
        {0.1f, "0.1"},
        {1.0f / 32768.0f, "0.000030517578"},
        {1.0f / 327680.0f, "0.0000030517579"},
        {1.0f / 3276800.0f, "3.0517577e-7"},
        {0.000123f, "0.000123"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {123456.0f, "123456.0"},
        {1e13f, "1e13"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    // Whole values keep ".0". Very small and very large values switch to an exponent with no plus
    // sign or padding, such as "1e-7" and "1e13", while 0.000001 stays in plain form. Infinities
    // and NaN become null.
    for (const auto& [v, text] : cases) EXPECT_EQ(f32_json_text(v), text);
}

TEST(AnswerText, FloatTextReadsBackAsTheSameFloat) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> dist;
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns reach subnormals and extreme exponents that the table cannot list.
        // Infinities and NaN are skipped because they print as null.
        float v = std::bit_cast<float>(dist(rng));
        if (!std::isfinite(v)) continue;
        std::string text = f32_json_text(v);
        ASSERT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
        // Reading the text back with strtof has to give the identical bit pattern, the sign
        // included.
        ASSERT_EQ(std::bit_cast<uint32_t>(std::strtof(text.c_str(), nullptr)), std::bit_cast<uint32_t>(v)) << text;
        // And JSON readers take it.
        ASSERT_TRUE(json::accept(text)) << text;
    }
}

TEST(AnswerText, WaveformResultKeysInFieldOrder) {
    // The quotes inside the source are escaped, and the floats use the same shortest text, so 1.0
    // keeps its fraction.
    EXPECT_EQ(waveform_result_text("/m/a \"b\".wav", 4, {0.5f, 1.0f, 0.0f, 0.25f}),
              R"({"src":"/m/a \"b\".wav","buckets":4,"samples":[0.5,1.0,0.0,0.25]})");
    EXPECT_EQ(waveform_result_text("/s", 4, {}), R"({"src":"/s","buckets":4,"samples":[]})");
}

TEST(AnswerText, ThumbResultKeysInFieldOrder) {
    // A missing url or error is written as null rather than left out, and ts_ms prints its full
    // 64-bit value.
    EXPECT_EQ(thumb_result_text({"/m/a.mp4", 1500, "file:///c/x.webp", std::nullopt}),
              R"({"src":"/m/a.mp4","ts_ms":1500,"url":"file:///c/x.webp","error":null})");
    EXPECT_EQ(thumb_result_text({"/m/ü.mp4", 18446744073709551615ull, std::nullopt, "source not found: /m/ü.mp4"}),
              R"({"src":"/m/ü.mp4","ts_ms":18446744073709551615,"url":null,"error":"source not found: /m/ü.mp4"})");
}

TEST(AnswerText, VerbatimValuesAreWrittenAsGivenWhereverTheySit) {
    json v = json::object();
    // A verbatim value keeps its inner key order ("b" before "a") and its number text exactly as
    // given.
    v["z"] = lumevra::json_verbatim(R"({"b":1,"a":0.1})");
    v["a"] = json::array({1, lumevra::json_verbatim("1.0"), "x"});
    // An object built by the program keeps the order its fields were set in.
    EXPECT_EQ(lumevra::json_compact(v), R"({"z":{"b":1,"a":0.1},"a":[1,1.0,"x"]})");
    // Only a value made by json_verbatim gives back its stored text; a plain string gives nothing.
    EXPECT_EQ(lumevra::verbatim_text(v["z"]), std::optional<std::string>(R"({"b":1,"a":0.1})"));
    EXPECT_EQ(lumevra::verbatim_text(json("text")), std::nullopt);
    // A binary value of any other kind is not taken for one.
    EXPECT_EQ(lumevra::verbatim_text(json::binary({1, 2}, 7)), std::nullopt);
    // Ordinary values keep their usual text.
    json plain = json::parse(R"({"b": [1, 2.5, {"d": null}], "a": "é\u0001"})");
    EXPECT_EQ(lumevra::json_compact(plain), plain.dump());
}

}  // namespace
