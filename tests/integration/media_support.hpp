// Shared by the media engine tests: media made by the real ffmpeg at test
// time, stand-in ffmpeg scripts for the cases where a test must decide what
// ffmpeg does, and the media commands bound to engines of the test's own in
// an in-process application.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.hpp"
#include "media/media_commands.hpp"
#include "media/thumb_engine.hpp"
#include "media/waveform_engine.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"
#include "sys/process.hpp"
#include "tests/unit/test_support.hpp"

namespace lumevra::media_testing {

namespace stdfs = std::filesystem;
using lumevra::testing_support::TempDir;
using namespace std::chrono_literals;

inline stdfs::path real_ffmpeg() {
    const char* path_env = std::getenv("PATH");
    auto found = find_in_path("ffmpeg", path_env ? path_env : "/usr/bin:/bin");
    if (!found) throw std::runtime_error("ffmpeg is not installed");
    return *found;
}

// Runs a program to its end and insists that it succeeded.
inline Output run_ok(const std::string& program, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    auto out = run_to_completion(o);
    if (!out) throw std::runtime_error(program + ": " + out.error().message());
    if (!out->status.success()) throw std::runtime_error(program + " failed: " + out->err);
    return std::move(out).value();
}

inline std::string read_all(const stdfs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) throw std::runtime_error("cannot read " + path.string() + ": " + bytes.error().message());
    return std::move(bytes).value();
}

// Writes a file close-on-exec, so that no child started meanwhile by another
// thread keeps it open for writing (which would make executing it fail).
inline void write_exact(const stdfs::path& path, const std::string& bytes, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    if (!write_all(fd, bytes)) throw std::runtime_error("cannot write " + path.string());
    ::fchmod(fd, mode);
    ::close(fd);
}

// Media made once per test process by the real ffmpeg from its test sources.
class Media {
public:
    static const stdfs::path& video() { return get("video.mp4", video_args(false)); }
    static const stdfs::path& video_with_sound() { return get("video-sound.mp4", video_args(true)); }
    static const stdfs::path& tone() {
        return get("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1", "-c:a",
                                "pcm_s16le"});
    }
    static const stdfs::path& silence() {
        return get("silence.wav", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1", "-c:a", "pcm_s16le"});
    }
    // A real WebP still, for stand-ins that must leave a good image behind.
    static const stdfs::path& webp() {
        return get("still.webp", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=1:duration=1", "-frames:v",
                                  "1", "-c:v", "libwebp"});
    }

private:
    static std::vector<std::string> video_args(bool sound) {
        std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2"};
        if (sound) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"});
        a.insert(a.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-shortest"});
        return a;
    }
    static const stdfs::path& get(const std::string& name, std::vector<std::string> args) {
        static TempDir dir;
        static std::mutex mu;
        static std::map<std::string, stdfs::path> made;
        std::lock_guard lock(mu);
        auto it = made.find(name);
        if (it != made.end()) return it->second;
        stdfs::path out = dir.path() / name;
        std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
        full.insert(full.end(), args.begin(), args.end());
        full.push_back(out.string());
        run_ok(real_ffmpeg().string(), full);
        return made.emplace(name, out).first->second;
    }
};

// A live playlist in `dir`: one segment of sound and picture made now, and a
// playlist that promises more (no end mark, an hour between segments), so
// ffmpeg waits for the next segment without end and meanwhile writes nothing.
inline stdfs::path live_playlist(const stdfs::path& dir) {
    stdfs::create_directories(dir);
    run_ok(real_ffmpeg().string(),
           {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=8000:duration=2", "-f", "lavfi", "-i",
            "testsrc2=size=160x120:rate=10:duration=2", "-shortest", "-c:a", "aac", "-c:v", "libx264", "-f",
            "mpegts", (dir / "seg0.ts").string()});
    const stdfs::path playlist = dir / "live.m3u8";
    write_exact(playlist, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3600\n#EXT-X-MEDIA-SEQUENCE:0\n"
                          "#EXTINF:2.0,\nseg0.ts\n");
    return playlist;
}

