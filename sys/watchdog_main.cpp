// A server's watchdog. It leads the server's process group and is the
// server's parent; as a child subreaper it also becomes the parent of every
// process below it whose own parent ends, so a detached worker or a daemon
// that left its session behind is still its descendant, never init's. When
// the launcher lets go of the guard pipe (it ended, or it ends the server),
// the watchdog kills its group and everything below it, again and again
// until it has no child left or kEndLimitMs has passed, says what it could
// not end, and ends. Only end of file sets it off: it ignores every signal
// that can be ignored, so neither a terminal (a background group reading it
// is stopped whole) nor a signal sent to the group stops or ends it.
//
// Started by spawn() in sys/process.cpp; sys/watchdog.hpp has the exchange.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/watchdog.hpp"

namespace {

using namespace lumevra::watchdog;

void report(ReportKind kind, std::int32_t value, const char* name = "") {
    Report r{kind, value, {}};
    std::strncpy(r.name, name, sizeof r.name - 1);
    // Once the launcher is gone nobody reads this; SIGPIPE is ignored.
    while (::write(kReportFd, &r, sizeof r) < 0 && errno == EINTR) {}
}

// The plan from its memory file, which is closed after.
std::optional<Plan> read_plan() {
    struct stat st {};
    std::optional<Plan> plan;
    if (::fstat(kPlanFd, &st) == 0 && st.st_size > 0) {
        std::string payload(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (done < payload.size()) {
            const ssize_t n = ::pread(kPlanFd, payload.data() + done, payload.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == payload.size()) plan = decode_plan(payload);
    }
    ::close(kPlanFd);
    return plan;
}

// Starts the server in our group, with our streams, an empty signal mask
// and default signal handling; answers its pid or the errno of the failure.
pid_t start_server(const Plan& plan, int& error) {
    std::vector<char*> argv, envp;
    for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (plan.cwd) posix_spawn_file_actions_addchdir_np(&fa, plan.cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    error = ::posix_spawn(&pid, plan.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return error == 0 ? pid : -1;
}

// Lets go of the server's streams (so its readers see their end when the
// server's side closes) and of the launcher's working folder.
void let_go_of_launcher() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
    }
    if (::chdir("/") != 0) {}  // stays where it is; nothing depends on it
}

pid_t g_server = -1;

// Collects every child that has ended, the server's status going to the
// launcher; false once no child is left.
bool reap_ended() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == g_server) report(ReportKind::Exited, status);
            continue;
        }
        if (pid == 0) return true;
        if (errno == EINTR) continue;
        return false;  // ECHILD: nothing below us
    }
}

struct Entry {
    pid_t pid, ppid, pgrp;
    char state;
    char name[16];
};

// Every process this one can see: pid, parent and group, from /proc.
std::vector<Entry> scan_processes() {
    std::vector<Entry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    char path[64], stat[512];
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // gone meanwhile
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything, ")" too.
        const char* open = std::strchr(stat, '(');
        const char* close = nullptr;
        for (const char* p = stat; *p; ++p)
            if (*p == ')') close = p;
        Entry entry{static_cast<pid_t>(pid), 0, 0, 0, {}};
        if (!open || !close || close < open ||
            std::sscanf(close + 1, " %c %d %d", &entry.state, &entry.ppid, &entry.pgrp) != 3)
            continue;
        std::memcpy(entry.name, open + 1, std::min<size_t>(static_cast<size_t>(close - open - 1), sizeof entry.name - 1));
        out.push_back(entry);
    }
    ::closedir(dir);
    return out;
}

long long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Every other member of our group and every process below us, whatever its
// session or group, that has not ended yet: a zombie is already dead, and
// only its parent (or we, once it is ours) can take it away.
std::vector<Entry> still_running(pid_t self) {
    const std::vector<Entry> all = scan_processes();
    auto running = [](const Entry& e) { return e.state != 'Z' && e.state != 'X'; };
    std::vector<Entry> out;
    for (const Entry& e : all)
        if (e.pgrp == self && e.pid != self && running(e)) out.push_back(e);
    // Each entry is taken once at most: a listing read while pids are being
    // reused could otherwise show a loop.
    std::vector<pid_t> below = {self};
    std::vector<bool> taken(all.size(), false);
    for (size_t i = 0; i < below.size(); ++i)
        for (size_t j = 0; j < all.size(); ++j)
            if (!taken[j] && all[j].ppid == below[i] && all[j].pid != self) {
                taken[j] = true;
                below.push_back(all[j].pid);
                if (running(all[j]) && all[j].pgrp != self) out.push_back(all[j]);
            }
    return out;
}

// Kills until nothing is left running below us. A process forked while its
// parent was being killed is reparented to us when that parent ends, and the
// next pass finds it; one forked while the listing was being read may be
// missing from it, but it, or an ancestor of it, is a child of ours, so
// nothing is over while we have a child. What refuses the signal (another
// user's program), and what outlasts the limit (a process stuck in the
// kernel), is left and reported.
void end_everything(const sigset_t& child_ended) {
    const pid_t self = ::getpid();
    const long long deadline = now_ms() + kEndLimitMs;
    for (;;) {
        const bool children = reap_ended();
        const std::vector<Entry> left = still_running(self);
        size_t sent = 0;
        for (const Entry& e : left)
            if (::kill(e.pid, SIGKILL) == 0) ++sent;
        if (left.empty() && !children) return;
        const bool late = now_ms() >= deadline;
        if (!left.empty() && (sent == 0 || late)) {
            for (const Entry& e : left) report(ReportKind::Left, e.pid, e.name);
            return;
        }
        if (late) return;
        // Nothing listed but a child left: one the listing missed, looked for again at once.
        const timespec pause{0, (left.empty() ? 2 : 50) * 1000 * 1000};
        ::sigtimedwait(&child_ended, nullptr, &pause);
    }
}

void on_child_ended(int) {}  // only wakes ppoll

}  // namespace

int main() {
    ::prctl(PR_SET_NAME, kProgramName);
    for (int fd : {kGuardFd, kReportFd, kPlanFd}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Every signal that can be ignored is; those the C library keeps for
    // itself, SIGKILL and SIGSTOP refuse, and the launcher answers a stop
    // with SIGCONT once it lets go. The server starts with default handling.
    for (int signo = 1; signo < NSIG; ++signo)
        if (signo != SIGCHLD) std::signal(signo, SIG_IGN);
    // SIGCHLD stays blocked but while waiting in ppoll, so none is missed.
    sigset_t child_ended, waiting;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_ended, &waiting);
    sigdelset(&waiting, SIGCHLD);
    struct sigaction sa {};
    sa.sa_handler = on_child_ended;
    ::sigaction(SIGCHLD, &sa, nullptr);

    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        report(ReportKind::StartFailed, errno);
        return 1;
    }
    const std::optional<Plan> plan = read_plan();
    if (!plan) {
        report(ReportKind::StartFailed, EINVAL);
        return 1;
    }
    int error = 0;
    g_server = start_server(*plan, error);
    if (g_server < 0) {
        report(ReportKind::StartFailed, error);
        return 1;
    }
    let_go_of_launcher();
    report(ReportKind::Started, g_server);

    pollfd guard{kGuardFd, POLLIN, 0};
    for (;;) {
        const int ready = ::ppoll(&guard, 1, nullptr, &waiting);
        if (ready < 0 && errno == EINTR) {
            reap_ended();
            continue;
        }
        if (ready < 0) break;  // cannot wait any longer: end it all rather than leave it unguarded
        char buf[64];
        const ssize_t n = ::read(kGuardFd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    end_everything(child_ended);
    return 0;
}
