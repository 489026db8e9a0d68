// The media engines in the real host: sources that never end are answered
// and free their permits for the requests behind them; a thumbnail whose
// ffmpeg keeps working runs on however long it takes; however the host
// ends (SIGTERM, end of input, SIGKILL) in the middle of such runs, no
// ffmpeg it started is left, nor a partial file in its cache folders (for
// SIGKILL, once the next host has opened them); and a decode whose reading
// runs out of memory ends its ffmpeg. The test build of the host with short
// limits (3 s without progress, a 30 s ceiling for a thumbnail) stands in
// for the product's 30 s and 10 min.
#include <csignal>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "headless.hpp"
#include "media/media_core.hpp"
#include "media/thumb_engine.hpp"
#include "media_support.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using media_testing::ffmpeg_processes;
using media_testing::hidden_files;
using media_testing::Media;

const std::string kStalled = "ffmpeg stalled: no output for 3 s; ended";
const std::string kThumbStalled = "ffmpeg stalled: no progress for 3 s; ended";

// A host on a backend home whose ffmpeg is `ffmpeg` (the machine's when empty).
struct MediaHost {
    explicit MediaHost(const stdfs::path& ffmpeg = {}, bool short_limits = true)
        : fx(home.path() / "work", {.sleeper = true, .ffmpeg = ffmpeg.empty()}) {
        if (!ffmpeg.empty()) stdfs::copy_file(ffmpeg, fx.backend() / ".runtime" / "ffmpeg");
        host.emplace(options(short_limits));
    }
    HeadlessOptions options(bool short_limits) const {
        HeadlessOptions o{home.path(), {}, {}, false, {}};
        o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
        if (short_limits) o.program = LUMEVRA_HEADLESS_SHORT_LIMITS;
        return o;
    }
    stdfs::path cache(const char* kind) const { return home.path() / "Library/Caches" / kIdentifier / kind; }
    std::string marker() const { return home.path().string(); }

    PortsCleanup ports;
    TempHome home;
    fixtures::HomeFixture fx;
    std::optional<Headless> host;
};

// As many requests as each engine has permits: the host has this process's processors.
size_t permits() { return media::default_permits(); }

TEST(MediaHost, LivePlaylistsAreAnsweredAndTheRequestsBehindThemToo) {
    MediaHost m;
    const stdfs::path playlist = media_testing::live_playlist(m.home.path() / "live");
    std::vector<int> live_waves, live_thumbs;
    for (size_t i = 0; i < permits(); ++i) {
        live_waves.push_back(m.host->send("waveform_extract", json{{"src", playlist.string()}, {"buckets", 4 + i}}));
        live_thumbs.push_back(m.host->send("thumb_extract_one", json{{"src", playlist.string()}, {"tsMs", i}}));
    }
    const int wave = m.host->send("waveform_extract", json{{"src", Media::tone().string()}});
    const int thumb = m.host->send("thumb_extract_one", json{{"src", Media::video().string()}, {"tsMs", 0}});

    for (int id : live_waves) EXPECT_EQ(m.host->wait_answer(id, 30s).err(), kStalled);
    for (int id : live_thumbs) EXPECT_EQ(m.host->wait_answer(id, 30s).err(), kThumbStalled);
    Answer w = m.host->wait_answer(wave, 30s);
    ASSERT_TRUE(w.ok()) << w.err();
    EXPECT_EQ(w.value()["samples"].size(), 240u);
    Answer t = m.host->wait_answer(thumb, 30s);
    ASSERT_TRUE(t.ok()) << t.err();
    EXPECT_EQ(ffmpeg_processes(m.marker()), std::vector<pid_t>{});
    EXPECT_EQ(hidden_files(m.cache("thumbs")), std::vector<std::string>{});
    EXPECT_EQ(hidden_files(m.cache("waveforms")), std::vector<std::string>{});
    expect_clean_exit(*m.host);
}