// The processes running ffmpeg now (the program, or a stand-in script of that
// name) with `marker` in their arguments: a folder of the test's own, so other
// suites' ffmpeg runs on this machine never count.
inline std::vector<pid_t> ffmpeg_processes(const std::string& marker) {
    std::vector<pid_t> pids;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            cmdline = read_all(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;  // gone meanwhile
        }
        std::vector<std::string> args;
        for (size_t start = 0; start < cmdline.size();) {
            size_t end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            args.push_back(cmdline.substr(start, end - start));
            start = end + 1;
        }
        const bool is_ffmpeg = std::any_of(args.begin(), args.begin() + std::min<size_t>(args.size(), 2),
                                           [](const std::string& a) { return stdfs::path(a).filename() == "ffmpeg"; });
        if (is_ffmpeg && cmdline.find(marker) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// A stand-in ffmpeg: a bash script with the given body.
inline stdfs::path stand_in(const stdfs::path& path, const std::string& body) {
    write_exact(path, "#!/bin/bash\nset -u\n" + body + "\n", 0755);
    return path;
}

// Script lines that keep the arguments of each run in a file of its own
// under `dir`, NUL-separated.
inline std::string record_args(const stdfs::path& dir) {
    return "f=$(mktemp '" + dir.string() + "/run.XXXXXX'); printf '%s\\0' \"$@\" > \"$f\"";
}

// The argument lists recorded by record_args, in no particular order.
inline std::vector<std::vector<std::string>> recorded_runs(const stdfs::path& dir) {
    std::vector<std::vector<std::string>> runs;
    if (!stdfs::exists(dir)) return runs;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        std::string bytes = read_all(entry.path());
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\0') {
                args.push_back(bytes.substr(start, i - start));
                start = i + 1;
            }
        }
        runs.push_back(std::move(args));
    }
    return runs;
}

// A counting wrapper around the real ffmpeg.
inline stdfs::path counting_ffmpeg(const stdfs::path& script, const stdfs::path& runs_dir) {
    stdfs::create_directories(runs_dir);
    return stand_in(script, record_args(runs_dir) + "\nexec '" + real_ffmpeg().string() + "' \"$@\"");
}

// A wrapper around the real ffmpeg that first leaves the start of an image in
// a thumbnail run's output file, as a run cut off while it writes leaves it
// (the real ffmpeg writes its output only once it has a frame).
inline stdfs::path tearing_ffmpeg(const stdfs::path& script) {
    stdfs::create_directories(script.parent_path());
    return stand_in(script, "case \"$*\" in *libwebp*) head -c 100 '" + Media::webp().string() +
                                "' > \"${@: -1}\";; esac\nexec '" + real_ffmpeg().string() + "' \"$@\"");
}

// Width and height of an image or video stream, read by ffprobe.
inline std::pair<int, int> picture_size(const stdfs::path& file) {
    stdfs::path probe = real_ffmpeg().parent_path() / "ffprobe";
    auto out = run_ok(probe.string(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=width,height", "-of", "csv=p=0", file.string()});
    int w = 0, h = 0;
    if (std::sscanf(out.out.c_str(), "%d,%d", &w, &h) != 2) throw std::runtime_error("ffprobe said " + out.out);
    return {w, h};
}

// Names in a folder, hidden ones included, sorted; nothing when it is missing.
inline std::vector<std::string> all_files(const stdfs::path& dir) {
    std::vector<std::string> names;
    if (!stdfs::exists(dir)) return names;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        std::string name = entry.path().filename();
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Hidden names in a folder: the partial files of runs.
inline std::vector<std::string> hidden_files(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& n : all_files(dir))
        if (n.starts_with(".")) names.push_back(n);
    return names;
}

// Polls until the condition holds; false when the limit passed first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Lets any reader blocked on the FIFO go (it sees the end at once), so that a
// test that fails because ffmpeg was started on it does not hang. Declare it
// after the engines: it must run before they wait for their work.
struct FifoReleaser {
    stdfs::path fifo;
    ~FifoReleaser() {
        for (int i = 0; i < 50; ++i) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(10ms);
        }
    }
};

// Creates the gate file that gated stand-ins wait for when it goes out of
// scope, so a test that stops early never leaves an engine waiting for ever.
// Declare it after the engine: it must open the gate before the engine waits.
struct GateOpener {
    stdfs::path gate;
    ~GateOpener() {
        if (!stdfs::exists(gate)) write_exact(gate, "");
    }
};

// How a command call ended: the compact JSON text of the success, or the failure text.
struct Outcome {
    bool ok = false;
    std::string text;
};

// The application with the media commands bound to the test's engines.
class MediaApp {
public:
    MediaApp(media::ThumbEngine* thumbs, media::WaveformEngine* waves) {
        media::register_media_commands(app.dispatcher(),
                                       media::EngineLookup{[thumbs] { return thumbs; }, [waves] { return waves; }});
    }

    // Starts one call; the future holds its one answer.
    std::shared_future<Outcome> start(const std::string& name, const json& args) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        std::shared_future<Outcome> answer = promise->get_future().share();
        Reply reply([promise](Answer a) {
            promise->set_value(a.ok ? Outcome{true, json_compact(a.value)} : Outcome{false, a.error});
        });
        if (!app.dispatcher().invoke_handler(CommandCall{name, CallArgs::of(args), reply}))
            throw std::runtime_error("no command " + name);
        return answer;
    }

    Outcome call(const std::string& name, const json& args, std::chrono::seconds limit = 60s) {
        auto answer = start(name, args);
        if (answer.wait_for(limit) != std::future_status::ready) throw std::runtime_error(name + " not answered");
        return answer.get();
    }

    testing_support::TestShell shell;
    App app{shell};
};

}  // namespace lumevra::media_testing
