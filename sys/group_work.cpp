#include "sys/group_work.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace lumevra {

namespace {

// Reads a small /proc file whole into `buf`; its length, or -1.
ssize_t read_small(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = ::read(fd, buf, size - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n >= 0) buf[n] = '\0';
    return n;
}

struct StatFields {
    pid_t pgrp = 0;
    unsigned long long ticks = 0;  // utime + stime + cutime + cstime
};

// The fields after the command name, which may hold spaces and parentheses:
// they start after its last ')'.
bool parse_stat(const char* text, StatFields& out) {
    const char* p = std::strrchr(text, ')');
    if (!p) return false;
    ++p;
    // Fields 3 (state) to 17 (cstime); the pointer stands before field 3.
    unsigned long long field[18] = {};
    for (int i = 3; i <= 17; ++i) {
        while (*p == ' ') ++p;
        if (!*p) return false;
        if (i == 3) {
            ++p;  // the state letter
            continue;
        }
        char* end = nullptr;
        // Signed: tpgid is -1 without a terminal.
        const long long v = std::strtoll(p, &end, 10);
        if (end == p) return false;
        field[i] = static_cast<unsigned long long>(v);
        p = end;
    }
    out.pgrp = static_cast<pid_t>(static_cast<long long>(field[5]));
    out.ticks = field[14] + field[15] + field[16] + field[17];
    return true;
}

uint64_t parse_rchar(const char* text) {
    const char* p = std::strstr(text, "rchar:");
    if (!p) return 0;
    return std::strtoull(p + 6, nullptr, 10);
}

}  // namespace

GroupWork read_group_work(pid_t pgid) {
    GroupWork work;
    static const long ticks_per_second = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    DIR* proc = ::opendir("/proc");
    if (!proc) return work;
    unsigned long long ticks = 0;
    char path[sizeof(dirent::d_name) + 16];
    char buf[1024];
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        StatFields st;
        // A process that ended meanwhile has no file left to read.
        if (read_small(path, buf, sizeof buf) <= 0 || !parse_stat(buf, st) || st.pgrp != pgid) continue;
        ++work.processes;
        ticks += st.ticks;
        std::snprintf(path, sizeof path, "/proc/%s/io", entry->d_name);
        if (read_small(path, buf, sizeof buf) > 0) work.bytes_read += parse_rchar(buf);
    }
    ::closedir(proc);
    work.cpu = std::chrono::milliseconds(static_cast<long long>(ticks * 1000 / ticks_per_second));
    return work;
}

StallWatch::StallWatch(pid_t pgid, std::chrono::milliseconds limit)
    : pgid_(pgid),
      limit_(limit),
      // Some time must be used however short the limit.
      busy_(std::max(std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * kBusyShare)),
                     std::chrono::milliseconds(1))),
      last_(read_group_work(pgid)),
      progress_at_(Clock::now()) {}

std::chrono::milliseconds StallWatch::interval(std::chrono::milliseconds limit) {
    return std::clamp(limit / 30, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

bool StallWatch::stalled() {
    const GroupWork now = read_group_work(pgid_);
    const auto at = Clock::now();
    if (now.cpu > last_.cpu) cpu_done_ += now.cpu - last_.cpu;
    if (now.bytes_read > last_.bytes_read) read_done_ += now.bytes_read - last_.bytes_read;
    last_ = now;
    if (read_done_ > read_at_progress_ || cpu_done_ - cpu_at_progress_ >= busy_) {
        progress_at_ = at;
        cpu_at_progress_ = cpu_done_;
        read_at_progress_ = read_done_;
        return false;
    }
    return at - progress_at_ >= limit_;
}

}  // namespace lumevra
