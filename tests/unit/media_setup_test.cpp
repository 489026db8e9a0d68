// The start-up step that creates the engines: cache folders, set-once slots,
// log lines; and the commands' answers in a process without engines.
#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "media/engine_slots.hpp"
#include "media/media_setup.hpp"
#include "sys/log.hpp"
#include "test_support.hpp"

namespace {

using lumevra::json;
using lumevra::testing_support::TempDir;
using lumevra::testing_support::TestShell;
using lumevra::testing_support::LogCapture;
namespace media = lumevra::media;

TEST(CreateEngines, MakesBothFoldersAndEnginesOnceAndLogsEachStep) {
    TempDir cache, bin;
    // An ffmpeg that notes each run, and gives the waveform engine 4000 bytes of PCM.
    const auto ffmpeg = bin / "ffmpeg";
    lumevra::testing_support::spit(ffmpeg, "#!/bin/sh\necho ran >> \"$0.runs\"\n"
                                           "case \"$*\" in *libwebp*) exit 1;; esac\n"
                                           "head -c 4000 /dev/urandom\n");
    std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
    const auto media_file = bin / "clip.mp4";
    lumevra::testing_support::spit(media_file, "not decoded by the stand-in");

    LogCapture log(lumevra::LogLevel::Info);
    ASSERT_EQ(media::thumb_engine(), nullptr) << "a slot was set before this test";
    media::create_engines(cache.path() / "deeper" / "cache", ffmpeg);
    EXPECT_TRUE(std::filesystem::is_directory(cache / "deeper/cache/thumbs"));
    EXPECT_TRUE(std::filesystem::is_directory(cache / "deeper/cache/waveforms"));
    media::ThumbEngine* thumbs = media::thumb_engine();
    media::WaveformEngine* waves = media::waveform_engine();
    ASSERT_NE(thumbs, nullptr);
    ASSERT_NE(waves, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[zelvor_vidad_mac_lib][INFO] [thumb] engine initialised",
                                                     "[zelvor_vidad_mac_lib][INFO] [waveform] engine initialised"}));

    // Each engine runs the ffmpeg it was given and keeps its files in its own folder.
    auto thumb = thumbs->extract(media_file.string(), 1500, 240);
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error().message(),
              "ffmpeg exited Some(1) without producing " +
                  (cache / "deeper/cache/thumbs" / media::thumb_file_name(media_file.string(), 1500, 240)).string());
    auto wave = waves->extract(media_file.string(), 240);
    ASSERT_TRUE(wave) << wave.error().message();
    EXPECT_TRUE(std::filesystem::is_regular_file(cache / "deeper/cache/waveforms" /
                                                 media::waveform_file_name(media_file.string(), 240)));
    EXPECT_EQ(lumevra::testing_support::slurp(bin / "ffmpeg.runs"), "ran\nran\n");

    // A second store leaves the first engines in place.
    TempDir other;
    media::create_engines(other.path(), "/other/ffmpeg");
    EXPECT_EQ(media::thumb_engine(), thumbs);
    EXPECT_EQ(media::waveform_engine(), waves);
    EXPECT_FALSE(media::store_thumb_engine(std::make_unique<media::ThumbEngine>("/x", "/y")));
    EXPECT_FALSE(media::store_waveform_engine(std::make_unique<media::WaveformEngine>("/x", "/y")));
    EXPECT_EQ(media::thumb_engine(), thumbs);
}

TEST(CreateEngines, AFolderThatCannotBeMadeStillGivesAnEngine) {
    // A file stands where the cache folder should be.
    TempDir cache;
    lumevra::testing_support::spit(cache / "file", "x");
    LogCapture log(lumevra::LogLevel::Info);
    media::create_engines(cache.path() / "file", "/f");
    EXPECT_NE(media::thumb_engine(), nullptr);
    EXPECT_NE(media::waveform_engine(), nullptr);
    EXPECT_EQ(log.lines().size(), 2u);
}

