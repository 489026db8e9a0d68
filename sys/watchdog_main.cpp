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
// It uses the C library alone, no C++ library: its image stays small (the
// launcher writes it into a memory file, which a file-size limit of the
// user's also bounds) and quick to start.
//
// Started by spawn() in sys/process.cpp from the image that
// sys/watchdog_image.cpp keeps; sys/watchdog.hpp has the exchange.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/watchdog.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer builds' leak check at exit stops this process from a tracer
// with SIGSTOP; a SIGCONT arriving meanwhile (the launcher's as it lets go,
// or the parent-death one) undoes that stop, and both then wait for ever,
// one of them spinning. What the watchdog holds goes when it exits anyway.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

namespace {

using namespace lumevra::watchdog;

// A growing array of plain values in the C library's memory. A push that
// finds no memory is dropped; what it would have listed is looked for again
// on the next pass.
template <typename T>
class List {
public:
    List() = default;
    ~List() { std::free(items_); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    bool push(const T& value) {
        if (size_ == capacity_) {
            const size_t grown = capacity_ ? capacity_ * 2 : 64;
            void* more = std::realloc(items_, grown * sizeof(T));
            if (!more) return false;
            items_ = static_cast<T*>(more);
            capacity_ = grown;
        }
        items_[size_++] = value;
        return true;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }

private:
    T* items_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

void report(ReportKind kind, std::int32_t value, const char* name = "") {
    Report r{kind, value, {}};
    std::strncpy(r.name, name, sizeof r.name - 1);
    // Once the launcher is gone nobody reads this; SIGPIPE is ignored.
    while (::write(kReportFd, &r, sizeof r) < 0 && errno == EINTR) {}
}

// The plan as exec takes it: pointers into the payload it was read from.
struct Launch {
    const char* cwd = nullptr;  // null: the watchdog's own, which is the launcher's
    const char* program = nullptr;
    char** argv = nullptr;      // each ends with a null pointer
    char** env = nullptr;
};

// Reads the plan's texts (see encode_plan) in place; false when `payload`
// (`size` bytes) is not a plan.
bool decode_plan(char* payload, size_t size, Launch& plan) {
    if (size == 0 || payload[size - 1] != '\0') return false;
    size_t count = 0;
    for (size_t i = 0; i < size; ++i)
        if (payload[i] == '\0') ++count;
    char** texts = static_cast<char**>(std::malloc((count + 2) * sizeof(char*)));
    if (!texts) return false;
    for (size_t i = 0, start = 0; start < size; ++i) {
        texts[i] = payload + start;
        start += std::strlen(payload + start) + 1;
    }
    if (count < 3 || (texts[0][0] != '+' && std::strcmp(texts[0], "-") != 0)) return false;
    size_t argc = 0;
    for (const char* c = texts[2]; *c; ++c) {
        if (*c < '0' || *c > '9' || argc > count) return false;
        argc = argc * 10 + static_cast<size_t>(*c - '0');
    }
    if (texts[2][0] == '\0' || argc == 0 || 3 + argc > count) return false;
    plan.cwd = texts[0][0] == '+' ? texts[0] + 1 : nullptr;
    plan.program = texts[1];
    // argv and the environment each end with a null pointer: argv's takes
    // the place of the environment's first text, which moves up one.
    plan.argv = texts + 3;
    const size_t env_count = count - 3 - argc;
    std::memmove(texts + 4 + argc, texts + 3 + argc, env_count * sizeof(char*));
    plan.argv[argc] = nullptr;
    plan.env = texts + 4 + argc;
    plan.env[env_count] = nullptr;
    return true;
}

// The plan from its memory file, which is closed after.
bool read_plan(Launch& plan) {
    struct stat st {};
    bool read = false;
    if (::fstat(kPlanFd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<size_t>(st.st_size);
        char* payload = static_cast<char*>(std::malloc(size));
        size_t done = 0;
        while (payload && done < size) {
            const ssize_t n = ::pread(kPlanFd, payload + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        read = payload && done == size && decode_plan(payload, size, plan);
    }
    ::close(kPlanFd);
    return read;
}

// Starts the server in our group, with our streams, an empty signal mask
// and default signal handling; answers its pid or the errno of the failure.
pid_t start_server(const Launch& plan, int& error) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (plan.cwd) posix_spawn_file_actions_addchdir_np(&fa, plan.cwd);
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
    error = ::posix_spawn(&pid, plan.program, &fa, &attr, plan.argv, plan.env);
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
    bool refused;  // the last SIGKILL sent to it was refused (EPERM)
};

// Whether a process that /proc shows as a zombie still has threads running:
// its main thread has ended (pthread_exit) while others go on, and only when
// the last one ends is the process over.
bool has_running_threads(pid_t pid) {
    char path[64], status[4096];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // gone meanwhile
    const ssize_t n = ::read(fd, status, sizeof status - 1);
    ::close(fd);
    if (n <= 0) return false;
    status[n] = '\0';
    const char* threads = std::strstr(status, "\nThreads:");
    // The zombie main thread is one of those counted.
    return threads && std::strtol(threads + 9, nullptr, 10) > 1;
}

// Every process this one can see: pid, parent and group, from /proc.
void scan_processes(List<Entry>& out) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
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
        const char* close = std::strrchr(stat, ')');
        Entry entry{static_cast<pid_t>(pid), 0, 0, 0, {}, false};
        if (!open || !close || close < open ||
            std::sscanf(close + 1, " %c %d %d", &entry.state, &entry.ppid, &entry.pgrp) != 3)
            continue;
        const auto length = static_cast<size_t>(close - open - 1);
        std::memcpy(entry.name, open + 1, length < sizeof entry.name - 1 ? length : sizeof entry.name - 1);
        out.push(entry);
    }
    ::closedir(dir);
}

long long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A process has ended only when its whole thread group has: a true zombie
// is already dead, and only its parent (or we, once it is ours) can take it
// away; a zombie main thread whose group still runs is not.
bool running(const Entry& e) {
    if (e.state == 'X') return false;
    return e.state != 'Z' || has_running_threads(e.pid);
}

// Every other member of our group and every process below us, whatever its
// session or group, that has not ended yet.
void still_running(pid_t self, List<Entry>& out) {
    List<Entry> all;
    scan_processes(all);
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].pgrp == self && all[i].pid != self && running(all[i])) out.push(all[i]);
    // Each entry is taken once at most: a listing read while pids are being
    // reused could otherwise show a loop.
    List<pid_t> below;
    below.push(self);
    bool* taken = static_cast<bool*>(std::calloc(all.size() + 1, sizeof(bool)));
    if (!taken) return;
    for (size_t i = 0; i < below.size(); ++i)
        for (size_t j = 0; j < all.size(); ++j)
            if (!taken[j] && all[j].ppid == below[i] && all[j].pid != self) {
                taken[j] = true;
                below.push(all[j].pid);
                if (all[j].pgrp != self && running(all[j])) out.push(all[j]);
            }
    std::free(taken);
}

// Kills until nothing is left running below us. A process forked while its
// parent was being killed is reparented to us when that parent ends, and the
// next pass finds it; one forked while the listing was being read may be
// missing from it, but it, or an ancestor of it, is a child of ours, so
// nothing is over while we have a child. What refuses the signal (another
// user's program) is left and reported as such at once, when nothing else
// is left to wait for; what outlasts the limit (a process stuck in the
// kernel) is left and reported once the limit has passed.
void end_everything(const sigset_t& child_ended) {
    const pid_t self = ::getpid();
    const long long deadline = now_ms() + kEndLimitMs;
    for (;;) {
        const bool children = reap_ended();
        List<Entry> left;
        still_running(self, left);
        size_t dying = 0, refused = 0;
        for (size_t i = 0; i < left.size(); ++i) {
            if (::kill(left[i].pid, SIGKILL) == 0) {
                ++dying;
                continue;
            }
            // ESRCH: it ended between the listing and the signal.
            left[i].refused = errno == EPERM;
            if (left[i].refused) ++refused;
        }
        if (left.empty() && !children) return;
        const bool late = now_ms() >= deadline;
        if ((dying == 0 && refused > 0) || late) {
            for (size_t i = 0; i < left.size(); ++i)
                if (left[i].refused || late)
                    report(left[i].refused ? ReportKind::Refused : ReportKind::Left, left[i].pid, left[i].name);
            return;
        }
        // Nothing listed but a child left: one the listing missed, looked for again at once.
        const timespec pause{0, (left.empty() ? 2 : 50) * 1000 * 1000};
        ::sigtimedwait(&child_ended, nullptr, &pause);
    }
}

void on_child_ended(int) {}  // only wakes ppoll

}  // namespace

int main() {
    ::prctl(PR_SET_NAME, kProgramName);
    // When the thread that started us ends, and so when the launcher ends
    // however it ends, the kernel sends SIGCONT: a stopped watchdog wakes to
    // see the guard's end of file, whatever session or namespace its new
    // parent is in. Asked before the guard is first looked at, so a launcher
    // that is gone already shows there. A thread of a launcher that goes on
    // (a restart spawns from a worker) wakes nothing that was not stopped.
    ::prctl(PR_SET_PDEATHSIG, SIGCONT);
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
    static Launch plan;  // its texts stay for as long as the watchdog runs
    if (!read_plan(plan)) {
        report(ReportKind::StartFailed, EINVAL);
        return 1;
    }
    int error = 0;
    g_server = start_server(plan, error);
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
