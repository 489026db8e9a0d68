// A cached thumbnail or waveform counts only for the source as it is now and
// only when it is whole: a clip or a track replaced at the same path is made
// again, from the memo's point of view and from the folder's (a new engine
// is a new launcher); a thumbnail that is no whole image and a waveform blob
// with values outside 0 to 1 are made again. Real ffmpeg on media made here.
#include <cmath>
#include <limits>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../fixtures/test_file_system.hpp"
#include "headless.hpp"
#include "media/cache_file.hpp"
#include "media_support.hpp"
#include "supervisor_support.hpp"

namespace lumevra::media_testing {
namespace {

using media::ThumbEngine;
using media::WaveformEngine;

const stdfs::path& made(const std::string& name, std::vector<std::string> args) {
    static TempDir dir;
    static std::map<std::string, stdfs::path> files;
    auto it = files.find(name);
    if (it != files.end()) return it->second;
    std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back((dir / name).string());
    run_ok(real_ffmpeg().string(), full);
    return files.emplace(name, dir / name).first->second;
}

// A red clip of one second and a blue one of two: of different sizes.
const stdfs::path& red_clip() {
    return made("red.mp4", {"-f", "lavfi", "-i", "color=c=red:size=160x120:rate=10:duration=1", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p"});
}
const stdfs::path& blue_clip() {
    return made("blue.mp4", {"-f", "lavfi", "-i", "color=c=blue:size=160x120:rate=10:duration=2", "-c:v", "libx264",
                             "-pix_fmt", "yuv420p"});
}
// A steady tone of one second, and two seconds of silence then a tone.
const stdfs::path& steady_track() {
    return made("steady.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1", "-c:a",
                               "pcm_s16le"});
}
const stdfs::path& late_track() {
    return made("late.wav", {"-f", "lavfi", "-i", "aevalsrc=if(gte(t\\,1)\\,sin(2*PI*440*t)\\,0):s=8000:d=2", "-c:a",
                             "pcm_s16le"});
}

// The colour of an image, shrunk to one pixel.
std::string colour_of(const stdfs::path& image) {
    auto out = run_ok(real_ffmpeg().string(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", image.string(),
                                               "-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (out.out.size() != 3) return "?";
    const auto r = static_cast<unsigned char>(out.out[0]), b = static_cast<unsigned char>(out.out[2]);
    if (r > 180 && b < 80) return "red";
    if (b > 180 && r < 80) return "blue";
    return fmt::format("rgb({},{},{})", r, static_cast<unsigned char>(out.out[1]), b);
}

// Whether the values are those of the steady track (loud throughout) or of
// the late one (silent, then loud).
std::string shape_of(const std::vector<float>& v) {
    if (v.size() != 8) return "?";
    if (v[0] > 0.5f && v[7] > 0.5f) return "steady";
    if (v[0] < 0.01f && v[7] > 0.5f) return "late";
    return "?";
}

int64_t mtime_ns_of(const stdfs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void set_mtime_ns(const stdfs::path& p, int64_t ns) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + p.string());
}

// Replaces the file as a render does: the new content beside it, renamed over it.
void replace_with(const stdfs::path& at, const stdfs::path& content) {
    const stdfs::path beside = at.string() + ".new";
    write_exact(beside, read_all(content));
    stdfs::rename(beside, at);
}

class Freshness : public ::testing::Test {
protected:
    TempDir dir;
    stdfs::path runs = dir / "runs";
    stdfs::path ffmpeg = counting_ffmpeg(dir / "ffmpeg", runs);
    stdfs::path clip = dir / "clip.mp4";
    stdfs::path track = dir / "track.wav";
    size_t run_count() const { return recorded_runs(runs).size(); }

    // What the engines answer for the clip and the track: "red steady",
    // "blue late", or what failed.
    std::string answers(ThumbEngine& thumbs, WaveformEngine& waves) const {
        auto thumb = thumbs.extract(clip.string(), 0, 64);
        auto wave = waves.extract(track.string(), 8);
        if (!thumb || !wave)
            return "failed: " + (thumb ? std::string() : thumb.error().message()) + (wave ? "" : wave.error().message());
        return colour_of(*thumb) + " " + shape_of(*wave);
    }
    // The same through a host.
    std::string host_answers(integration::Headless& host) const {
        auto thumb = host.call("thumb_extract_one", json{{"src", clip.string()}, {"tsMs", 0}, {"maxW", 64}});
        auto wave = host.call("waveform_extract", json{{"src", track.string()}, {"buckets", 8}});
        if (!thumb.ok() || !wave.ok()) return "failed: " + thumb.err() + wave.err();
        std::vector<float> values;
        for (const auto& v : wave.value()["samples"]) values.push_back(v.get<float>());
        const std::string url = thumb.value();
        return colour_of(url.substr(std::string("file://").size())) + " " + shape_of(values);
    }
    // Both sources replaced by others, whose modification times are the old ones moved by `shift_ns`.
    void replace_sources(const stdfs::path& new_clip, const stdfs::path& new_track, int64_t shift_ns) const {
        const int64_t clip_time = mtime_ns_of(clip), track_time = mtime_ns_of(track);
        replace_with(clip, new_clip);
        replace_with(track, new_track);
        set_mtime_ns(clip, clip_time + shift_ns);
        set_mtime_ns(track, track_time + shift_ns);
    }
};

TEST_F(Freshness, AReplacedClipAndTrackAreMadeAgainFromTheMemoAndFromTheFolder) {
    ASSERT_NE(stdfs::file_size(red_clip()), stdfs::file_size(blue_clip()));
    ASSERT_NE(stdfs::file_size(steady_track()), stdfs::file_size(late_track()));
    struct Case {
        const char* label;
        int64_t shift_ns;  // the replacement's modification time against the original's
    };
    const Case cases[] = {
        {"a later modification", 10'000'000'000},
        {"the same modification time and another size", 0},
        {"an older file moved into place", -100'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const stdfs::path thumbs_dir = dir / fmt::format("cache-{}/thumbs", c.shift_ns);
        const stdfs::path waves_dir = dir / fmt::format("cache-{}/waveforms", c.shift_ns);
        write_exact(clip, read_all(red_clip()));
        write_exact(track, read_all(steady_track()));
        const size_t runs_before = run_count();
        {
            ThumbEngine thumbs(thumbs_dir, ffmpeg);
            WaveformEngine waves(waves_dir, ffmpeg);
            EXPECT_EQ(answers(thumbs, waves), "red steady");
            replace_sources(blue_clip(), late_track(), c.shift_ns);
            // The same engines: their memos hold the old results.
            EXPECT_EQ(answers(thumbs, waves), "blue late");
            EXPECT_EQ(run_count(), runs_before + 4);
        }
        // New engines, as after a restart: the files made from the new
        // sources are answered as they are, under the same names.
        ThumbEngine thumbs(thumbs_dir, ffmpeg);
        WaveformEngine waves(waves_dir, ffmpeg);
        EXPECT_EQ(answers(thumbs, waves), "blue late");
        EXPECT_EQ(run_count(), runs_before + 4);
        EXPECT_EQ(all_files(thumbs_dir).size(), 1u);
        EXPECT_EQ(all_files(waves_dir).size(), 1u);

        // And new engines after one more replacement (back to the first
        // sources) make both again from the folder's point of view.
        replace_sources(red_clip(), steady_track(), c.shift_ns);
        ThumbEngine thumbs_after(thumbs_dir, ffmpeg);
        WaveformEngine waves_after(waves_dir, ffmpeg);
        EXPECT_EQ(answers(thumbs_after, waves_after), "red steady");
        EXPECT_EQ(run_count(), runs_before + 6);
    }
}

// The same through the real host, and a second host after it.
TEST_F(Freshness, AReplacedClipAndTrackAreMadeAgainByTheHostAndByTheNextOne) {
    integration::PortsCleanup ports;
    integration::TempHome home;
    fixtures::HomeFixture fx(home.path() / "work", {.sleeper = true, .ffmpeg = true});
    integration::HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    write_exact(clip, read_all(red_clip()));
    write_exact(track, read_all(steady_track()));
    auto ask = [&](integration::Headless& host) { return host_answers(host); };
    {
        integration::Headless host(o);
        EXPECT_EQ(ask(host), "red steady");
        replace_sources(blue_clip(), late_track(), 2'000'000'000);
        EXPECT_EQ(ask(host), "blue late");
        integration::expect_clean_exit(host);
    }
    integration::Headless next(o);
    EXPECT_EQ(ask(next), "blue late");
    integration::expect_clean_exit(next);
}

// Where the file system keeps no extended attributes (and for files made by
// earlier builds), a cache file stands for its source unless it is older
// than the source's last modification.
TEST_F(Freshness, AFileWithoutTheStampOfItsSourceGoesByItsOwnTime) {
    write_exact(clip, read_all(red_clip()));
    const stdfs::path cache = dir / "thumbs";
    const stdfs::path file = ThumbEngine(cache, ffmpeg).extract(clip.string(), 0, 64).value();
    ASSERT_EQ(run_count(), 1u);
    ASSERT_EQ(::removexattr(file.c_str(), "user.lumevra.source"), 0) << "the made file carries no stamp";
    const int64_t source_time = mtime_ns_of(clip);
    struct Case {
        const char* label;
        int64_t file_time;
        size_t runs_after;
    };
    const Case cases[] = {{"made after the source changed", source_time + 5'000'000'000, 1},
                          {"made at the same moment", source_time, 1},
                          {"older than the source", source_time - 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set_mtime_ns(file, c.file_time);
        auto r = ThumbEngine(cache, ffmpeg).extract(clip.string(), 0, 64);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(run_count(), c.runs_after);
    }
}

// Where the cache folder keeps no extended attributes (ramfs here), the cache
// files take their sources' times: a source dated in the future (a camera
// with a wrong clock) is made once however many starts ask for it, and a
// replaced one is made again.
TEST_F(Freshness, WhereNoStampIsKeptASourceDatedInTheFutureIsMadeOnceAcrossStarts) {
    ASSERT_NE(stdfs::file_size(red_clip()), stdfs::file_size(blue_clip()));
    ASSERT_NE(stdfs::file_size(steady_track()), stdfs::file_size(late_track()));
    integration::PortsCleanup ports;
    integration::TempHome home;
    fixtures::TestFileSystem ramfs(home.path(), "ramfs");
    if (ramfs.skip_reason()) GTEST_SKIP() << *ramfs.skip_reason();
    ASSERT_TRUE(ramfs.mounted()) << ramfs.error();
    stdfs::create_directories(home.path() / "Library/Caches");
    stdfs::create_directory_symlink(ramfs.root(), home.path() / "Library/Caches" / integration::kIdentifier);
    fixtures::HomeFixture fx(home.path() / "work", {.sleeper = true});
    stdfs::create_directories(fx.backend() / ".runtime");
    stdfs::create_symlink(ffmpeg, fx.backend() / ".runtime" / "ffmpeg");
    integration::HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();

    write_exact(clip, read_all(red_clip()));
    write_exact(track, read_all(steady_track()));
    const int64_t in_a_year = mtime_ns_of(clip) + 365LL * 24 * 3600 * 1'000'000'000 + 123'456'789;
    set_mtime_ns(clip, in_a_year);
    set_mtime_ns(track, in_a_year + 1);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(fmt::format("start {}", start));
        integration::Headless host(o);
        EXPECT_EQ(host_answers(host), "red steady");
        EXPECT_EQ(run_count(), 2u);
        integration::expect_clean_exit(host);
    }
    // The files carry no stamp, but the sources' times.
    const auto thumbs = all_files(ramfs.root() / "thumbs"), waves = all_files(ramfs.root() / "waveforms");
    ASSERT_EQ(thumbs.size(), 1u);
    ASSERT_EQ(waves.size(), 1u);
    const stdfs::path thumb_file = ramfs.root() / "thumbs" / thumbs[0];
    char stamp[64];
    EXPECT_LT(::getxattr(thumb_file.c_str(), "user.lumevra.source", stamp, sizeof stamp), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(mtime_ns_of(thumb_file), in_a_year);
    EXPECT_EQ(mtime_ns_of(ramfs.root() / "waveforms" / waves[0]), in_a_year + 1);

    // Replaced between two starts: new content, a new time.
    replace_sources(blue_clip(), late_track(), 10'000'000'000);
    {
        integration::Headless host(o);
        EXPECT_EQ(host_answers(host), "blue late");
        EXPECT_EQ(run_count(), 4u);
        // Replaced while it runs by content of another size given the same
        // time: its memo knows the files as made from the other.
        replace_sources(red_clip(), steady_track(), 0);
        EXPECT_EQ(host_answers(host), "red steady");
        EXPECT_EQ(run_count(), 6u);
        integration::expect_clean_exit(host);
    }
    integration::Headless next(o);
    EXPECT_EQ(host_answers(next), "red steady");
    EXPECT_EQ(run_count(), 6u);
    integration::expect_clean_exit(next);
}

// What a cache file where no stamp is kept stands for: the source as it is
// now when its own time is the source's, as the file system keeps times.
TEST(FreshnessWithoutStamps, AFileStandsForTheSourceWhoseTimeItTook) {
    TempDir dir;
    fixtures::TestFileSystem ramfs(dir.path(), "ramfs");
    if (ramfs.skip_reason()) GTEST_SKIP() << *ramfs.skip_reason();
    ASSERT_TRUE(ramfs.mounted()) << ramfs.error();
    const stdfs::path file = ramfs.root() / "a.f32";
    const int64_t time = 4'102'444'801'987'654'321;  // 2100-01-01 00:00:01.987654321
    const media::SourceStamp made{10, time};
    // Put in place, the file takes the source's time, one before 1970 too.
    for (const int64_t source_time : {int64_t{-1'500'000'000}, time}) {
        SCOPED_TRACE(source_time);
        const stdfs::path partial = media::partial_path(file);
        write_exact(partial, media::encode_blob({0.5f}));
        const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(media::put_in_place(fd, partial, file, media::SourceStamp{10, source_time}));
        ASSERT_EQ(mtime_ns_of(file), source_time);
        EXPECT_FALSE(stdfs::exists(partial));
    }

    struct Case {
        const char* label;
        int64_t file_time;
        std::optional<media::SourceStamp> now;
        bool seen_stale;
        bool fresh;
    };
    const int64_t s = 1'000'000'000;
    const Case cases[] = {
        {"the source it was made from", time, made, false, true},
        {"the source gone", time, std::nullopt, false, true},
        {"a later modification", time, media::SourceStamp{10, time + 1}, false, false},
        {"an older file moved into place", time, media::SourceStamp{10, time - 100 * s}, false, false},
        {"known here as made from another state", time, made, true, false},
        // As earlier builds left them: written after the source.
        {"written after the source", time + 5 * s, made, false, false},
        {"kept at 100 ns steps", time - 21, made, false, true},
        {"kept at 1 s steps", time - 987'654'321, made, false, true},
        {"kept at 2 s steps", time - 987'654'321 - s, made, false, true},
        {"1 ns before the whole second", time - 987'654'321 - 1, made, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set_mtime_ns(file, c.file_time);
        const int check = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(check, 0);
        EXPECT_EQ(media::file_still_fresh(check, c.now, c.seen_stale), c.fresh);
        ::close(check);
    }
}

class BrokenCache : public Freshness {
protected:
    stdfs::path cache = dir / "cache";
    // A stand-in that leaves a good image, or writes the four chosen samples.
    stdfs::path script() {
        stdfs::create_directories(runs);
        write_exact(dir / "pcm", std::string("\x00\x40\x00\x80\x00\x00\x00\x20", 8));
        return stand_in(dir / "stand-in", record_args(runs) +
                                              "\ncase \"$*\" in *libwebp*) cp '" + Media::webp().string() +
                                              "' \"${@: -1}\";; *) cat '" + (dir / "pcm").string() + "';; esac");
    }
};

TEST_F(BrokenCache, AThumbnailThatIsNoWholeImageIsMadeAgain) {
    const std::string image = read_all(Media::webp());
    std::string longer_than_it_is = image;
    longer_than_it_is[4] = static_cast<char>(static_cast<unsigned char>(longer_than_it_is[4]) + 16);
    const std::pair<const char*, std::string> cases[] = {
        {"cut to 0 bytes", ""},
        {"cut short", image.substr(0, 300)},
        {"its header promising more", longer_than_it_is},
        {"not an image", "kept"},
    };
    const auto stand_in_ffmpeg = script();
    const std::string src = Media::video().string();
    const stdfs::path file = cache / media::thumb_file_name(src, 0, 240);
    size_t expected_runs = 0;
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        stdfs::create_directories(cache);
        write_exact(file, bytes);
        for (int again = 0; again < 2; ++again) {
            ThumbEngine engine(cache, stand_in_ffmpeg);
            EXPECT_EQ(engine.extract(src, 0, 240).value(), file);
            // Made once; then answered from the folder.
            EXPECT_EQ(run_count(), expected_runs + 1);
        }
        ++expected_runs;
        EXPECT_EQ(read_all(file), image);
        EXPECT_EQ(all_files(cache), std::vector<std::string>{file.filename().string()});
    }
}

TEST_F(BrokenCache, AWaveformWithValuesOutsideZeroToOneIsMadeAgain) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::pair<const char*, float> cases[] = {
        {"null", nan}, {"5.0", 5.0f}, {"-3.0", -3.0f}, {"1e30", 1e30f}, {"infinity", inf}, {"just above 1", 1.0000001f},
    };
    const auto stand_in_ffmpeg = script();
    const std::string src = Media::tone().string();
    const stdfs::path blob = cache / media::waveform_file_name(src, 4);
    const std::vector<float> right = {0.5f, 1.0f, 0.0f, 0.25f};
    size_t expected_runs = 0;
    for (const auto& [label, bad] : cases) {
        SCOPED_TRACE(label);
        stdfs::create_directories(cache);
        write_exact(blob, media::encode_blob({0.5f, bad, 0.0f, 0.25f}));
        for (int again = 0; again < 2; ++again) {
            WaveformEngine engine(cache, stand_in_ffmpeg);
            MediaApp app(nullptr, &engine);
            auto a = app.call("waveform_extract", {{"src", src}, {"buckets", 4}});
            EXPECT_EQ(a.text, R"({"src":)" + json(src).dump() + R"(,"buckets":4,"samples":[0.5,1.0,0.0,0.25]})");
            EXPECT_EQ(run_count(), expected_runs + 1);
        }
        ++expected_runs;
        EXPECT_EQ(read_all(blob), media::encode_blob(right));
    }
    // Values at the very ends of the range are a waveform's: answered as they are.
    write_exact(blob, media::encode_blob({0.0f, -0.0f, 1.0f, 0.5f}));
    WaveformEngine engine(cache, stand_in_ffmpeg);
    EXPECT_EQ(engine.extract(src, 4).value(), (std::vector<float>{0.0f, -0.0f, 1.0f, 0.5f}));
    EXPECT_EQ(run_count(), expected_runs);
}

// What a launcher killed mid-run leaves, and what it must not take from
// runs of launchers still running.
TEST(Leftovers, PartialFilesOfProcessesThatAreGoneAreRemoved) {
    TempDir dir;
    SpawnOptions quick;
    quick.program = "true";
    auto ended = spawn(quick);
    ASSERT_TRUE(ended);
    const pid_t gone = ended->pid();
    ASSERT_TRUE(ended->wait());
    SpawnOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"30"};
    auto running = spawn(sleeper);
    ASSERT_TRUE(running);
    const pid_t alive = running->pid(), self = ::getpid();
    const std::string md5(32, 'a');
    const std::vector<std::string> removed = {
        fmt::format(".{}.{}-0.webp", md5, gone),
        fmt::format(".{}.{}-17.f32", md5, gone),
        fmt::format(".{}.f32.tmp-{}-3", md5, gone),
    };
    const std::vector<std::string> kept = {
        fmt::format(".{}.{}-0.webp", md5, alive),
        fmt::format(".{}.{}-1.f32", md5, self),
        md5 + ".webp",
        md5 + ".f32",
        ".hidden",
        fmt::format(".{}.{}-0.webp.extra", md5, gone),
        fmt::format(".{}.{}-0.webp", std::string(31, 'a'), gone),
    };
    for (const auto& name : removed) write_exact(dir / name, "x");
    for (const auto& name : kept) write_exact(dir / name, "x");
    EXPECT_EQ(media::remove_leftovers(dir.path()), removed.size());
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all_files(dir.path()), want);
    EXPECT_EQ(media::remove_leftovers(dir / "missing"), 0u);
    ASSERT_TRUE(running->kill(SIGKILL));
    ASSERT_TRUE(running->wait());
}

}  // namespace
}  // namespace lumevra::media_testing
