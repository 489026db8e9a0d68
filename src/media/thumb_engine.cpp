#include "media/thumb_engine.hpp"

#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/log.hpp"

namespace lumevra::media {

size_t ThumbKeyHash::operator()(const ThumbKey& k) const {
    size_t h = std::hash<std::string>{}(k.src);
    h ^= std::hash<uint64_t>{}(k.ts_ms) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<uint32_t>{}(k.max_w) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::string thumb_key_text(std::string_view src, uint64_t ts_ms, uint32_t max_w) {
    return fmt::format("{}|{}|{}", src, ts_ms, max_w);
}

std::string thumb_file_name(std::string_view src, uint64_t ts_ms, uint32_t max_w) {
    return fmt::format("{}.webp", md5_hex(thumb_key_text(src, ts_ms, max_w)));
}

std::string seconds_text(uint64_t ts_ms) {
    return fmt::format("{:.3f}", static_cast<double>(ts_ms) / 1000.0);
}

std::vector<std::string> thumb_ffmpeg_args(std::string_view src, uint64_t ts_ms, uint32_t max_w,
                                           const std::filesystem::path& output) {
    return {"-hide_banner", "-loglevel", "error", "-y",
            "-ss", seconds_text(ts_ms),
            "-i", std::string(src),
            "-frames:v", "1",
            "-vf", fmt::format("scale={}:-1", max_w),
            "-an", "-c:v", "libwebp", "-quality", kWebpQuality,
            output.string()};
}

bool is_complete_webp(int fd) {
    unsigned char head[12];
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_at(fd, head, sizeof head, 0)) return false;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) return false;
    uint64_t riff_size = uint64_t(head[4]) | uint64_t(head[5]) << 8 | uint64_t(head[6]) << 16 |
                         uint64_t(head[7]) << 24;
    // "WEBP" and at least one chunk header, and exactly as long as it says.
    return riff_size >= 12 && static_cast<uint64_t>(st.st_size) == riff_size + 8;
}

bool is_complete_webp(const std::filesystem::path& path) {
    // Not blocking: a FIFO put in its place is no image and must not hold anyone.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool complete = is_complete_webp(fd);
    ::close(fd);
    return complete;
}

namespace {

// A cache file that may be answered: a whole image, made from the source as
// it is now (`seen_stale`: as file_still_fresh).
bool usable_cache_file(const std::filesystem::path& file, const std::optional<SourceStamp>& now, bool seen_stale) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool usable = is_complete_webp(fd) && file_still_fresh(fd, now, seen_stale);
    ::close(fd);
    return usable;
}

}  // namespace

ThumbEngine::ThumbEngine(std::filesystem::path cache_dir, std::filesystem::path ffmpeg)
    : ThumbEngine(std::move(cache_dir), std::move(ffmpeg), default_permits()) {}

ThumbEngine::ThumbEngine(std::filesystem::path cache_dir, std::filesystem::path ffmpeg, size_t permits,
                         MediaLimits limits)
    : cache_dir_(std::move(cache_dir)),
      ffmpeg_(std::move(ffmpeg)),
      limits_(limits),
      semaphore_(std::make_shared<FairSemaphore>(permits ? permits : 1)),
      runner_(semaphore_) {}

void ThumbEngine::extract_async(std::string src, uint64_t ts_ms, uint32_t max_w, Done done) {
    ThumbKey key{std::move(src), ts_ms, max_w};
    const auto now = source_stamp(key.src);
    auto hit = memo_.get(key);
    if (hit && still_fresh(hit->made_from, now)) return done(std::move(hit->file));

    std::filesystem::path output = cache_dir_ / thumb_file_name(key.src, ts_ms, max_w);
    const uint64_t asked_in = memo_.generation();
    // A file cut short (a power cut after the rename), or made from the
    // source before it was replaced, is made again.
    if (usable_cache_file(output, now, hit.has_value())) {
        memo_.put(key, ThumbEntry{output, now}, asked_in);
        return done(std::move(output));
    }
    if (!now) return done(Error(fmt::format("source not found: {}", key.src)));
    // A folder that cannot be made shows as ffmpeg's failure to write into it.
    drop_fallback(create_dir_all(cache_dir_), kLogTarget, "[thumb] cannot create {}", cache_dir_.string());

    runner_.submit([this, key = std::move(key), output = std::move(output), asked_in,
                    done = std::move(done)]() mutable -> std::function<void()> {
        Result<std::filesystem::path> result = Error("thumbnail extraction failed");
        try {
            result = run_ffmpeg(key, output, asked_in);
        } catch (const std::exception& e) {
            result = Error(e.what());
        }
        return [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); };
    });
}