// A cgroup of the version 1 cpu controller that holds whatever joins it to
// a share of one processor; removed at the end, once what joined it has gone.
class CpuQuota {
public:
    static constexpr const char* kRoot = "/sys/fs/cgroup/cpu";
    static constexpr int kPeriodUs = 100000;

    // nullopt, with the reason, where no such group can be made.
    static std::optional<CpuQuota> make(double share, std::string& why) {
        const stdfs::path root = kRoot;
        if (!stdfs::exists(root / "cpu.cfs_quota_us")) {
            why = "no cgroup v1 cpu controller at " + root.string();
            return std::nullopt;
        }
        const stdfs::path dir = root / fmt::format("lumevra-test-{}", ::getpid());
        std::error_code ec;
        stdfs::create_directory(dir, ec);
        if (ec) {
            why = "cannot make a cgroup in " + root.string() + ": " + ec.message();
            return std::nullopt;
        }
        CpuQuota quota(dir);
        const int us = std::max(1000, static_cast<int>(share * kPeriodUs));
        if (!quota.write("cpu.cfs_period_us", std::to_string(kPeriodUs)) ||
            !quota.write("cpu.cfs_quota_us", std::to_string(us))) {
            why = "cannot set a CPU quota in " + dir.string();
            return std::nullopt;
        }
        return quota;
    }
    CpuQuota(CpuQuota&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
    ~CpuQuota() {
        if (dir_.empty()) return;
        media_testing::eventually([&] { return ::rmdir(dir_.c_str()) == 0 || errno == ENOENT; }, 10s);
    }
    stdfs::path procs() const { return dir_ / "cgroup.procs"; }
    // How many periods its processes were held back in.
    long throttled() const {
        std::ifstream in(dir_ / "cpu.stat");
        for (std::string key; in >> key;) {
            long value = 0;
            in >> value;
            if (key == "nr_throttled") return value;
        }
        return -1;
    }

private:
    explicit CpuQuota(stdfs::path dir) : dir_(std::move(dir)) {}
    bool write(const char* name, const std::string& value) const {
        std::ofstream out(dir_ / name);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }
    stdfs::path dir_;
};

std::chrono::milliseconds children_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval& t) { return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Late frames of a video with one keyframe are decoded from its start. With
// ffmpeg held to a few percent of a processor that takes several times the
// 4 s a thumbnail used to get in this build (60 s in the product); the runs
// keep working all along, and the batch is answered with both images.
TEST(MediaHost, LateFramesThatTakeLongToDecodeAreAnswered) {
    media_testing::TempDir bin;
    const stdfs::path video = bin / "one-keyframe.mp4";
    media_testing::run_ok(media_testing::real_ffmpeg().string(),
                          {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=640x360:rate=25:duration=40", "-c:v", "libx264", "-preset", "ultrafast",
                           "-pix_fmt", "yuv420p", "-g", "100000", "-x264-params",
                           "keyint=100000:min-keyint=100000:scenecut=0", video.string()});
    const uint64_t frames[] = {37000, 39000};
    // What one of them costs unhindered here.
    const auto before = children_cpu();
    media_testing::run_ok(media_testing::real_ffmpeg().string(),
                          media::thumb_ffmpeg_args(video.string(), frames[1], media::kDefaultMaxW, bin / "direct.webp"));
    const auto one = children_cpu() - before;
    // Both together over about 12 s, though never under 2 % of a processor.
    constexpr auto kAimed = 10s;
    const double share = std::clamp(2.0 * static_cast<double>(one.count()) /
                                        static_cast<double>(std::chrono::milliseconds(kAimed).count()),
                                    0.02, 0.5);
    std::string why;
    auto quota = CpuQuota::make(share, why);
    if (!quota) GTEST_SKIP() << "cannot slow ffmpeg down with a CPU quota: " << why;
    MediaHost m(media_testing::stand_in(bin / "ffmpeg", "echo $$ > '" + quota->procs().string() +
                                                            "' || exit 97\nexec '" +
                                                            media_testing::real_ffmpeg().string() + "' \"$@\""));

    const auto started = std::chrono::steady_clock::now();
    json reqs = json::array();
    for (uint64_t ts : frames) reqs.push_back(json{{"src", video.string()}, {"ts_ms", ts}});
    const int id = m.host->send("thumb_extract_batch", json{{"reqs", reqs}});
    Answer a = m.host->wait_answer(id, 120s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(a.ok()) << a.line.dump();
    ASSERT_EQ(a.value().size(), 2u);
    for (const auto& r : a.value()) EXPECT_TRUE(r["url"].is_string() && r["error"].is_null()) << r.dump();
    EXPECT_GT(took, 8s) << "unhindered, one frame took " << one.count() << " ms of CPU; aimed at "
                        << kAimed.count() << " s with a " << share * 100 << " % share";
    EXPECT_GT(quota->throttled(), 0);
    const auto files = media_testing::all_files(m.cache("thumbs"));
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) EXPECT_TRUE(media::is_complete_webp(m.cache("thumbs") / f)) << f;
    EXPECT_EQ(ffmpeg_processes(m.marker()), std::vector<pid_t>{});
    expect_clean_exit(*m.host);
}

enum class Ending { Sigterm, EndOfInput, Sigkill };

void PrintTo(Ending e, std::ostream* os) {
    *os << (e == Ending::Sigterm ? "sigterm" : e == Ending::EndOfInput ? "end_of_input" : "sigkill");
}

class HostEndedMidRun : public ::testing::TestWithParam<Ending> {};

TEST_P(HostEndedMidRun, LeavesNoFfmpegAndNoPartialFile) {
    // Thumbnail runs leave the start of their image in the folder, as a run
    // cut off while it writes does, before the real ffmpeg waits for ever.
    media_testing::TempDir bin;
    MediaHost m(media_testing::tearing_ffmpeg(bin / "ffmpeg"));
    const stdfs::path playlist = media_testing::live_playlist(m.home.path() / "live");
    std::vector<int> ids;
    for (size_t i = 0; i < permits(); ++i) {
        ids.push_back(m.host->send("waveform_extract", json{{"src", playlist.string()}, {"buckets", 4 + i}}));
        ids.push_back(m.host->send("thumb_extract_one", json{{"src", playlist.string()}, {"tsMs", i}}));
    }
    ASSERT_TRUE(media_testing::eventually([&] { return ffmpeg_processes(m.marker()).size() == 2 * permits(); }))
        << ffmpeg_processes(m.marker()).size() << m.host->stderr_text();
    ASSERT_TRUE(media_testing::eventually([&] { return hidden_files(m.cache("thumbs")).size() == permits(); }));

    switch (GetParam()) {
        case Ending::Sigterm: m.host->signal(SIGTERM); break;
        case Ending::EndOfInput: m.host->close_stdin(); break;
        case Ending::Sigkill: m.host->signal(SIGKILL); break;
    }
    auto exit = m.host->wait_exit(30s);
    ASSERT_TRUE(exit.has_value()) << "the host did not end";
    if (GetParam() == Ending::Sigkill) {
        // The kernel ends them with the host.
        EXPECT_TRUE(media_testing::eventually([&] { return ffmpeg_processes(m.marker()).empty(); }, 5s))
            << ffmpeg_processes(m.marker()).size() << " ffmpeg left";
        // What they were writing is removed by the next host that opens the folders.
        Headless next(m.options(false));
        EXPECT_TRUE(media_testing::eventually([&] { return hidden_files(m.cache("thumbs")).empty(); }, 10s))
            << hidden_files(m.cache("thumbs")).size() << " partial files left";
        expect_clean_exit(next);
    } else {
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->code, 0);
        // Ended and waited for before the host went.
        EXPECT_EQ(ffmpeg_processes(m.marker()), std::vector<pid_t>{});
        EXPECT_EQ(hidden_files(m.cache("thumbs")), std::vector<std::string>{});
    }
    if (GetParam() == Ending::EndOfInput) {
        // Every call was answered first: the stalled runs by their limits.
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(m.host->wait_answer(ids[i], 1s).err(), i % 2 == 0 ? kStalled : kThumbStalled);
    }
    EXPECT_EQ(hidden_files(m.cache("waveforms")), std::vector<std::string>{});
    EXPECT_EQ(ffmpeg_processes(m.marker()), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Endings, HostEndedMidRun,
                         ::testing::Values(Ending::Sigterm, Ending::EndOfInput, Ending::Sigkill),
                         [](const auto& p) {
                             std::ostringstream os;
                             PrintTo(p.param, &os);
                             return os.str();
                         });

long vm_data_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmData:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

// The host's memory is limited once its ffmpeg has started (which keeps the
// limit it was born with): the decoded sound of an hour no longer fits, and
// the read fails in the middle of the stream.
TEST(MediaHost, ADecodeThatRunsOutOfMemoryEndsItsFfmpeg) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own bookkeeping needs memory too, and it stops the
    // process when it finds none; the in-process test of a run left by an
    // exception covers the same way out under the sanitizers.
    GTEST_SKIP() << "a memory limit stops a process built with AddressSanitizer";
#endif
    media_testing::TempDir bin;
    const stdfs::path gate = bin / "gate";
    MediaHost m(media_testing::stand_in(bin / "ffmpeg", "while [ ! -e '" + gate.string() +
                                                            "' ]; do sleep 0.02; done\nexec '" +
                                                            media_testing::real_ffmpeg().string() + "' \"$@\""),
                false);
    const stdfs::path hour = m.home.path() / "hour.flac";
    media_testing::run_ok(media_testing::real_ffmpeg().string(),
                          {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                           "anullsrc=r=8000:cl=mono", "-t", "3600", "-c:a", "flac", hour.string()});
    // A first decode, so that the engine's lane thread is there already.
    media_testing::write_exact(gate, "");
    Answer first = m.host->call("waveform_extract", json{{"src", Media::tone().string()}});
    ASSERT_TRUE(first.ok()) << first.err();
    stdfs::remove(gate);

    const int id = m.host->send("waveform_extract", json{{"src", hour.string()}});
    ASSERT_TRUE(media_testing::eventually([&] { return ffmpeg_processes(m.marker()).size() == 1; }));
    rlimit old{};
    ASSERT_EQ(::prlimit(m.host->pid(), RLIMIT_DATA, nullptr, &old), 0);
    // Room for 32 MiB more: half the hour's sound.
    const rlim_t limit = static_cast<rlim_t>(vm_data_kib(m.host->pid()) + 32 * 1024) * 1024;
    rlimit tight{limit, old.rlim_max};
    ASSERT_EQ(::prlimit(m.host->pid(), RLIMIT_DATA, &tight, nullptr), 0);
    media_testing::write_exact(gate, "");

    Answer a = m.host->wait_answer(id, 60s);
    ASSERT_EQ(::prlimit(m.host->pid(), RLIMIT_DATA, &old, nullptr), 0);
    EXPECT_EQ(a.err(), "read pcm: Cannot allocate memory (os error 12)") << a.line.dump();
    // Its ffmpeg was ended and reaped before the answer: nothing blocks on the pipe.
    EXPECT_EQ(ffmpeg_processes(m.marker()), std::vector<pid_t>{});
    // The host goes on.
    Answer again = m.host->call("waveform_extract", json{{"src", Media::silence().string()}, {"buckets", 4}});
    ASSERT_TRUE(again.ok()) << again.err();
    expect_clean_exit(*m.host);
}

}  // namespace
}  // namespace lumevra::integration
