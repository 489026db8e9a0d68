// The media engines against ffmpeg run directly, measured side by side in one
// run on media made by ffmpeg here: a batch of thumbnails of a 1080p H.264
// video against the same commands run with the same concurrency; waveforms of
// a 10-minute AAC track against the bare decode read as it arrives, with the
// CPU time of both sides; the peak memory of a 3-hour track's waveform; memo
// hits; the reduction of 4.8 million samples; and a batch of 1000 requests
// with its peak thread count and peak memory.
//
// bench_media_engines [ROUNDS] [small]: "small" shrinks every medium and
// batch so that one round ends in seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "../tests/unit/test_support.hpp"
#include "app/app.hpp"
#include "bench_support.hpp"
#include "media/media_commands.hpp"
#include "media/pcm_buffer.hpp"
#include "media/thumb_engine.hpp"
#include "media/waveform_engine.hpp"
#include "sys/process.hpp"

namespace fs = std::filesystem;
using namespace lumevra;
using namespace bench;

namespace {

// Wall time, this process's CPU time, the CPU time of the children it waited
// for, and its voluntary context switches, over one piece of work.
struct Cost {
    double wall_ms = 0, self_ms = 0, child_ms = 0;
    long switches = 0;
};

template <typename F>
Cost measure(F&& work) {
    const double self0 = cpu_ms(RUSAGE_SELF), child0 = cpu_ms(RUSAGE_CHILDREN);
    const long sw0 = switches();
    auto t0 = Clock::now();
    work();
    Cost c;
    c.wall_ms = ms_since(t0);
    c.self_ms = cpu_ms(RUSAGE_SELF) - self0;
    c.child_ms = cpu_ms(RUSAGE_CHILDREN) - child0;
    c.switches = switches() - sw0;
    return c;
}

struct Costs {
    std::vector<double> wall, self, child, sw;
    void add(const Cost& c) {
        wall.push_back(c.wall_ms);
        self.push_back(c.self_ms);
        child.push_back(c.child_ms);
        sw.push_back(static_cast<double>(c.switches));
    }
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_media: %s\n", what.c_str());
    std::exit(1);
}

fs::path ffmpeg_path() {
    const char* path = std::getenv("PATH");
    auto found = find_in_path("ffmpeg", path ? path : "/usr/bin");
    if (!found) die("ffmpeg not found");
    return *found;
}

void make_media(const fs::path& out, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = ffmpeg_path().string();
    o.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back(out.string());
    auto r = run_to_completion(o);
    if (!r || !r->status.success()) die("could not make " + out.string());
}

// One command through the dispatcher, waited for.
Answer call(App& app, const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply([promise](Answer a) { promise->set_value(std::move(a)); });
    app.dispatcher().invoke_handler({name, CallArgs::of(std::move(args)), reply});
    return future.get();
}

// Runs the commands directly, `lanes` at a time, in order.
void run_direct(const std::vector<std::vector<std::string>>& commands, size_t lanes, const fs::path& ffmpeg,
                bool read_stdout) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t l = 0; l < lanes; ++l) {
        threads.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < commands.size();) {
                SpawnOptions o;
                o.program = ffmpeg.string();
                o.args = commands[i];
                o.stdout_mode = read_stdout ? Stdio::Pipe : Stdio::Null;
                o.stderr_mode = Stdio::Null;
                auto child = spawn(o);
                if (!child) die("spawn failed");
                if (read_stdout) {
                    std::vector<char> buf(32768);
                    while (::read(child->stdout_fd(), buf.data(), buf.size()) > 0) {}
                }
                auto st = child->wait();
                if (!st || !st->success()) die("direct ffmpeg failed");
            }
        });
    }
    for (auto& t : threads) t.join();
}

