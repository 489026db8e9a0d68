// Cache names, the frame-time text, the exact ffmpeg argument lists, the
// permit count and the exit-code text of the media engines.
#include <sched.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_core.hpp"
#include "media/thumb_engine.hpp"
#include "media/waveform_engine.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace {

using namespace lumevra::media;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;

// The digest of the bytes as the system's md5sum prints it.
std::string md5sum_of(const TempDir& dir, const std::string& bytes) {
    // The key text is written to a file in the temporary folder so md5sum reads exactly those
    // bytes, bars, spaces and non-ASCII characters included; each call overwrites the same file.
    auto file = dir / "key";
    spit(file, bytes);
    lumevra::SpawnOptions o;
    o.program = "md5sum";
    o.args = {file.string()};
    auto out = lumevra::run_to_completion(o);
    if (!out || !out->status.success()) throw std::runtime_error("md5sum failed");
    // md5sum prints the 32 hex digits first, then the file name, so only the first 32 characters
    // are kept.
    return out->out.substr(0, 32);
}

TEST(MediaNames, ThumbAndWaveformNamesAreTheMd5OfTheKeyText) {
    TempDir dir;
    struct Case {
        std::string src;
        uint64_t ts_ms;
        uint32_t max_w;
        const char* thumb_key;
    };
    // The cases cover zeros, a path whose "." is left as written, bars inside the path that the
    // key's bar separator does not escape, both integer maxima printed in full, non-ASCII text,
    // and an empty source that makes the key start with a bar.
    const Case cases[] = {
        {"/m/a.mp4", 1500, 240, "/m/a.mp4|1500|240"},
        {"/m/a.mp4", 0, 0, "/m/a.mp4|0|0"},
        {"/m/./a.mp4", 1500, 240, "/m/./a.mp4|1500|240"},
        {"/v/clip|with|bars.mov", 18446744073709551615ull, 4294967295u,
         "/v/clip|with|bars.mov|18446744073709551615|4294967295"},
        {"/媒体/片段 1.mp4", 61234, 320, "/媒体/片段 1.mp4|61234|320"},
        {"", 1, 1, "|1|1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thumb_key);
        EXPECT_EQ(thumb_key_text(c.src, c.ts_ms, c.max_w), c.thumb_key);
        EXPECT_EQ(thumb_file_name(c.src, c.ts_ms, c.max_w), md5sum_of(dir, c.thumb_key) + ".webp");
        // The waveform key has no timestamp: just the source and the width joined by one bar, e.g.
        // "/m/a.mp4|240".
        const std::string wave_key = c.src + "|" + std::to_string(c.max_w);
        EXPECT_EQ(waveform_key_text(c.src, c.max_w), wave_key);
        EXPECT_EQ(waveform_file_name(c.src, c.max_w), md5sum_of(dir, wave_key) + ".f32");
    }
    // Two spellings of one file are two names.
    EXPECT_NE(thumb_file_name("/m/a.mp4", 1500, 240), thumb_file_name("/m/./a.mp4", 1500, 240));
}

TEST(MediaNames, SecondsTextHasExactlyThreeDecimals) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0.000"},          {1, "0.001"},          {999, "0.999"},
        {1000, "1.000"},       {1500, "1.500"},       {61234, "61.234"},
        {3600000, "3600.000"}, {86399999, "86399.999"}, {18446744073709551615ull, "18446744073709552.000"},
    };
    // Milliseconds become whole seconds and a three-digit remainder: 61234 gives "61.234" and 1
    // gives "0.001". The largest value expects "...552.000", so at that size the text is rounded
    // rather than exact.
    for (const auto& [ms, text] : cases) EXPECT_EQ(seconds_text(ms), text) << ms;
}

