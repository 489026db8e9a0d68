// ThumbEngine: one video frame as a WebP file in the thumbnail cache folder,
// made by ffmpeg only when neither the memo nor the folder has it already.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/cache_file.hpp"
#include "media/fair_semaphore.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/media_core.hpp"
#include "media/memo.hpp"
#include "sys/error.hpp"

namespace lumevra::media {

inline constexpr uint32_t kDefaultMaxW = 240;
inline constexpr const char* kWebpQuality = "78";

struct ThumbKey {
    std::string src;
    uint64_t ts_ms = 0;
    uint32_t max_w = 0;
    bool operator==(const ThumbKey&) const = default;
};

struct ThumbKeyHash {
    size_t operator()(const ThumbKey& k) const;
};

// The key text "{src}|{ts_ms}|{max_w}" and the cache file name "{md5}.webp".
std::string thumb_key_text(std::string_view src, uint64_t ts_ms, uint32_t max_w);
std::string thumb_file_name(std::string_view src, uint64_t ts_ms, uint32_t max_w);
// The frame time in seconds with three decimals: 1500 gives "1.500".
std::string seconds_text(uint64_t ts_ms);
// The 18 arguments of one thumbnail run, writing to `output`.
std::vector<std::string> thumb_ffmpeg_args(std::string_view src, uint64_t ts_ms, uint32_t max_w,
                                           const std::filesystem::path& output);
// Whether the file is a whole WebP image: a regular file with a RIFF "WEBP"
// header whose size matches the file, with something after the header.
bool is_complete_webp(const std::filesystem::path& path);
bool is_complete_webp(int fd);

// A memo entry: the file, and the state of the source it was made from
// (nullopt: the source was gone or not a regular file then).
struct ThumbEntry {
    std::filesystem::path file;
    std::optional<SourceStamp> made_from;
};

class ThumbEngine {
public:
    using Done = std::function<void(Result<std::filesystem::path>)>;

    // Touches no file; the permits follow the processors available.
    ThumbEngine(std::filesystem::path cache_dir, std::filesystem::path ffmpeg);
    ThumbEngine(std::filesystem::path cache_dir, std::filesystem::path ffmpeg, size_t permits,
                MediaLimits limits = kMediaLimits);
    // Waits for every extraction already asked for.
    ~ThumbEngine() = default;
    ThumbEngine(const ThumbEngine&) = delete;
    ThumbEngine& operator=(const ThumbEngine&) = delete;

    size_t permits() const { return semaphore_->permits(); }

    // Answers the cached file's path through `done`: at once on a memo or
    // cache hit or an early failure, otherwise from a lane thread once ffmpeg
    // has run under a permit. Requests queue for permits in call order. A hit
    // counts only while the source is as it was when the file was made, and a
    // file found in the folder only when it is a whole image. A run that
    // makes no progress for the stall limit, or is still running at the
    // thumbnail ceiling, is ended and answered an error.
    void extract_async(std::string src, uint64_t ts_ms, uint32_t max_w, Done done);
    // The same, waiting for the answer. Never call it from a `done` callback.
    Result<std::filesystem::path> extract(const std::string& src, uint64_t ts_ms, uint32_t max_w);

    // Empties the memo (extractions still running will not put their result
    // back) and removes the cache folder.
    Status purge();

    // The launcher is exiting: ends every ffmpeg run with its group, answers
    // every request still waiting with kLauncherExiting, and waits for all
    // of that (a few seconds at most). Answers how many runs it ended.
    size_t stop();
    // Runs ffmpeg again after stop(): a relaunch that failed.
    void resume();

    // The engine's own state, which nothing outside the process shows; the
    // tests of the permit order, the thread bound and the purge read it.
    size_t memo_size() const { return memo_.size(); }
    size_t lanes() const { return runner_.lanes(); }
    // Requests waiting for a permit.
    size_t waiting() const { return semaphore_->waiting(); }

private:
    Result<std::filesystem::path> run_ffmpeg(const ThumbKey& key, const std::filesystem::path& output,
                                             uint64_t asked_in);

    std::filesystem::path cache_dir_;
    std::filesystem::path ffmpeg_;
    MediaLimits limits_;
    Memo<ThumbKey, ThumbEntry, ThumbKeyHash> memo_;
    FfmpegRuns runs_;
    std::shared_ptr<FairSemaphore> semaphore_;
    // Last: destroyed first, so running work still finds everything above.
    PermitRunner runner_;
};

}  // namespace lumevra::media
