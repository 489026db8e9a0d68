// What the thumbnail and waveform engines share: cache file names, the permit
// count, how an ffmpeg child is started and how its end is written, the
// runner that queues work behind the permits, and the cache purge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/fair_semaphore.hpp"
#include "sys/error.hpp"
#include "sys/process.hpp"
#include "sys/task_pool.hpp"

namespace lumevra::media {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "zelvor_vidad_mac_lib";
inline constexpr unsigned kFallbackParallelism = 4;

// The MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// Processors this process may run on; nullopt when the system does not say.
std::optional<unsigned> available_parallelism();
// max(p / 2, 1), with p = 4 when the processor count is unknown.
size_t permits_for(std::optional<unsigned> processors);
size_t default_permits();

// Whether the source path names a regular file (after symbolic links). A path
// with a NUL byte names nothing (the system would see only its first part).
bool source_exists(std::string_view src);

// The options for running the engine's ffmpeg with these arguments. The path
// is used as it stands, never looked up in PATH; nothing is read from the
// child's standard error, which goes to the null device. FfmpegRuns::start
// adds the process group and what ends it with its lane.
SpawnOptions ffmpeg_options(const fs::path& ffmpeg, std::vector<std::string> args);

// An exit code as the error texts write it: "Some(1)", or "None" after a signal.
std::string exit_code_text(const ExitStatus& status);

// Removes a cache folder with everything in it; a folder that cannot be seen
// is nothing to remove. Fails with "purge {}: {}".
Status purge_dir(const fs::path& dir);

// Runs engine work that needs one permit of the engine's semaphore. Waiting
// work sits in the semaphore's queue, not on a thread; granted work runs on
// one of at most `permits` lane threads, so a flood of requests never makes
// a thread per request. The work returns what to do once its permit is
// released (the answer). A lane starts ffmpeg and waits for it within the
// same work, so a lane never ends (an idle thread does) while its ffmpeg
// runs: the kernel ends that ffmpeg with the thread that started it.
class PermitRunner {
public:
    using Work = std::function<std::function<void()>()>;

    explicit PermitRunner(std::shared_ptr<FairSemaphore> semaphore);
    // Waits for all queued and running work.
    ~PermitRunner() = default;

    void submit(Work work);
    size_t lanes() const { return lanes_.workers(); }
    // Waits until all work submitted so far has run and answered, at most
    // `limit`; false when some is still going.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    std::shared_ptr<FairSemaphore> semaphore_;
    std::mutex mu_;
    std::condition_variable idle_;
    size_t unfinished_ = 0;
    // Last: destroyed first, so its threads never outlive what they use.
    TaskPool lanes_;
};

class FfmpegRuns;

// An engine's part of the exit: ends its runs with their groups, refuses new
// ones, waits at most kStopLimit for its requests to be answered (the log
// under `tag` says when they were not), and removes what this process was
// still writing in `cache_dir`; answers how many runs it ended.
size_t stop_engine(FfmpegRuns& runs, PermitRunner& runner, const fs::path& cache_dir, const char* tag);

}  // namespace lumevra::media
