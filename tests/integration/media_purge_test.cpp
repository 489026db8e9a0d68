// The purges: texts, a folder already gone, purging twice, a purge while
// extractions run or wait, and a removal that fails.
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media_support.hpp"

namespace lumevra::media_testing {
namespace {

using media::ThumbEngine;
using media::thumb_file_name;
using media::WaveformEngine;
using media::waveform_file_name;

class Purge : public ::testing::Test {
protected:
    TempDir dir;
    stdfs::path runs = dir / "runs";
    stdfs::path gate = dir / "gate";
    stdfs::path started = dir / "started";

    size_t run_count() const { return recorded_runs(runs).size(); }
    // A stand-in that records its arguments, marks that it started, and then
    // waits for the gate (when `gated`) before running `body`.
    stdfs::path script(const std::string& body, bool gated) {
        stdfs::create_directories(runs);
        std::string text = record_args(runs) + "\nout=\"${@: -1}\"\ntouch '" + started.string() + "'.$$\n";
        if (gated) text += "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\n";
        return stand_in(dir / "ffmpeg", text + body);
    }
    size_t started_count() const {
        size_t n = 0;
        for (const auto& e : stdfs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("started.", 0) == 0) ++n;
        return n;
    }
    std::string good_webp() const { return "cp '" + Media::webp().string() + "' \"$out\""; }
    std::string pcm(const std::vector<int16_t>& samples) {
        std::string bytes;
        for (int16_t s : samples) {
            bytes += static_cast<char>(static_cast<uint16_t>(s) & 0xff);
            bytes += static_cast<char>(static_cast<uint16_t>(s) >> 8);
        }
        write_exact(dir / "pcm", bytes);
        return "cat '" + (dir / "pcm").string() + "'";
    }
};

TEST_F(Purge, FolderGoneTwiceInARowAndRemadeByTheNextRun) {
    // One stand-in for both engines: the waveform run is the one with -nostdin.
    auto ffmpeg = script("if [ \"$4\" = -nostdin ]; then " + pcm({1, 2, 3, 4}) + "; else " + good_webp() + "; fi", false);
    const stdfs::path thumbs = dir / "cache/thumbs", waves = dir / "cache/waveforms";
    ThumbEngine t(thumbs, ffmpeg);
    WaveformEngine w(waves, ffmpeg);
    MediaApp app(&t, &w);
    const std::string v = Media::video().string();
    // Nothing there yet: null, and nothing is created.
    for (const char* cmd : {"thumb_purge", "waveform_purge"}) {
        auto a = app.call(cmd, json::object());
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, "null");
    }
    EXPECT_FALSE(stdfs::exists(dir / "cache"));

    auto made = app.call("thumb_extract_one", {{"src", v}, {"tsMs", 0}});
    ASSERT_TRUE(made.ok) << made.text;
    const std::string url = made.text;
    ASSERT_TRUE(app.call("waveform_extract", {{"src", v}, {"buckets", 4}}).ok);
    EXPECT_EQ(run_count(), 2u);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(app.call("thumb_purge", json::object()).text, "null");
        EXPECT_EQ(app.call("waveform_purge", json::object()).text, "null");
        EXPECT_FALSE(stdfs::exists(thumbs));
        EXPECT_FALSE(stdfs::exists(waves));
        EXPECT_EQ(t.memo_size(), 0u);
        EXPECT_EQ(w.memo_size(), 0u);
    }
    // What the memo answered before is made again, in a folder made again.
    EXPECT_EQ(app.call("thumb_extract_one", {{"src", v}, {"tsMs", 0}}).text, url);
    ASSERT_TRUE(app.call("waveform_extract", {{"src", v}, {"buckets", 4}}).ok);
    EXPECT_EQ(run_count(), 4u);
    EXPECT_TRUE(stdfs::exists(thumbs / thumb_file_name(v, 0, 240)));
    EXPECT_TRUE(stdfs::exists(waves / waveform_file_name(v, 4)));
}

TEST_F(Purge, AThumbnailFinishingAfterThePurgeLeavesNoMemoEntry) {
    auto ffmpeg = script(good_webp(), true);
    const stdfs::path thumbs = dir / "thumbs";
    ThumbEngine t(thumbs, ffmpeg, 2);
    GateOpener opener{gate};
    MediaApp app(&t, nullptr);
    const std::string v = Media::video().string();
    auto running = app.start("thumb_extract_one", {{"src", v}, {"tsMs", 100}});
    ASSERT_TRUE(eventually([&] { return started_count() == 1; }));
    EXPECT_EQ(app.call("thumb_purge", json::object()).text, "null");
    write_exact(gate, "");
    auto a = running.get();
    // Its output went with the folder, so it cannot be answered as made.
    const stdfs::path file = thumbs / thumb_file_name(v, 100, 240);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, fmt::format("ffmpeg exited Some(1) without producing {}", file.string()));
    EXPECT_EQ(t.memo_size(), 0u);
    // The next request runs ffmpeg again and answers a file that exists.
    auto again = app.call("thumb_extract_one", {{"src", v}, {"tsMs", 100}});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_TRUE(media::is_complete_webp(file));
    EXPECT_EQ(run_count(), 2u);
}

