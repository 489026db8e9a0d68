#include "media/ffmpeg_run.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/group_work.hpp"

namespace lumevra::media {

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed run may take to go: the kernel ends a killed process at
// once unless it is stuck in an uninterruptible wait (a hung mount).
constexpr std::chrono::milliseconds kEndLimit{3000};

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
    return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

Result<FfmpegRun> FfmpegRuns::start(SpawnOptions options) {
    options.new_process_group = true;
    options.parent_death_signal = SIGKILL;
    uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return Error(kLauncherExiting);
        id = next_id_++;
        groups_.emplace(id, -1);
    }
    auto child = spawn(options);
    bool late = false;
    {
        std::lock_guard lock(mu_);
        if (!child) {
            groups_.erase(id);
            return std::move(child).error();
        }
        groups_[id] = child->pid();
        late = stopped_;
    }
    FfmpegRun run(this, id, std::move(child).value());
    // stop() came while it was starting and could not reach it.
    if (late) run.end();
    return run;
}

size_t FfmpegRuns::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    size_t ended = 0;
    for (const auto& [id, group] : groups_) {
        // A run is forgotten before it is reaped, so its group id is still its own.
        if (group > 0 && ::kill(-group, SIGKILL) == 0) ++ended;
    }
    return ended;
}

void FfmpegRuns::resume() {
    std::lock_guard lock(mu_);
    stopped_ = false;
}

bool FfmpegRuns::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

size_t FfmpegRuns::running() const {
    std::lock_guard lock(mu_);
    return groups_.size();
}

void FfmpegRuns::forget(uint64_t id) {
    std::lock_guard lock(mu_);
    groups_.erase(id);
}

FfmpegRun::FfmpegRun(FfmpegRuns* runs, uint64_t id, Child child)
    : runs_(runs), id_(id), child_(std::move(child)) {
    // Close-on-exec always. Without one (a kernel before 5.3) the wait polls
    // instead. The C library's own wrapper is not declared for C++ in every version.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0));
}

FfmpegRun::FfmpegRun(FfmpegRun&& o) noexcept
    : runs_(o.runs_), id_(o.id_), child_(std::move(o.child_)), pidfd_(o.pidfd_), over_(o.over_) {
    o.runs_ = nullptr;
    o.pidfd_ = -1;
    o.over_ = true;
}

FfmpegRun::~FfmpegRun() {
    close_stdout();
    end();
    if (pidfd_ >= 0) ::close(pidfd_);
}

void FfmpegRun::close_stdout() {
    const int fd = child_.take_stdout();
    if (fd >= 0) ::close(fd);
}

bool FfmpegRun::ended_by(Clock::time_point deadline) {
    if (pidfd_ < 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        auto st = child_.wait_for(std::max(left, std::chrono::milliseconds(0)));
        return !st || st->has_value();
    }
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{pidfd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

Result<ExitStatus> FfmpegRun::reap() {
    over_ = true;
    // Forgotten first: once reaped, its group id may be someone else's.
    if (runs_) runs_->forget(id_);
    return child_.wait();
}

Result<std::optional<ExitStatus>> FfmpegRun::wait_until(Clock::time_point deadline) {
    if (over_) return Error("the ffmpeg run is over");
    if (!ended_by(deadline)) {
        end();
        return std::optional<ExitStatus>();
    }
    auto st = reap();
    if (!st) return std::move(st).error();
    return std::optional<ExitStatus>(*st);
}

Result<FfmpegRun::Outcome> FfmpegRun::wait_while_working(std::chrono::milliseconds stall, Clock::time_point ceiling) {
    if (over_) return Error("the ffmpeg run is over");
    // It leads its group: the group id is its pid.
    StallWatch watch(pid(), stall);
    const auto every = StallWatch::interval(stall);
    for (;;) {
        const auto now = Clock::now();
        if (now >= ceiling) {
            end();
            return Outcome{Cut::Ceiling, std::nullopt};
        }
        if (ended_by(std::min(now + every, ceiling))) break;
        if (watch.stalled()) {
            end();
            return Outcome{Cut::Stalled, std::nullopt};
        }
    }
    auto st = reap();
    if (!st) return std::move(st).error();
    return Outcome{Cut::No, *st};
}

void FfmpegRun::end() {
    if (over_) return;
    (void)child_.kill(SIGKILL);
    if (ended_by(Clock::now() + kEndLimit)) {
        (void)reap();
        return;
    }
    over_ = true;
    if (runs_) runs_->forget(id_);
    try {
        child_.reap_in_background();
    } catch (const std::system_error&) {
        // No thread to spare: it stays a zombie until the launcher ends.
    }
}

}  // namespace lumevra::media
