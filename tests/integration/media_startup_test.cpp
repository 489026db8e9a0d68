// The start-up hook creates the engines: the commands work through the real
// host on the runtime's ffmpeg and fill the application's cache folders.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/process.hpp"

namespace lumevra::integration {
namespace {

// Makes a one-second clip with the machine's ffmpeg, then calls each media command through the
// host and checks what they leave in the application's cache folders.
TEST(MediaStartup, EnginesAreCreatedAtStartAndAnswerThroughTheHost) {
    PortsCleanup cleanup;
    TempHome home;
    fixtures::HomeFixture fx(home.path() / "work", {.sleeper = true, .ffmpeg = true});
    const auto video = home.path() / "clip.mp4";
    SpawnOptions make;
    make.program = "ffmpeg";
    // The clip has both a video and an audio stream, so the thumbnail and the waveform commands
    // each have something to decode.
    make.args = {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=1", "-f", "lavfi",
                 "-i", "sine=frequency=440:duration=1", "-shortest", "-c:v", "libx264", "-c:a", "aac", "-y",
                 video.string()};
    auto made = run_to_completion(make);
    ASSERT_TRUE(made.ok() && made->status.success());

    HeadlessOptions o{home.path(), {}, {}, false, {}};
    // The host's environment carries the fixture's backend home.
    o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    Headless host(o);
    const auto cache = home.path() / "Library" / "Caches" / kIdentifier;

    Answer thumb = host.call("thumb_extract_one", json{{"src", video.string()}, {"tsMs", 500}});
    ASSERT_TRUE(thumb.ok()) << thumb.err() << host.stderr_text();
    // The expected name is the hex MD5 of "source|tsMs|240", so for this call the key is the
    // clip's path followed by "|500|240".
    const std::string key = fmt::format("{}|500|240", video.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(key.data(), key.size(), digest, &len, EVP_md5(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    // The expected path is built from the canonical cache path, so the URL must name the canonical
    // path, not one through a link.
    const auto webp = stdfs::canonical(cache) / "thumbs" / (hex + ".webp");
    EXPECT_EQ(thumb.value(), "file://" + webp.string()) << thumb.line.dump();
    EXPECT_TRUE(stdfs::is_regular_file(webp));

    Answer wave = host.call("waveform_extract", json{{"src", video.string()}, {"buckets", 4}});
    ASSERT_TRUE(wave.ok()) << wave.err();
    EXPECT_EQ(wave.value()["samples"].size(), 4u);
    // One blob for the one source and bucket count.
    EXPECT_EQ(list_dir(cache / "waveforms").size(), 1u);

    // Ids count this host's calls: the purges are the third and fourth, and each answers null.
    EXPECT_EQ(host.call("thumb_purge").line, (json{{"id", 3}, {"ok", nullptr}}));
    EXPECT_EQ(host.call("waveform_purge").line, (json{{"id", 4}, {"ok", nullptr}}));
    expect_clean_exit(host);
    auto msgs = log_messages(host.stderr_text());
    // Both engines log their start, the thumbnail engine first.
    EXPECT_TRUE(in_order(msgs, {"[thumb] engine initialised", "[waveform] engine initialised"})) << host.stderr_text();
}

}  // namespace
}  // namespace lumevra::integration
