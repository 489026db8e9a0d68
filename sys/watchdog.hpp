// What spawn() and a group's watchdog say to each other. The watchdog is a
// small program of its own (sys/watchdog_main.cpp) whose image the launcher
// carries inside itself and runs from memory, so both ends of this exchange
// always come from the same build.
//
// The watchdog starts with the server's three streams as 0, 1 and 2, the
// guard pipe as kGuardFd, the report pipe as kReportFd and the plan (what to
// run, and how) as kPlanFd, a sealed memory file, and nothing else: no
// environment, no argument but its name. A memory file holds a plan of any
// size, where a pipe may be held to a few KiB by the user's other pipes. On
// the guard pipe it waits for end of file, which comes when the launcher
// closes its end or ends, however it ends. On the report pipe it answers
// Started or StartFailed once, then Exited when the server has ended, and,
// once told to end, Left for each process it could not end within
// kEndLimit.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace lumevra::watchdog {

inline constexpr const char* kProgramName = "lumevra-watchdog";
inline constexpr int kGuardFd = 3;
inline constexpr int kReportFd = 4;
inline constexpr int kPlanFd = 5;
// How long the watchdog goes on killing: a process stuck in the kernel (a
// hung network or FUSE mount) may not die for as long as that lasts.
inline constexpr int kEndLimitMs = 3000;
// How long spawn() waits for the watchdog's first report: starting the
// server takes a few milliseconds, unless its program is on a mount that
// does not answer.
inline constexpr int kStartLimitMs = 5000;

struct Plan {
    std::optional<std::string> cwd;  // unset: the watchdog's own, which is the launcher's
    std::string program;             // run as it stands, never looked up
    std::vector<std::string> argv;   // argv[0] included
    std::vector<std::string> env;    // "NAME=value", the whole environment
};

enum class ReportKind : std::int32_t {
    Started = 1,      // value: the server's pid
    StartFailed = 2,  // value: the errno of the failed start
    Exited = 3,       // value: the server's wait status
    Left = 4,         // value: the pid of a process it could not end in time; name: its name
    Refused = 5,      // value: the pid of a process that refused SIGKILL (EPERM); name: its name
};

// Small enough for one write to arrive whole.
struct Report {
    ReportKind kind;
    std::int32_t value;
    char name[16];  // NUL-terminated, as the kernel keeps a process's name
};

// Reads exactly `n` bytes; false at end of file or on a failure (errno).
inline bool read_exact(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The plan as it travels: NUL-terminated texts: "+" and the folder, or "-";
// the program; the argument count; the arguments; the environment. A text
// stops at its first NUL, as it would reach exec. The watchdog reads it in
// place (sys/watchdog_main.cpp).
inline std::string encode_plan(const Plan& plan) {
    std::string payload;
    auto add = [&](const std::string& s) { payload.append(s.c_str(), std::strlen(s.c_str())).push_back('\0'); };
    add(plan.cwd ? "+" + *plan.cwd : std::string("-"));
    add(plan.program);
    add(std::to_string(plan.argv.size()));
    for (const auto& a : plan.argv) add(a);
    for (const auto& e : plan.env) add(e);
    return payload;
}

}  // namespace lumevra::watchdog
