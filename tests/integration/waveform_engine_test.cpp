// Waveforms through the real ffmpeg on tones, silence and videos made at test
// time, and through stand-ins that write chosen PCM bytes: bucket counts,
// exact answer text, blobs, and the failure table.
#include <bit>
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media_support.hpp"

namespace lumevra::media_testing {
namespace {

using media::WaveformEngine;
using media::waveform_file_name;

// Each test gets its own TempDir. The engine writes blobs under cache, and the recorded arguments
// of every ffmpeg spawn land under runs, so counting them shows whether an answer needed a new
// decode.
class Waveforms : public ::testing::Test {
protected:
    TempDir dir;
    stdfs::path cache = dir / "cache/waveforms";
    stdfs::path runs = dir / "runs";

    // A stand-in that records its arguments, then runs `body`.
    stdfs::path script(const std::string& body) {
        // The runs folder must exist before record_args has the program write into it.
        stdfs::create_directories(runs);
        return stand_in(dir / "ffmpeg", record_args(runs) + "\n" + body);
    }
    // A stand-in that writes exactly these bytes of PCM.
    stdfs::path pcm_script(const std::string& bytes) {
        // The PCM goes to a file that the program cats to stdout, so the engine reads exactly
        // these bytes whatever the input file is.
        write_exact(dir / "pcm", bytes);
        return script("cat '" + (dir / "pcm").string() + "'");
    }
    // Tests compare this before and after a call to prove that the memo, the blob or an early
    // argument check answered without a spawn.
    size_t run_count() const { return recorded_runs(runs).size(); }
};

// Encodes each sample as two bytes, low byte first, matching the s16le format the engine asks
// ffmpeg for. For example, 16384 (0x4000) gives the bytes 0x00 then 0x40.
std::string pcm_of(const std::vector<int16_t>& samples) {
    std::string bytes;
    for (int16_t s : samples) {
        auto u = static_cast<uint16_t>(s);
        bytes += static_cast<char>(u & 0xff);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

// Runs the real tone through counting_ffmpeg with the default bucket count. The answer text is
// checked, not just parsed, so the key order src, buckets, samples is part of the contract. The
// same floats must come back from the in-memory memo and then from the blob on disk, with ffmpeg
// spawned once.
TEST_F(Waveforms, RealToneGivesNormalisedPeaksKeptInMemoAndBlob) {
    auto ffmpeg = counting_ffmpeg(dir / "ffmpeg", runs);
    const std::string src = Media::tone().string();
    WaveformEngine engine(cache, ffmpeg);
    MediaApp app(nullptr, &engine);
    auto a = app.call("waveform_extract", {{"src", src}});
    ASSERT_TRUE(a.ok) << a.text;
    json answer = json::parse(a.text);
    // rfind with position 0 returns 0 only when the text starts with the given prefix.
    EXPECT_EQ(a.text.rfind(R"({"src":)" + json(src).dump() + R"(,"buckets":240,"samples":[)", 0), 0u) << a.text;
    ASSERT_EQ(answer["samples"].size(), 240u);
    std::vector<float> values;
    for (const auto& v : answer["samples"]) values.push_back(v.get<float>());
    // A maximum of exactly 1.0 shows the buckets are scaled by the loudest one.
    EXPECT_EQ(*std::max_element(values.begin(), values.end()), 1.0f);
    for (float v : values) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    // The blob holds exactly these values, little-endian.
    const stdfs::path blob = cache / waveform_file_name(src, 240);
    std::string bytes = read_all(blob);
    // 240 buckets times 4 bytes per float is 960.
    ASSERT_EQ(bytes.size(), 960u);
    EXPECT_EQ(media::decode_blob(bytes), std::optional<std::vector<float>>(values));
    EXPECT_EQ(run_count(), 1u);
    // Again from the memo, then from the blob in a new engine: no ffmpeg.
    EXPECT_EQ(app.call("waveform_extract", {{"src", src}, {"buckets", nullptr}}).text, a.text);
    // A new engine has an empty memo, so this answer can only come from the blob file.
    WaveformEngine again(cache, ffmpeg);
    EXPECT_EQ(again.extract(src, 240).value(), values);
    EXPECT_EQ(run_count(), 1u);
    EXPECT_EQ(all_files(cache), std::vector<std::string>{blob.filename().string()});
}

// Silence is expected to give exactly 0.0 in every bucket. A video with no audio stream makes
// ffmpeg exit with status 1, and that status becomes the answer text.
TEST_F(Waveforms, SilenceIsAllZeroAndAVideoWithoutSoundFails) {
    WaveformEngine engine(cache, real_ffmpeg());
    MediaApp app(nullptr, &engine);
    auto a = app.call("waveform_extract", {{"src", Media::silence().string()}, {"buckets", 4}});
    EXPECT_EQ(a.text, R"({"src":)" + json(Media::silence().string()).dump() + R"(,"buckets":4,"samples":[0.0,0.0,0.0,0.0]})");
    auto v = app.call("waveform_extract", {{"src", Media::video_with_sound().string()}, {"buckets", 16}});
    ASSERT_TRUE(v.ok) << v.text;
    EXPECT_EQ(json::parse(v.text)["samples"].size(), 16u);
    auto mute = app.call("waveform_extract", {{"src", Media::video().string()}});
    EXPECT_FALSE(mute.ok);
    EXPECT_EQ(mute.text, "ffmpeg exited Some(1)");
}

// The arguments ask for mono 8000 Hz signed 16-bit little-endian audio on stdout, with video
// dropped and stdin unused; with the source path that makes fourteen.
TEST_F(Waveforms, ArgumentsAreExactlyTheFourteen) {
    auto ffmpeg = pcm_script(pcm_of({1, 2, 3, 4}));
    const std::string src = Media::tone().string();
    WaveformEngine engine(cache, ffmpeg);
    ASSERT_TRUE(engine.extract(src, 4));
    auto all = recorded_runs(runs);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-i", src, "-vn",
                                                "-ac", "1", "-ar", "8000", "-f", "s16le", "-"}));
}

// 9000 samples are enough for any bucket count here. Valid counts run from 4 to 4096 inclusive,
// and absent or null means 240.
TEST_F(Waveforms, BucketCountsAndTheirLimits) {
    auto ffmpeg = pcm_script(pcm_of(std::vector<int16_t>(9000, 1000)));
    const std::string src = Media::tone().string();
    WaveformEngine engine(cache, ffmpeg);
    MediaApp app(nullptr, &engine);
    struct Case {
        const char* label;
        json buckets;
        bool absent;
        std::optional<size_t> count;  // nullopt: out of range
    };
    const Case cases[] = {{"absent", nullptr, true, 240},    {"null", nullptr, false, 240},
                          {"3", 3, false, std::nullopt},     {"4", 4, false, 4},
                          {"4096", 4096, false, 4096},       {"4097", 4097, false, std::nullopt},
                          {"0", 0, false, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json args = {{"src", src}};
        if (!c.absent) args["buckets"] = c.buckets;
        const size_t runs_before = run_count();
        auto a = app.call("waveform_extract", args);
        if (!c.count) {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.text, fmt::format("buckets out of range (4..=4096): {}", c.buckets.get<uint32_t>()));
            // A count out of range is refused before ffmpeg is spawned.
            EXPECT_EQ(run_count(), runs_before);
            continue;
        }
        ASSERT_TRUE(a.ok) << a.text;
        json answer = json::parse(a.text);
        EXPECT_EQ(answer["buckets"], *c.count);
        EXPECT_EQ(answer["samples"].size(), *c.count);
        // The blob for each accepted count holds 4 bytes per bucket, e.g. 4096 buckets give 16384
        // bytes.
        EXPECT_EQ(read_all(cache / waveform_file_name(src, uint32_t(*c.count))).size(), *c.count * 4);
    }
    // A negative value fails while the arguments are parsed, before the range check, so its
    // message differs from the out-of-range one.
    EXPECT_EQ(app.call("waveform_extract", {{"src", src}, {"buckets", -1}}).text,
              "invalid args `buckets` for command `waveform_extract`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(app.call("waveform_extract", {{"buckets", 4}}).text,
              "invalid args `src` for command `waveform_extract`: command waveform_extract missing required key src");
}

// Expected texts traced by hand. For four samples in 4 buckets the magnitudes 16384, 32768, 0 and
// 8192 divided by the peak 32768 give 0.5, 1.0, 0.0 and 0.25. A trailing odd byte is ignored. In
// the shared case the expected text counts the sample at index 1 toward both bucket 0 and bucket
// 1. Input shorter than one whole sample fails.
TEST_F(Waveforms, ChosenPcmGivesTheExactAnswerText) {
    struct Case {
        const char* label;
        std::string pcm;
        uint32_t buckets;
        const char* answer;  // after the src; nullptr: fails with no samples
    };
    std::string hundred;
    // 100 samples of 16384, except index 50 at -32768, the loudest magnitude.
    for (int k = 0; k < 100; ++k) hundred += pcm_of({int16_t(k == 50 ? -32768 : 16384)});
    std::string hundred_answer = R"("buckets":240,"samples":[)";
    // With 100 samples in 240 buckets, buckets 0 to 99 each hold one sample and read 0.5, bucket
    // 50 reads 1.0, and the empty buckets from 100 on read 0.0.
    for (int k = 0; k < 240; ++k) hundred_answer += (k ? "," : "") + std::string(k == 50 ? "1.0" : k < 100 ? "0.5" : "0.0");
    hundred_answer += "]}";
    const Case cases[] = {
        {"four samples", pcm_of({16384, -32768, 0, 8192}), 4, R"("buckets":4,"samples":[0.5,1.0,0.0,0.25]})"},
        {"two samples", pcm_of({0, 16384}), 4, R"("buckets":4,"samples":[0.0,1.0,0.0,0.0]})"},
        {"two samples and an odd byte", pcm_of({0, 16384}) + "\x7f", 4, R"("buckets":4,"samples":[0.0,1.0,0.0,0.0]})"},
        {"a sample shared by two buckets", pcm_of({0, 10000, 0, 0, 0, 0}), 4, R"("buckets":4,"samples":[1.0,1.0,0.0,0.0]})"},
        {"fewer samples than buckets", hundred, 240, hundred_answer.c_str()},
        {"no bytes", "", 4, nullptr},
        {"one byte", "\x01", 4, nullptr},
        {"three bytes", "\x01\x02\x03", 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own folder and engine, so no blob or memo carries over from the case
        // before.
        TempDir d;
        write_exact(d / "pcm", c.pcm);
        auto ffmpeg = stand_in(d / "ffmpeg", "cat '" + (d / "pcm").string() + "'");
        WaveformEngine engine(d / "waveforms", ffmpeg);
        MediaApp app(nullptr, &engine);
        const std::string src = Media::tone().string();
        auto a = app.call("waveform_extract", {{"src", src}, {"buckets", c.buckets}});
        if (!c.answer) {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.text, "ffmpeg produced no audio samples");
            // A failed decode leaves no blob behind.
            EXPECT_EQ(all_files(d / "waveforms"), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(a.text, R"({"src":)" + json(src).dump() + "," + c.answer);
    }
}

// body is the shell text the program runs, or the word MISSING, which means no program stands at
// the path.
struct FailCase {
    const char* label;
    const char* body;
    const char* error;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

// Mixing in the Waveforms fixture lets the table cases reuse script and run_count.
class WaveformFailures : public Waveforms, public ::testing::WithParamInterface<FailCase> {};

TEST_P(WaveformFailures, AnswerTheErrorAndKeepNothing) {
    const FailCase& c = GetParam();
    stdfs::path ffmpeg = std::string(c.body) == "MISSING" ? dir / "no-ffmpeg" : script(c.body);
    const std::string src = Media::tone().string();
    WaveformEngine engine(cache, ffmpeg);
    // The second attempt must fail the same way. That shows failures are neither memoised nor
    // cached, and it is why a present program is expected to have run twice.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto r = engine.extract(src, 240);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(all_files(cache), std::vector<std::string>{});
    }
    EXPECT_EQ(engine.memo_size(), 0u);
    // A missing program is never spawned, so no arguments are recorded.
    EXPECT_EQ(run_count(), std::string(c.body) == "MISSING" ? 0u : 2u);
}

// A nonzero exit is reported as Some with its status and a kill by signal as None. Output printed
// before a failing exit is not kept, and a clean exit with empty stdout counts as no samples.
INSTANTIATE_TEST_SUITE_P(
    Table, WaveformFailures,
    ::testing::Values(FailCase{"missing_ffmpeg", "MISSING", "spawn ffmpeg: No such file or directory (os error 2)"},
                      FailCase{"exit_1", "printf 'abcdefgh'; exit 1", "ffmpeg exited Some(1)"},
                      FailCase{"exit_2_silently", "exit 2", "ffmpeg exited Some(2)"},
                      FailCase{"killed_by_a_signal", "printf 'abcdefgh'; kill -KILL $$", "ffmpeg exited None"},
                      FailCase{"no_samples", "exit 0", "ffmpeg produced no audio samples"}),
    [](const auto& p) { return std::string(p.param.label); });

// Neither a missing path nor a path with an embedded NUL spawns ffmpeg. A blob already in the
// cache is answered even when its source is gone.
TEST_F(Waveforms, SourceChecksComeAfterTheBlob) {
    auto ffmpeg = pcm_script(pcm_of({1, 2}));
    WaveformEngine engine(cache, ffmpeg);
    const std::string missing = (dir / "gone.wav").string();
    auto r = engine.extract(missing, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source not found: " + missing);
    // The two-character string appends a NUL byte and then an x.
    const std::string with_nul = Media::tone().string() + std::string("\0x", 2);
    r = engine.extract(with_nul, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source not found: " + with_nul);
    EXPECT_EQ(run_count(), 0u);
    // A blob of the right size is answered although its source is gone.
    stdfs::create_directories(cache);
    write_exact(cache / waveform_file_name(missing, 4), media::encode_blob({0.25f, 0.5f, 1.0f, 0.0f}));
    EXPECT_EQ(engine.extract(missing, 4).value(), (std::vector<float>{0.25f, 0.5f, 1.0f, 0.0f}));
    EXPECT_EQ(run_count(), 0u);
}

// Only a blob of exactly 4 floats, 16 bytes, is accepted for 4 buckets. The 7-byte, empty, 12-byte
// and 20-byte files each force a new decode, shown by the run count rising by one per case, and
// the file is then overwritten with the right values.
TEST_F(Waveforms, ABlobOfAnyOtherSizeIsMadeAgain) {
    auto ffmpeg = pcm_script(pcm_of({16384, -32768, 0, 8192}));
    const std::string src = Media::tone().string();
    const stdfs::path blob = cache / waveform_file_name(src, 4);
    const std::vector<float> right = {0.5f, 1.0f, 0.0f, 0.25f};
    const std::pair<const char*, std::string> cases[] = {
        {"7 bytes", std::string("\x01\x02\x03\x04\x05\x06\x07", 7)},
        {"empty", ""},
        {"one value short", media::encode_blob({9.0f, 9.0f, 9.0f})},
        {"one value too many", media::encode_blob({9.0f, 9.0f, 9.0f, 9.0f, 9.0f})},
    };
    size_t expected_runs = 0;
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        stdfs::create_directories(cache);
        write_exact(blob, bytes);
        // A new engine per case means the memo cannot hide the bad blob.
        WaveformEngine engine(cache, ffmpeg);
        EXPECT_EQ(engine.extract(src, 4).value(), right);
        EXPECT_EQ(run_count(), ++expected_runs);
        EXPECT_EQ(read_all(blob), media::encode_blob(right));
        EXPECT_EQ(all_files(cache), std::vector<std::string>{blob.filename().string()});
    }
}

TEST_F(Waveforms, AFloodOnStandardErrorDoesNotBlockTheDecode) {
    // Far more than a pipe holds, written before any PCM.
    write_exact(dir / "pcm", pcm_of({16384, -32768, 0, 8192}));
    // If writing to stderr fails, the program exits with status 3, so the decode would fail rather
    // than pass unnoticed.
    auto ffmpeg = script("head -c 4000000 /dev/zero >&2 || exit 3\ncat '" + (dir / "pcm").string() + "'");
    WaveformEngine engine(cache, ffmpeg);
    auto r = engine.extract(Media::tone().string(), 4);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (std::vector<float>{0.5f, 1.0f, 0.0f, 0.25f}));
}

// 8000 times 180 gives 1,440,000 samples, or 2,880,000 bytes. The final 32767 is the peak, so the
// last bucket reads exactly 1.0, while the first bucket reads about 100 / 32767 ≈ 0.003, under
// 0.01.
TEST_F(Waveforms, LongPcmIsReadWhole) {
    // 3 minutes of 8 kHz PCM, three times the first reservation, with the
    // loudest sample in the very last bucket.
    std::vector<int16_t> samples(8000 * 180, 100);
    samples.back() = 32767;
    write_exact(dir / "pcm", pcm_of(samples));
    auto ffmpeg = script("cat '" + (dir / "pcm").string() + "'");
    WaveformEngine engine(cache, ffmpeg);
    auto r = engine.extract(Media::tone().string(), 240);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->back(), 1.0f);
    EXPECT_LT((*r)[0], 0.01f);
}

}  // namespace
}  // namespace lumevra::media_testing
