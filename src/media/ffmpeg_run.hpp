// Bounded ffmpeg runs. Each run leads a process group of its own, which the
// kernel kills should the thread that started it (a lane, which waits for
// it) or the whole launcher end first. A run that stalls or outlives its
// ceiling, and every run when the launcher exits, is ended with its whole
// group and waited for, and whichever way the caller leaves a run (an
// exception included) the run is over: its pipe closed, its process gone and
// reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/types.h>

#include "sys/error.hpp"
#include "sys/process.hpp"

namespace lumevra::media {

// How long an ffmpeg run may go on.
struct MediaLimits {
    // Without progress this long the run has stalled (a live stream waiting
    // for its next part, a FIFO nobody writes): a decode without a byte of
    // output, a thumbnail run (which writes its image only at the end)
    // without reading or using the processor.
    std::chrono::milliseconds stall;
    // A thumbnail run from start to end, however it progresses: a live
    // source that trickles for ever still ends.
    std::chrono::milliseconds thumbnail_ceiling;
};

// The limits the engines are made with: 30 s and 10 min. Defined in a file of
// its own, so that a test build of the program can link shorter ones.
extern const MediaLimits kMediaLimits;

// A limit as the error texts write it: "30 s", "2.5 s".
std::string limit_text(std::chrono::milliseconds limit);

// The answer of a request whose run the exit ended, or that came too late to start one.
inline constexpr const char* kLauncherExiting = "the launcher is exiting";
// How long the exit waits for an engine's runs to end and its requests to be answered.
inline constexpr std::chrono::milliseconds kStopLimit{5000};

class FfmpegRun;

// An engine's runs in progress, so that the exit can end them.
class FfmpegRuns {
public:
    // Starts ffmpeg in a process group of its own, killed by the kernel when
    // the calling thread ends. Fails with kLauncherExiting once stopped.
    Result<FfmpegRun> start(SpawnOptions options);
    // Ends every run in progress with its group and refuses new ones;
    // answers how many were running.
    size_t stop();
    // Takes new runs again after stop(): the launcher did not exit after all.
    void resume();
    bool stopped() const;
    size_t running() const;

private:
    friend class FfmpegRun;
    void forget(uint64_t id);

    mutable std::mutex mu_;
    bool stopped_ = false;
    uint64_t next_id_ = 0;
    // Each run's group, or -1 while it is being started.
    std::unordered_map<uint64_t, pid_t> groups_;
};

class FfmpegRun {
public:
    FfmpegRun(FfmpegRun&& other) noexcept;
    FfmpegRun& operator=(FfmpegRun&&) = delete;
    FfmpegRun(const FfmpegRun&) = delete;
    // Ends the run unless it was waited for.
    ~FfmpegRun();

    pid_t pid() const { return child_.pid(); }
    // The reading end of its standard output, when that is a pipe; the run keeps it.
    int stdout_fd() const { return child_.stdout_fd(); }
    void close_stdout();

    // Waits for ffmpeg to end, until `deadline` at most: its status, or
    // nullopt when it was still running then and has been ended.
    Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);

    enum class Cut { No, Stalled, Ceiling };
    struct Outcome {
        Cut cut = Cut::No;
        std::optional<ExitStatus> status;  // when it ended by itself
    };
    // Waits for ffmpeg to end while its group makes progress (StallWatch):
    // ended with its group once it has made none for `stall`, or at
    // `ceiling` whatever it does.
    Result<Outcome> wait_while_working(std::chrono::milliseconds stall,
                                       std::chrono::steady_clock::time_point ceiling);
    // Ends it with its group now and waits for it, though never for long: a
    // process stuck in the kernel is left to a background reaper.
    void end();

private:
    friend class FfmpegRuns;
    FfmpegRun(FfmpegRuns* runs, uint64_t id, Child child);
    // Whether it ended by `deadline`; it is not reaped yet.
    bool ended_by(std::chrono::steady_clock::time_point deadline);
    Result<ExitStatus> reap();

    FfmpegRuns* runs_ = nullptr;
    uint64_t id_ = 0;
    Child child_;
    int pidfd_ = -1;  // readable once the process has ended
    bool over_ = false;
};

}  // namespace lumevra::media
