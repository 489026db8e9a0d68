// What counts as a media source: only a regular file (a symbolic link to one
// included). A FIFO or a device would keep ffmpeg waiting for ever and a
// permit with it; both engines refuse them before ffmpeg starts. And the
// waveform engine reads a chatty decode in batches.
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media_support.hpp"
#include "tests/fixtures/home_fixture.hpp"

namespace lumevra::media_testing {
namespace {

TEST(MediaSourceKinds, OnlyARegularFileIsASource) {
    TempDir dir;
    const stdfs::path runs = dir / "runs";
    auto ffmpeg = counting_ffmpeg(dir / "ffmpeg", runs);
    const stdfs::path fifo = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    stdfs::create_directories(dir / "folder.mp4");

    media::ThumbEngine thumbs(dir / "thumbs", ffmpeg);
    media::WaveformEngine waves(dir / "waves", ffmpeg);
    MediaApp app(&thumbs, &waves);
    FifoReleaser release{fifo};

    const std::string sources[] = {fifo.string(), "/dev/null", "/dev/zero", (dir / "folder.mp4").string()};
    for (const auto& src : sources) {
        SCOPED_TRACE(src);
        auto wave = app.start("waveform_extract", {{"src", src}, {"buckets", 16}});
        auto thumb = app.start("thumb_extract_one", {{"src", src}, {"tsMs", 0}});
        auto batch = app.start("thumb_extract_batch", {{"reqs", json::array({{{"src", src}, {"ts_ms", 0}}})}});
        ASSERT_EQ(wave.wait_for(10s), std::future_status::ready) << "waveform_extract still waiting";
        ASSERT_EQ(thumb.wait_for(10s), std::future_status::ready) << "thumb_extract_one still waiting";
        ASSERT_EQ(batch.wait_for(10s), std::future_status::ready) << "thumb_extract_batch still waiting";
        const std::string expected = "source not found: " + src;
        EXPECT_EQ(wave.get().text, expected);
        EXPECT_FALSE(wave.get().ok);
        EXPECT_EQ(thumb.get().text, expected);
        EXPECT_FALSE(thumb.get().ok);
        ASSERT_TRUE(batch.get().ok) << batch.get().text;
        EXPECT_EQ(json::parse(batch.get().text)[0]["error"], expected);
    }
    EXPECT_EQ(recorded_runs(runs).size(), 0u);
    EXPECT_EQ(thumbs.memo_size(), 0u);
    EXPECT_EQ(waves.memo_size(), 0u);
    // Nothing is left waiting for a permit.
    EXPECT_EQ(thumbs.waiting(), 0u);
    EXPECT_EQ(waves.waiting(), 0u);
}

TEST(MediaSourceKinds, ALinkToAFileIsASource) {
    TempDir dir;
    const stdfs::path link = dir / "tone-link.wav";
    stdfs::create_symlink(Media::tone(), link);
    media::WaveformEngine waves(dir / "waves", real_ffmpeg());
    auto values = waves.extract(link.string(), 8);
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_EQ(values->size(), 8u);
    EXPECT_EQ(*std::max_element(values->begin(), values->end()), 1.0f);
}

long voluntary_switches() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_nvcsw;
}

TEST(MediaSourceKinds, AChattyDecodeIsReadInBatches) {
    // A stand-in that writes its PCM as ffmpeg does, in many small packets
    // (2000 of 200 bytes, about 0.2 ms apart). A reader that woke for each
    // packet would switch context 2000 times; the engine gathers them.
    TempDir dir;
    const std::string node = fixtures::node_path().string();
    auto ffmpeg = stand_in(dir / "ffmpeg",
                           "exec '" + node + "' -e \"const fs=require('fs');"
                           "for(let i=0;i<2000;i++){const b=Buffer.alloc(200);b.writeInt16LE((i%100)*300,(i%100)*2);"
                           "fs.writeSync(1,b);"
                           "const t=process.hrtime.bigint();while(process.hrtime.bigint()-t<200000n);}\"");
    media::WaveformEngine waves(dir / "waves", ffmpeg);
    const long before = voluntary_switches();
    auto values = waves.extract(Media::tone().string(), 240);
    const long switches = voluntary_switches() - before;
    ASSERT_TRUE(values) << values.error().message();

    // The same bytes reduced here give the same answer.
    std::string pcm;
    for (int i = 0; i < 2000; ++i) {
        std::string packet(200, '\0');
        const auto v = static_cast<uint16_t>(static_cast<int16_t>((i % 100) * 300));
        packet[(i % 100) * 2] = static_cast<char>(v & 0xff);
        packet[(i % 100) * 2 + 1] = static_cast<char>(v >> 8);
        pcm += packet;
    }
    EXPECT_EQ(*values, media::reduce_buckets(media::pcm_to_samples(pcm), 240));
    EXPECT_LT(switches, 500) << "context switches during the extraction";
}

}  // namespace
}  // namespace lumevra::media_testing