long status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string key = std::string(name) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 5, 1);
    const bool small_sizes = argc > 2 && std::string(argv[2]) == "small";
    const int thumbs_per_batch = small_sizes ? 8 : 64;
    const int track_minutes = small_sizes ? 1 : 10;
    const int long_track_minutes = small_sizes ? 3 : 180;
    const int big_batch = small_sizes ? 50 : 1000;
    char tmpl[] = "/tmp/bench-media-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    const fs::path root = tmpl;
    const fs::path ffmpeg = ffmpeg_path();
    const size_t permits = media::default_permits();

    std::printf("# media engines: %zu permits per engine (%u processors), %d rounds%s\n", permits,
                media::available_parallelism().value_or(0), rounds, small_sizes ? ", small sizes" : "");
    std::fflush(stdout);
    const fs::path video = root / "hd.mp4";
    make_media(video, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=10", "-c:v", "libx264",
                       "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    const fs::path track = root / "track.m4a";
    make_media(track, {"-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(track_minutes * 60), "-c:a",
                       "aac", "-b:a", "128k"});
    // FLAC at the decode's own rate: quick to make, and the memory figure
    // depends only on the length of the decoded sound.
    const fs::path long_track = root / "long.flac";
    make_media(long_track, {"-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=8000:duration=" + std::to_string(long_track_minutes * 60),
                            "-c:a", "flac"});
    const fs::path small = root / "small.mp4";
    make_media(small, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-c:v", "libx264",
                       "-pix_fmt", "yuv420p"});

    // 1. Peak memory of the long track's waveform: the growth of this
    //    process's peak resident size over its size before, against the size
    //    of the decoded PCM. First, while the process has no freed memory
    //    that the extraction could reuse unseen.
    {
        media::WaveformEngine waves(root / "waves-long", ffmpeg, permits);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak resident size
        const long rss_before = status_field("VmRSS");
        const long peak_before = status_field("VmHWM");
        Cost c = measure([&] {
            auto v = waves.extract(long_track.string(), 240);
            if (!v) die("long waveform failed: " + v.error().message());
        });
        const long peak = status_field("VmHWM");
        const double pcm_mib = long_track_minutes * 60.0 * media::kPcmSampleRate * 2 / (1 << 20);
        const double growth_mib = (peak - std::max(rss_before, peak_before)) / 1024.0;
        std::printf("waveform of a %d min track: %.0f ms, this process's CPU %.1f ms; PCM %.1f MiB; peak resident "
                    "growth %.1f MiB (PCM %+.1f MiB)\n",
                    long_track_minutes, c.wall_ms, c.self_ms, pcm_mib, growth_mib, growth_mib - pcm_mib);
    }

    testing_support::TestShell shell;
    App app(shell);

    // 2. A batch of thumbnails, engine against direct, alternating.
    {
        std::vector<double> engine_ms, direct_ms;
        for (int r = 0; r < rounds; ++r) {
            const fs::path cache = root / ("thumbs-" + std::to_string(r));
            const fs::path direct_dir = root / ("direct-" + std::to_string(r));
            fs::create_directories(direct_dir);
            media::ThumbEngine engine(cache, ffmpeg, permits);
            media::register_thumb_commands(app.dispatcher(), [&engine] { return &engine; });
            json reqs = json::array();
            std::vector<std::vector<std::string>> commands;
            for (int i = 0; i < thumbs_per_batch; ++i) {
                const uint64_t ts = static_cast<uint64_t>(i) * 150;
                reqs.push_back({{"src", video.string()}, {"ts_ms", ts}});
                commands.push_back(media::thumb_ffmpeg_args(video.string(), ts, 240,
                                                            direct_dir / (std::to_string(i) + ".webp")));
            }
            auto t0 = Clock::now();
            auto a = call(app, "thumb_extract_batch", {{"reqs", reqs}});
            engine_ms.push_back(ms_since(t0));
            if (!a.ok || json_compact(a.value).find("\"error\":\"") != std::string::npos) die("batch failed");
            t0 = Clock::now();
            run_direct(commands, permits, ffmpeg, false);
            direct_ms.push_back(ms_since(t0));
        }
        const double e = median(engine_ms), d = median(direct_ms);
        std::printf("thumbnail batch of %d (1080p H.264): engine %.1f ms, direct %.1f ms, overhead %+.1f %%\n",
                    thumbs_per_batch, e, d, (e / d - 1.0) * 100.0);
    }

    // 3. Waveforms of the AAC track against the bare decode read as it
    //    arrives (a blocking read of up to 32 KiB at a time, which wakes for
    //    each packet ffmpeg writes), in interleaved pairs whose order
    //    alternates. The engine's side is the whole command through the
    //    dispatcher, fresh cache each time.
    {
        Costs engine, bare;
        for (int r = 0; r < rounds; ++r) {
            media::WaveformEngine waves(root / ("waves-" + std::to_string(r)), ffmpeg, permits);
            media::register_waveform_commands(app.dispatcher(), [&waves] { return &waves; });
            auto run_engine = [&] {
                engine.add(measure([&] {
                    auto a = call(app, "waveform_extract", {{"src", track.string()}});
                    if (!a.ok) die("waveform failed: " + a.error);
                }));
            };
            auto run_bare = [&] {
                bare.add(measure([&] { run_direct({media::waveform_ffmpeg_args(track.string())}, 1, ffmpeg, true); }));
            };
            if (r % 2 == 0) {
                run_engine();
                run_bare();
            } else {
                run_bare();
                run_engine();
            }
        }
        auto row = [](const char* what, const std::vector<double>& e, const std::vector<double>& b, const char* unit) {
            std::printf("  %-34s engine %8.1f / %8.1f %s, bare %8.1f / %8.1f %s\n", what, fastest(e), median(e), unit,
                        fastest(b), median(b), unit);
        };
        std::printf("waveform of %d min AAC (240 buckets), %d pairs; fastest / median:\n", track_minutes, rounds);
        row("wall", engine.wall, bare.wall, "ms");
        row("this process's CPU", engine.self, bare.self, "ms");
        row("ffmpeg's CPU", engine.child, bare.child, "ms");
        row("voluntary context switches", engine.sw, bare.sw, "");
        std::printf("  ratio engine / bare decode: fastest %.3f, median %.3f\n", fastest(engine.wall) / fastest(bare.wall),
                    median(engine.wall) / median(bare.wall));
    }

    // 4. Memo hits, on the engines directly.
    {
        media::ThumbEngine thumbs(root / "memo-thumbs", ffmpeg, permits);
        media::WaveformEngine waves(root / "memo-waves", ffmpeg, permits);
        if (!thumbs.extract(video.string(), 0, 240)) die("thumb for memo failed");
        if (!waves.extract(track.string(), 240)) die("waveform for memo failed");
        const int n = 1000000;
        size_t sink = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            thumbs.extract_async(video.string(), 0, 240, [&sink](Result<fs::path> r) { sink += r->native().size(); });
        const double thumb_ns = ms_since(t0) * 1e6 / n;
        t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            waves.extract_async(track.string(), 240, [&sink](Result<std::vector<float>> r) { sink += r->size(); });
        const double wave_ns = ms_since(t0) * 1e6 / n;
        std::printf("memo hit: thumbnail %.0f ns, waveform (240 values) %.0f ns (checksum %zu)\n", thumb_ns, wave_ns,
                    sink % 10);
    }

    // 5. The reduction of 4.8 million samples (10 minutes at 8 kHz): straight
    //    from the PCM blocks (the engine's way), and through a float copy.
    {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> dist(-32768, 32767);
        std::string bytes(4800000 * 2, '\0');
        for (size_t k = 0; k < bytes.size(); k += 2) {
            auto v = static_cast<uint16_t>(dist(rng));
            bytes[k] = static_cast<char>(v & 0xff);
            bytes[k + 1] = static_cast<char>(v >> 8);
        }
        media::PcmBuffer pcm;
        pcm.append(bytes);
        std::vector<double> direct_ms, convert_ms, reduce_ms;
        float sink = 0;
        for (int r = 0; r < 11; ++r) {
            auto t0 = Clock::now();
            auto direct = media::reduce_pcm(pcm, 240);
            direct_ms.push_back(ms_since(t0));
            t0 = Clock::now();
            auto samples = media::pcm_to_samples(bytes);
            convert_ms.push_back(ms_since(t0));
            t0 = Clock::now();
            auto values = media::reduce_buckets(samples, 240);
            reduce_ms.push_back(ms_since(t0));
            if (values != direct) die("the two reductions differ");
            sink += values[7];
        }
        std::printf("4.8 M samples to 240 buckets: from PCM %.2f ms; through floats: conversion %.2f ms + reduction "
                    "%.2f ms (checksum %.3f)\n",
                    median(direct_ms), median(convert_ms), median(reduce_ms), sink);
    }

    // 6. A big batch of requests (320x240 video, so it finishes soon).
    {
        media::ThumbEngine engine(root / "thousand", ffmpeg, permits);
        media::register_thumb_commands(app.dispatcher(), [&engine] { return &engine; });
        json reqs = json::array();
        for (int i = 0; i < big_batch; ++i) reqs.push_back({{"src", small.string()}, {"ts_ms", i * 10}});
        const long threads_before = status_field("Threads");
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak resident size
        const long rss_before = status_field("VmHWM");
        std::atomic<bool> done{false};
        std::atomic<long> peak_threads{threads_before};
        std::thread sampler([&] {
            while (!done.load()) {
                long t = status_field("Threads") - 1;  // not counting the sampler
                if (t > peak_threads.load()) peak_threads = t;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        auto t0 = Clock::now();
        auto a = call(app, "thumb_extract_batch", {{"reqs", reqs}});
        const double took = ms_since(t0);
        done = true;
        sampler.join();
        if (!a.ok) die("big batch failed");
        std::printf("batch of %d: %.0f ms; threads %ld before, %ld at peak; peak resident %ld kB (%ld kB before)\n",
                    big_batch, took, threads_before, peak_threads.load(), status_field("VmHWM"), rss_before);
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