TEST_F(Purge, AWaveformDecodedAcrossThePurgeIsAnsweredButNotKept) {
    auto ffmpeg = script(pcm({16384, -32768, 0, 8192}), true);
    const stdfs::path waves = dir / "waveforms";
    WaveformEngine w(waves, ffmpeg, 2);
    GateOpener opener{gate};
    MediaApp app(nullptr, &w);
    const std::string src = Media::tone().string();
    auto running = app.start("waveform_extract", {{"src", src}, {"buckets", 4}});
    ASSERT_TRUE(eventually([&] { return started_count() == 1; }));
    EXPECT_EQ(app.call("waveform_purge", json::object()).text, "null");
    write_exact(gate, "");
    auto a = running.get();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(json::parse(a.text)["samples"], json::parse("[0.5,1.0,0.0,0.25]"));
    // Neither the memo nor a blob keeps what was decoded before the purge.
    EXPECT_EQ(w.memo_size(), 0u);
    EXPECT_FALSE(stdfs::exists(waves / waveform_file_name(src, 4)));
    ASSERT_TRUE(app.call("waveform_extract", {{"src", src}, {"buckets", 4}}).ok);
    EXPECT_EQ(run_count(), 2u);
    EXPECT_TRUE(stdfs::exists(waves / waveform_file_name(src, 4)));
}

TEST_F(Purge, RequestsWaitingForAPermitStillSucceedAfterThePurge) {
    auto ffmpeg = script(good_webp(), true);
    const stdfs::path thumbs = dir / "thumbs";
    ThumbEngine t(thumbs, ffmpeg, 1);
    GateOpener opener{gate};
    const std::string v = Media::video().string();
    std::promise<Result<stdfs::path>> first, second;
    t.extract_async(v, 1, 240, [&](Result<stdfs::path> r) { first.set_value(std::move(r)); });
    ASSERT_TRUE(eventually([&] { return started_count() == 1; }));
    t.extract_async(v, 2, 240, [&](Result<stdfs::path> r) { second.set_value(std::move(r)); });
    EXPECT_EQ(t.waiting(), 1u);
    ASSERT_TRUE(t.purge());
    EXPECT_FALSE(stdfs::exists(thumbs));
    write_exact(gate, "");
    auto r1 = first.get_future().get();
    auto r2 = second.get_future().get();
    EXPECT_FALSE(r1);
    // The waiting request started its ffmpeg after the purge: its folder is
    // made again, its file is whole and it alone is remembered.
    ASSERT_TRUE(r2) << r2.error().message();
    EXPECT_TRUE(media::is_complete_webp(*r2));
    EXPECT_EQ(t.memo_size(), 1u);
    EXPECT_EQ(t.extract(v, 2, 240).value(), *r2);
    EXPECT_EQ(run_count(), 2u);
}

// Makes a folder inside `dir` that nobody may empty; false when this machine
// cannot do it (the superuser without the immutable attribute).
bool make_unremovable(const stdfs::path& sub) {
    stdfs::create_directories(sub);
    write_exact(sub / "kept.webp", "x");
    if (::geteuid() != 0) return ::chmod(sub.c_str(), 0555) == 0;
    SpawnOptions o;
    o.program = "chattr";
    o.args = {"+i", sub.string()};
    auto out = run_to_completion(o);
    return out && out->status.success();
}

void make_removable(const stdfs::path& sub) {
    if (::geteuid() != 0) {
        ::chmod(sub.c_str(), 0755);
        return;
    }
    SpawnOptions o;
    o.program = "chattr";
    o.args = {"-i", sub.string()};
    (void)run_to_completion(o);
}

TEST_F(Purge, AFailedRemovalIsReportedAndTheMemoStaysEmpty) {
    const stdfs::path thumbs = dir / "thumbs";
    const stdfs::path sub = thumbs / "locked";
    if (!make_unremovable(sub)) GTEST_SKIP() << "no way to make a folder unremovable here";
    struct Undo {
        stdfs::path p;
        ~Undo() { make_removable(p); }
    } undo{sub};
    auto ffmpeg = script(good_webp(), false);
    ThumbEngine t(thumbs, ffmpeg);
    MediaApp app(&t, nullptr);
    const std::string v = Media::video().string();
    ASSERT_TRUE(app.call("thumb_extract_one", {{"src", v}, {"tsMs", 0}}).ok);
    EXPECT_EQ(t.memo_size(), 1u);
    auto a = app.call("thumb_purge", json::object());
    EXPECT_FALSE(a.ok);
    const std::string reason = ::geteuid() == 0 ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
    EXPECT_EQ(a.text, fmt::format("purge {}: {}", thumbs.string(), reason));
    EXPECT_EQ(t.memo_size(), 0u);
    EXPECT_TRUE(stdfs::exists(sub / "kept.webp"));
}

}  // namespace
}  // namespace lumevra::media_testing
