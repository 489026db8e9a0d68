// Every ffmpeg run is bounded, with the real ffmpeg on media made at test
// time: a run that stalls (a live playlist, a FIFO swapped in while the
// request waited) is ended with its whole group and answered an error, and
// its permit goes to the request behind it; a decode that keeps writing runs
// to its end; a thumbnail run that keeps working runs on until the ceiling;
// a run left by an exception is ended and reaped; the exit ends every run and
// answers every request. Short limits stand in for the product's 30 s and
// 10 min.
#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/ffmpeg_run.hpp"
#include "media_support.hpp"

namespace lumevra::media_testing {
namespace {

using media::MediaLimits;
using media::ThumbEngine;
using media::WaveformEngine;

constexpr MediaLimits kShort{std::chrono::seconds(3), std::chrono::seconds(20)};
const std::string kStalled = "ffmpeg stalled: no output for 3 s; ended";
const std::string kThumbStalled = "ffmpeg stalled: no progress for 3 s; ended";

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(MediaBounds, LivePlaylistsAreEndedAndTheRequestsBehindThemAnswered) {
    TempDir dir;
    const stdfs::path playlist = live_playlist(dir / "live");
    const std::string marker = dir.path().string();
    // One permit each: the ordinary requests wait behind the stalled runs.
    WaveformEngine waves(dir / "waveforms", real_ffmpeg(), 1, kShort);
    ThumbEngine thumbs(dir / "thumbs", real_ffmpeg(), 1, kShort);
    MediaApp app(&thumbs, &waves);

    auto live_wave = app.start("waveform_extract", {{"src", playlist.string()}});
    auto live_thumb = app.start("thumb_extract_one", {{"src", playlist.string()}, {"tsMs", 0}});
    ASSERT_TRUE(eventually([&] { return ffmpeg_processes(marker).size() == 2; }));
    auto tone = app.start("waveform_extract", {{"src", Media::tone().string()}, {"buckets", 8}});
    auto frame = app.start("thumb_extract_one", {{"src", Media::video().string()}, {"tsMs", 0}});
    ASSERT_TRUE(eventually([&] { return waves.waiting() == 1 && thumbs.waiting() == 1; }));
    // While the stalled runs hold the permits, nothing behind them runs.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(tone.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(frame.wait_for(0s), std::future_status::timeout);

    ASSERT_EQ(live_wave.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(live_wave.get().ok);
    EXPECT_EQ(live_wave.get().text, kStalled);
    ASSERT_EQ(live_thumb.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(live_thumb.get().ok);
    EXPECT_EQ(live_thumb.get().text, kThumbStalled);

    ASSERT_EQ(tone.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(tone.get().ok) << tone.get().text;
    ASSERT_EQ(frame.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(frame.get().ok) << frame.get().text;

    // Ended, not abandoned: no ffmpeg of this test runs, no partial file is
    // left, and only the good answers are kept.
    EXPECT_EQ(ffmpeg_processes(marker), std::vector<pid_t>{});
    EXPECT_EQ(hidden_files(dir / "thumbs"), std::vector<std::string>{});
    EXPECT_EQ(hidden_files(dir / "waveforms"), std::vector<std::string>{});
    EXPECT_EQ(all_files(dir / "thumbs").size(), 1u);
    EXPECT_EQ(all_files(dir / "waveforms").size(), 1u);
    EXPECT_EQ(waves.memo_size(), 1u);
    EXPECT_EQ(thumbs.memo_size(), 1u);
}

TEST(MediaBounds, AFifoSwappedInAfterQueueingIsEndedTheSameWay) {
    TempDir dir;
    const stdfs::path playlist = live_playlist(dir / "live");
    const std::string marker = dir.path().string();
    const stdfs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const stdfs::path wave_link = dir / "track.wav", clip_link = dir / "clip.mp4";
    stdfs::create_symlink(Media::tone(), wave_link);
    stdfs::create_symlink(Media::video(), clip_link);

    WaveformEngine waves(dir / "waveforms", real_ffmpeg(), 1, kShort);
    ThumbEngine thumbs(dir / "thumbs", real_ffmpeg(), 1, kShort);
    MediaApp app(&thumbs, &waves);
    FifoReleaser release{fifo};

    // A stalled run holds each permit; behind it a request for a regular
    // file, whose name is then made to point at the FIFO.
    auto hold_wave = app.start("waveform_extract", {{"src", playlist.string()}});
    auto hold_thumb = app.start("thumb_extract_one", {{"src", playlist.string()}, {"tsMs", 0}});
    ASSERT_TRUE(eventually([&] { return ffmpeg_processes(marker).size() == 2; }));
    auto wave = app.start("waveform_extract", {{"src", wave_link.string()}});
    auto thumb = app.start("thumb_extract_one", {{"src", clip_link.string()}, {"tsMs", 0}});
    ASSERT_TRUE(eventually([&] { return waves.waiting() == 1 && thumbs.waiting() == 1; }));
    for (const auto& link : {wave_link, clip_link}) {
        const stdfs::path swap = link.string() + ".new";
        stdfs::create_symlink(fifo, swap);
        stdfs::rename(swap, link);
    }

    for (auto* f : {&hold_wave, &hold_thumb, &wave, &thumb})
        ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(hold_wave.get().text, kStalled);
    EXPECT_EQ(hold_thumb.get().text, kThumbStalled);
    // The queued requests ran ffmpeg on the FIFO, which nobody writes.
    EXPECT_FALSE(wave.get().ok);
    EXPECT_EQ(wave.get().text, kStalled);
    EXPECT_FALSE(thumb.get().ok);
    EXPECT_EQ(thumb.get().text, kThumbStalled);
    EXPECT_EQ(ffmpeg_processes(marker), std::vector<pid_t>{});
    EXPECT_EQ(all_files(dir / "thumbs"), std::vector<std::string>{});
    EXPECT_EQ(all_files(dir / "waveforms"), std::vector<std::string>{});
}

// A stand-in that starts a helper in its group (as a program may), writes
// some PCM, and then either keeps writing with pauses shorter than the
// stall limit, or goes quiet for good.
TEST(MediaBounds, OnlyAQuietDecodeIsEndedWithItsWholeGroup) {
    struct Case {
        const char* label;
        const char* writes;  // shell lines after the first PCM
        bool stalls;
    };
    const Case cases[] = {
        {"keeps writing for longer than the limit",
         "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do sleep 0.5; head -c 1600 /dev/urandom; done", false},
        {"goes quiet", "sleep 300", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const stdfs::path helper_pid = dir / "helper.pid";
        auto ffmpeg = stand_in(dir / "ffmpeg", "sleep 300 > /dev/null & echo $! > '" + helper_pid.string() +
                                                   "'\nhead -c 1600 /dev/urandom\n" + c.writes);
        WaveformEngine waves(dir / "waveforms", ffmpeg, 1, kShort);
        const auto started = std::chrono::steady_clock::now();
        auto r = waves.extract(Media::tone().string(), 16);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(stdfs::exists(helper_pid));
        const pid_t helper = std::stoi(read_all(helper_pid));
        if (c.stalls) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), kStalled);
            EXPECT_EQ(all_files(dir / "waveforms"), std::vector<std::string>{});
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), 16u);
            EXPECT_GT(took, 5s) << "the decode was cut short";
        }
        // The helper was in the run's group: the end of the run ended it
        // too, and a run that ended by itself leaves it alone.
        if (c.stalls) {
            EXPECT_TRUE(eventually([&] { return process_gone(helper); }, 5s)) << "helper " << helper << " runs on";
        } else {
            EXPECT_FALSE(process_gone(helper));
            ::kill(helper, SIGKILL);
        }
    }
}

// A thumbnail run that never stops working, by using the processor or by
// reading its source a little at a time, outlives the stall limit and is
// ended at the ceiling with its whole group; the request behind it then runs.
TEST(MediaBounds, AThumbnailRunThatKeepsWorkingEndsAtTheCeiling) {
    struct Case {
        const char* label;
        const char* body;
    };
    const Case cases[] = {
        {"computes", "while :; do :; done"},
        {"reads its source slowly",
         "while [ $# -gt 1 ] && [ \"$1\" != -i ]; do shift; done\n"
         "while :; do\n"
         "  exec 3< \"$2\"\n"
         "  while read -r -N 256 -u 3 _; do sleep 0.1; done\n"
         "done"},
    };
    constexpr MediaLimits kLimits{std::chrono::seconds(2), std::chrono::seconds(6)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string marker = dir.path().string();
        const stdfs::path real = real_ffmpeg();
        // Only the first run works for ever; the one behind it is the real ffmpeg.
        const stdfs::path once = dir / "once";
        auto ffmpeg = stand_in(dir / "ffmpeg", "if mkdir '" + once.string() + "' 2>/dev/null; then\n" + c.body +
                                                   "\nfi\nexec '" + real.string() + "' \"$@\"");
        ThumbEngine thumbs(dir / "thumbs", ffmpeg, 1, kLimits);
        MediaApp app(&thumbs, nullptr);
        const auto started = std::chrono::steady_clock::now();
        auto working = app.start("thumb_extract_one", {{"src", Media::video().string()}, {"tsMs", 0}});
        ASSERT_TRUE(eventually([&] { return ffmpeg_processes(marker).size() == 1; }));
        auto behind = app.start("thumb_extract_one", {{"src", Media::video().string()}, {"tsMs", 1000}});

        ASSERT_EQ(working.wait_for(30s), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(working.get().ok);
        EXPECT_EQ(working.get().text, "ffmpeg did not finish within 6 s; ended");
        EXPECT_GE(took, kLimits.thumbnail_ceiling);
        EXPECT_LT(took, kLimits.thumbnail_ceiling + 5s);
        ASSERT_EQ(behind.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(behind.get().ok) << behind.get().text;
        EXPECT_EQ(ffmpeg_processes(marker), std::vector<pid_t>{});
        EXPECT_EQ(hidden_files(dir / "thumbs"), std::vector<std::string>{});
        EXPECT_EQ(all_files(dir / "thumbs").size(), 1u);
    }
}

// The pipe and the child are released whichever way the reader leaves a run.
TEST(MediaBounds, ARunLeftByAnExceptionIsEndedAndReaped) {
    TempDir dir;
    media::FfmpegRuns runs;
    SpawnOptions o;
    o.program = real_ffmpeg().string();
    o.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=8000:duration=3600", "-f", "s16le", "-"};
    o.stdout_mode = Stdio::Pipe;
    pid_t pid = -1;
    try {
        auto run = runs.start(o);
        ASSERT_TRUE(run) << run.error().message();
        pid = run->pid();
        ASSERT_EQ(runs.running(), 1u);
        char buf[4096];
        ASSERT_GT(::read(run->stdout_fd(), buf, sizeof buf), 0);
        // The pipe is full within a moment: ffmpeg waits for the reader.
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    ASSERT_GT(pid, 0);
    // Reaped, not only killed: the pid is no longer this process's child.
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(runs.running(), 0u);
}

TEST(MediaBounds, TheExitEndsEveryRunAndAnswersEveryRequest) {
    TempDir dir;
    const stdfs::path playlist = live_playlist(dir / "live");
    const std::string marker = dir.path().string();
    // The product's limits: nothing here ends by itself.
    const stdfs::path ffmpeg = tearing_ffmpeg(dir / "bin/ffmpeg");
    WaveformEngine waves(dir / "waveforms", ffmpeg, 2);
    ThumbEngine thumbs(dir / "thumbs", ffmpeg, 2);
    MediaApp app(&thumbs, &waves);
    std::vector<std::shared_future<Outcome>> running, queued;
    for (int i = 0; i < 2; ++i) {
        running.push_back(app.start("waveform_extract", {{"src", playlist.string()}, {"buckets", 4 + i}}));
        running.push_back(app.start("thumb_extract_one", {{"src", playlist.string()}, {"tsMs", i}}));
    }
    ASSERT_TRUE(eventually([&] { return ffmpeg_processes(marker).size() == 4; }));
    // Their partial images are in the folder.
    ASSERT_TRUE(eventually([&] { return hidden_files(dir / "thumbs").size() == 2; }));
    queued.push_back(app.start("waveform_extract", {{"src", Media::tone().string()}}));
    queued.push_back(app.start("thumb_extract_one", {{"src", Media::video().string()}, {"tsMs", 0}}));
    ASSERT_TRUE(eventually([&] { return waves.waiting() == 1 && thumbs.waiting() == 1; }));

    EXPECT_EQ(thumbs.stop() + waves.stop(), 4u);
    // Everything is over when stop() returns.
    EXPECT_EQ(ffmpeg_processes(marker), std::vector<pid_t>{});
    EXPECT_EQ(all_files(dir / "thumbs"), std::vector<std::string>{});
    for (auto& f : running) {
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(f.get().text, media::kLauncherExiting);
    }
    for (auto& f : queued) {
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(f.get().text, media::kLauncherExiting);
    }
    // Later requests start nothing.
    EXPECT_EQ(app.call("waveform_extract", {{"src", Media::silence().string()}}).text, media::kLauncherExiting);
    EXPECT_EQ(waves.memo_size(), 0u);
}

}  // namespace
}  // namespace lumevra::media_testing
