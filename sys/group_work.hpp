// How much work a process group has done, as /proc shows it, and whether it
// still does any: a long decode keeps using the processor or reading its
// source, while a program waiting for input that never comes does neither.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>

#include <sys/types.h>

namespace lumevra {

// Totals over the processes of one group at one moment.
struct GroupWork {
    // User and system time, with that of the children they have reaped.
    std::chrono::milliseconds cpu{0};
    // Bytes the processes got from read-like calls (rchar), whatever they read from.
    uint64_t bytes_read = 0;
    size_t processes = 0;
};

// Sums over every process whose group is `pgid`, found by its group in
// /proc/*/stat, so one whose parent has ended still counts. A process that
// ends during the scan, or whose io file cannot be read, adds what could be.
GroupWork read_group_work(pid_t pgid);

// Watches a group for progress from samples of its work. The group has made
// progress when it read a byte, or used at least kBusyShare of one processor,
// since the last progress; with neither for the limit it has stalled.
class StallWatch {
public:
    // A program waiting for input (a live playlist's next part) still wakes
    // now and then: ffmpeg uses about 0.1 % of a processor then, and the
    // time the kernel reports is rounded to a clock tick. A decode, even one
    // held to a few percent of a processor, stays well above 1 %.
    static constexpr double kBusyShare = 0.01;

    // Takes the first sample now.
    StallWatch(pid_t pgid, std::chrono::milliseconds limit);

    // How often to sample: about thirty times per limit, at most once a second.
    static std::chrono::milliseconds interval(std::chrono::milliseconds limit);

    // Takes a sample; true once the group has made no progress for the limit.
    bool stalled();

private:
    using Clock = std::chrono::steady_clock;
    pid_t pgid_;
    std::chrono::milliseconds limit_;
    std::chrono::milliseconds busy_;  // kBusyShare of the limit
    GroupWork last_;
    // What the group has done since the watch began: only the rises between
    // samples, as a process that ends takes its bytes read with it.
    std::chrono::milliseconds cpu_done_{0};
    uint64_t read_done_ = 0;
    Clock::time_point progress_at_;
    std::chrono::milliseconds cpu_at_progress_{0};
    uint64_t read_at_progress_ = 0;
};

}  // namespace lumevra