TEST(MediaNames, ThumbnailArgumentsAreTheEighteenInOrder) {
    const std::vector<std::string> expected = {
        "-hide_banner", "-loglevel", "error", "-y", "-ss", "61.234", "-i", "/m/a b.mp4", "-frames:v", "1",
        "-vf", "scale=0:-1", "-an", "-c:v", "libwebp", "-quality", "78", "/c/thumbs/x.webp"};
    // A width of 0 goes through unchanged into "scale=0:-1". The space in the source stays inside
    // one argument, and "-ss" comes before "-i".
    EXPECT_EQ(thumb_ffmpeg_args("/m/a b.mp4", 61234, 0, "/c/thumbs/x.webp"), expected);
}

TEST(MediaNames, WaveformArgumentsAreTheFourteenInOrder) {
    const std::vector<std::string> expected = {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                               "-starts-with-dash.wav", "-vn", "-ac", "1", "-ar", "8000",
                                               "-f", "s16le", "-"};
    // A source that begins with a dash still follows "-i" as an argument of its own. The final "-"
    // sends signed 16-bit little-endian mono PCM at 8000 Hz to standard output.
    EXPECT_EQ(waveform_ffmpeg_args("-starts-with-dash.wav"), expected);
}

TEST(MediaPermits, HalfTheProcessorsAtLeastOneAndTwoWhenUnknown) {
    const std::pair<std::optional<unsigned>, size_t> cases[] = {
        {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {8, 4}, {10, 5}, {64, 32}, {std::nullopt, 2},
    };
    // The count is halved and rounded down, with a floor of one: 5 gives 2, 3 gives 1, and 1 gives
    // 1 rather than 0.
    for (const auto& [p, permits] : cases)
        EXPECT_EQ(permits_for(p), permits) << (p ? std::to_string(*p) : "unknown");
}

// The count follows the processors this process may run on, not the machine's.
TEST(MediaPermits, EnginesFollowTheProcessorsAvailableToTheProcess) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> cpus;
    // Collects the processors this process may use now, so every subset below is drawn from them.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &original)) cpus.push_back(c);
    // Takes one, four and all of the allowed processors; four is skipped on a machine with fewer.
    for (size_t take : {size_t{1}, size_t{4}, cpus.size()}) {
        if (take > cpus.size()) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < take; ++i) CPU_SET(cpus[i], &set);
        // With pid 0 the affinity applies to the calling thread, and both engines are built on
        // that same thread afterwards.
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(available_parallelism(), std::optional<unsigned>(static_cast<unsigned>(take)));
        ThumbEngine thumbs("/nonexistent/thumbs", "/nonexistent/ffmpeg");
        WaveformEngine waves("/nonexistent/waveforms", "/nonexistent/ffmpeg");
        // With take 4 each engine gets 2 permits; with take 1, 1/2 is 0 and the floor of one
        // applies.
        EXPECT_EQ(thumbs.permits(), std::max<size_t>(take / 2, 1)) << take;
        EXPECT_EQ(waves.permits(), std::max<size_t>(take / 2, 1)) << take;
    }
    // Puts the original set back so later tests in this process can use every processor again.
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    // Construction touches no file.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent"));
}

TEST(MediaNames, ExitCodeText) {
    EXPECT_EQ(exit_code_text({true, 0}), "Some(0)");
    EXPECT_EQ(exit_code_text({true, 1}), "Some(1)");
    EXPECT_EQ(exit_code_text({true, 255}), "Some(255)");
    // When there is no exit code (exited is false, here signal 9), the text is "None" whatever the
    // number.
    EXPECT_EQ(exit_code_text({false, 9}), "None");
}

TEST(MediaNames, SourceWithANulByteNamesNothing) {
    TempDir dir;
    spit(dir / "a", "x");
    // The control pair: without a NUL, the answer follows the file system.
    EXPECT_TRUE(source_exists((dir / "a").string()));
    EXPECT_FALSE(source_exists((dir / "b").string()));
    // The system would see only the part before the NUL, which exists.
    EXPECT_FALSE(source_exists((dir / "a").string() + std::string("\0/ignored", 9)));
}

}  // namespace