namespace {

// Removes the partial file on every way out that did not put it in place.
struct PartialFile {
    std::filesystem::path path;
    bool placed = false;
    ~PartialFile() {
        if (!placed) ::unlink(path.c_str());
    }
};

}  // namespace

Result<std::filesystem::path> ThumbEngine::run_ffmpeg(const ThumbKey& key, const std::filesystem::path& output,
                                                      uint64_t asked_in) {
    const uint64_t generation = memo_.generation();
    // A purge since the request was made removed the folder it created.
    if (generation != asked_in)
        drop_fallback(create_dir_all(cache_dir_), kLogTarget, "[thumb] cannot create {}", cache_dir_.string());

    // ffmpeg writes a name of its own (still ending in ".webp", which picks
    // the format); only a whole image is renamed into place, so no request
    // is ever answered with a partial file, and concurrent runs never share one.
    PartialFile partial{partial_path(output)};
    // The source as this run reads it: a later change makes the result stale.
    const auto made_from = source_stamp(key.src);
    const auto started = std::chrono::steady_clock::now();
    auto run = runs_.start(ffmpeg_options(ffmpeg_, thumb_ffmpeg_args(key.src, key.ts_ms, key.max_w, partial.path)));
    if (!run) {
        if (runs_.stopped()) return Error(kLauncherExiting);
        return Error(fmt::format("spawn ffmpeg: {}", run.error().message()));
    }
    // A late frame of a long video with few keyframes is decoded from the
    // start, which can take minutes: the run goes on while it works.
    auto waited = run->wait_while_working(limits_.stall, started + limits_.thumbnail_ceiling);
    if (!waited) return Error(fmt::format("spawn ffmpeg: {}", waited.error().message()));
    const auto& status = waited->status;
    if (runs_.stopped() && (!status || !status->success())) return Error(kLauncherExiting);
    if (waited->cut == FfmpegRun::Cut::Stalled)
        return Error(fmt::format("ffmpeg stalled: no progress for {}; ended", limit_text(limits_.stall)));
    if (!status)
        return Error(fmt::format("ffmpeg did not finish within {}; ended", limit_text(limits_.thumbnail_ceiling)));
    auto failed = [&] {
        return Error(fmt::format("ffmpeg exited {} without producing {}", exit_code_text(*status), output.string()));
    };
    if (!status->success()) return failed();
    const int fd = ::open(partial.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed();
    if (!is_complete_webp(fd)) {
        ::close(fd);
        return failed();
    }
    if (!put_in_place(fd, partial.path, output, made_from)) return failed();
    partial.placed = true;
    memo_.put(key, ThumbEntry{output, made_from}, generation);
    return output;
}

Result<std::filesystem::path> ThumbEngine::extract(const std::string& src, uint64_t ts_ms, uint32_t max_w) {
    std::promise<Result<std::filesystem::path>> answer;
    auto future = answer.get_future();
    extract_async(src, ts_ms, max_w,
                  [&answer](Result<std::filesystem::path> r) { answer.set_value(std::move(r)); });
    return future.get();
}

Status ThumbEngine::purge() {
    memo_.clear();
    return purge_dir(cache_dir_);
}

size_t ThumbEngine::stop() { return stop_engine(runs_, runner_, cache_dir_, "thumb"); }

void ThumbEngine::resume() { runs_.resume(); }

}  // namespace lumevra::media