// The folder's failure only decides a fall-back: silent in the log, and at
// debug level named with its path and the system's reason.
TEST(CreateEngines, AFolderThatCannotBeMadeIsDroppedAtDebugLevelWithItsPath) {
    TempDir cache;
    lumevra::testing_support::spit(cache / "file", "x");
    LogCapture log(lumevra::LogLevel::Debug);
    media::create_engines(cache.path() / "file", "/f");
    const auto lines = log.lines();
    for (const char* engine : {"thumb", "waveform"}) {
        const std::string want = std::string("[zelvor_vidad_mac_lib][DEBUG] [") + engine + "] cannot create " +
                                 (cache / "file").string() + "/" + engine + "s" +
                                 ": Not a directory (os error 20)";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
    }
}

// Runs in a fresh process (the slots are process-wide): start-up without a
// cache folder logs the warning, creates no engine, and every media command
// answers that its engine is not initialised. Reports mismatches on stderr.
[[noreturn]] void run_without_cache_folder() {
    int failures = 0;
    auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
        if (got == want) return;
        std::fprintf(stderr, "%s: got [%s], want [%s]\n", what.c_str(), got.c_str(), want.c_str());
        ++failures;
    };
    {
        LogCapture log(lumevra::LogLevel::Info);
        media::create_engines(lumevra::Error("no home folder"), "/h/backend/.runtime/ffmpeg");
        auto lines = log.lines();
        expect("log lines", std::to_string(lines.size()), "1");
        if (!lines.empty())
            expect("warning", lines[0],
                   "[zelvor_vidad_mac_lib][WARN] [thumb/waveform] app_cache_dir unavailable: no home folder");
    }
    expect("thumb slot", media::thumb_engine() ? "set" : "empty", "empty");
    expect("waveform slot", media::waveform_engine() ? "set" : "empty", "empty");

    TestShell shell;
    auto app = std::make_unique<lumevra::App>(shell);
    lumevra::register_commands(app->dispatcher());
    struct Call {
        const char* cmd;
        json args;
        const char* want;
    };
    const Call calls[] = {
        {"thumb_extract_one", {{"src", "/m/a.mp4"}, {"tsMs", 1500}}, "thumb engine not initialised"},
        {"thumb_extract_batch", {{"reqs", json::array({{{"src", "/m/a.mp4"}, {"ts_ms", 1}}})}},
         "thumb engine not initialised"},
        {"thumb_extract_batch", {{"reqs", json::array()}}, "thumb engine not initialised"},
        {"thumb_purge", json::object(), "thumb engine not initialised"},
        {"waveform_extract", {{"src", "/m/a.wav"}}, "waveform engine not initialised"},
        // The engine is looked at before the bucket count.
        {"waveform_extract", {{"src", "/m/a.wav"}, {"buckets", 3}}, "waveform engine not initialised"},
        {"waveform_purge", json::object(), "waveform engine not initialised"},
        // Arguments are decoded first.
        {"thumb_extract_one", {{"src", "/m/a.mp4"}},
         "invalid args `tsMs` for command `thumb_extract_one`: command thumb_extract_one missing required key tsMs"},
    };
    for (const auto& c : calls) {
        auto promise = std::make_shared<std::promise<lumevra::Answer>>();
        auto answer = promise->get_future();
        lumevra::Reply reply([promise](lumevra::Answer a) { promise->set_value(std::move(a)); });
        app->dispatcher().invoke_handler({c.cmd, lumevra::CallArgs::of(c.args), reply});
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            expect(c.cmd, "no answer", c.want);
            continue;
        }
        auto a = answer.get();
        expect(c.cmd, a.ok ? "success " + a.value.dump() : a.error, c.want);
    }
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST(MediaWithoutEnginesDeathTest, NoCacheFolderMeansNoEnginesAndNotInitialisedAnswers) {
    // A fresh process, whatever this one's slots hold.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_without_cache_folder(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
