#include "sys/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/log.hpp"
#include "sys/os_error.hpp"

extern char** environ;

namespace lumevra {

namespace fs = std::filesystem;

namespace {
constexpr const char* kProcessLogTarget = "zelvor_vidad_mac_lib";
}  // namespace

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release_watchdog(!status_.has_value());
        close_fds();
        pid_ = o.pid_;
        pgid_ = o.pgid_;
        watchdog_ = o.watchdog_;
        watchdog_fd_ = o.watchdog_fd_;
        group_killed_ = o.group_killed_;
        in_fd_ = o.in_fd_;
        out_fd_ = o.out_fd_;
        err_fd_ = o.err_fd_;
        status_ = o.status_;
        o.pid_ = o.pgid_ = o.watchdog_ = -1;
        o.watchdog_fd_ = -1;
        o.group_killed_ = false;
        o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
        o.status_.reset();
    }
    return *this;
}

Child::~Child() {
    release_watchdog(!status_.has_value());
    close_fds();
}

void Child::close_fds() {
    for (int* fd : {&in_fd_, &out_fd_, &err_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

namespace {

void reap(pid_t pid) {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    reap(pid);
}

}  // namespace

void Child::close_watchdog_fd() {
    if (watchdog_fd_ >= 0) ::close(watchdog_fd_);  // end of file: the watchdog ends the group
    watchdog_fd_ = -1;
}

void Child::release_watchdog(bool with_child) {
    close_watchdog_fd();
    if (watchdog_ <= 0) return;
    const pid_t watchdog = watchdog_;
    const pid_t child = with_child ? pid_ : -1;
    watchdog_ = -1;
    if (with_child) pid_ = -1;
    auto reap_both = [watchdog, child] {
        reap(watchdog);
        if (child > 0) reap(child);
    };
    try {
        std::thread(reap_both).detach();
    } catch (const std::system_error&) {
        reap_both();  // both are being killed; the wait is short
    }
}

void Child::reap_watchdog_if_killed() {
    if (watchdog_ <= 0 || !group_killed_) return;
    reap(watchdog_);  // SIGKILL cannot be held off: it is ending
    watchdog_ = -1;
    close_watchdog_fd();
}

int Child::take_stdout() { int fd = out_fd_; out_fd_ = -1; return fd; }
int Child::take_stderr() { int fd = err_fd_; err_fd_ = -1; return fd; }
int Child::take_stdin() { int fd = in_fd_; in_fd_ = -1; return fd; }

Status Child::kill(int signo) {
    if (pid_ <= 0) return Error("no child process");
    if (pgid_ > 0) {
        // The group id stays ours while a member we have not reaped holds it:
        // the child itself, or the watchdog.
        if (status_ && watchdog_ <= 0) return {};
        if (::kill(-pgid_, signo) != 0 && errno != ESRCH) return os_error(errno);
        if (signo == SIGKILL && watchdog_ > 0) group_killed_ = true;
        return {};
    }
    if (status_) return {};  // already reaped: its pid may belong to someone else now
    if (::kill(pid_, signo) != 0) return os_error(errno);
    return {};
}

namespace {

ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) { s.exited = true; s.code = WEXITSTATUS(raw); }
    else if (WIFSIGNALED(raw)) { s.exited = false; s.code = WTERMSIG(raw); }
    return s;
}

}  // namespace

Result<ExitStatus> Child::wait() {
    if (status_) {
        reap_watchdog_if_killed();
        return *status_;
    }
    if (pid_ <= 0) return Error("no child process");
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return os_error(errno);
    }
    status_ = decode(raw);
    reap_watchdog_if_killed();
    return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_) {
        reap_watchdog_if_killed();
        return std::optional<ExitStatus>(*status_);
    }
    if (pid_ <= 0) return Error("no child process");
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode(raw);
            reap_watchdog_if_killed();
            return std::optional<ExitStatus>(*status_);
        }
        if (r < 0 && errno != EINTR) return os_error(errno);
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

void Child::reap_in_background() {
    close_fds();
    if (watchdog_ > 0) {
        release_watchdog(!status_.has_value());
        return;
    }
    if (pid_ <= 0 || status_) return;
    pid_t pid = pid_;
    pid_ = -1;
    std::thread([pid] { reap(pid); }).detach();
}

std::optional<fs::path> find_in_path(std::string_view name, std::string_view path_env) {
    if (name.find('/') != std::string_view::npos) return fs::path(name);
    size_t start = 0;
    while (start <= path_env.size()) {
        size_t end = path_env.find(':', start);
        if (end == std::string_view::npos) end = path_env.size();
        std::string_view dir = path_env.substr(start, end - start);
        fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

struct Pipe {
    int r = -1, w = -1;
    ~Pipe() { if (r >= 0) ::close(r); if (w >= 0) ::close(w); }
};

Status make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    p.r = fds[0];
    p.w = fds[1];
    return {};
}

// Reset signal handling and, when `group` is given, a process group: 0 for a
// new one led by the child, else the group to join.
void init_attr(posix_spawnattr_t& attr, std::optional<pid_t> group) {
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, *group);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
}

// The watchdog of a group: it waits for end of file on its standard input,
// then kills its own group, itself included. It ignores the signals that
// terminals, sessions and group-wide stops send, so only SIGKILL or end of
// file end it. Being a member of the group it kills, it can never signal a
// group id that has since been given to another process. Once its traps are
// set it writes one line to its standard output and lets go of it.
constexpr const char* kWatchdogScript =
    "trap '' HUP INT QUIT TERM; echo; exec >/dev/null; while read -r line; do :; done; kill -s KILL 0";

// Starts a watchdog leading a new group, reading `read_end`; its other
// streams are the null device and it keeps no other descriptor, no
// environment and no working folder of ours. Returns once its traps are set:
// posix_spawn returns while the shell is still being loaded, and a SIGTERM or
// SIGHUP sent to the group before the traps would end the watchdog and leave
// the group unguarded.
Result<pid_t> spawn_watchdog(int read_end) {
    Pipe ready;
    if (auto s = make_pipe(ready); !s) return std::move(s).error();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, read_end, 0);
    posix_spawn_file_actions_adddup2(&fa, ready.w, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    posix_spawnattr_t attr;
    init_attr(attr, 0);
    char sh[] = "sh", dash_c[] = "-c";
    std::string script = kWatchdogScript;
    char* argv[] = {sh, dash_c, script.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return os_error(rc);
    ::close(ready.w);
    ready.w = -1;
    char line = 0;
    ssize_t n;
    while ((n = ::read(ready.r, &line, 1)) < 0 && errno == EINTR) {}
    if (n == 1 && line == '\n') return pid;
    const int read_errno = errno;
    kill_and_reap(pid);
    if (n < 0) return Error(fmt::format("process group watchdog: {}", os_error_text(read_errno)));
    return Error("process group watchdog ended before it was ready");
}

}  // namespace

Result<Child> spawn(const SpawnOptions& o) {
    // The environment: inherited (or empty), then the changes.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [k, v] : o.env) {
        if (v) env[k] = *v; else env.erase(k);
    }
    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The program: a name without a slash is looked up in the child's PATH.
    std::string path_env = env.count("PATH") ? env["PATH"] : "/usr/local/bin:/usr/bin:/bin";
    auto program = find_in_path(o.program, path_env);
    if (!program) return os_error(ENOENT);

    std::vector<std::string> argv_strings;
    argv_strings.push_back(o.program);
    for (const auto& a : o.args) argv_strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    Pipe in, out, err;
    if (o.stdin_mode == Stdio::Pipe) if (auto s = make_pipe(in); !s) return std::move(s).error();
    if (o.stdout_mode == Stdio::Pipe) if (auto s = make_pipe(out); !s) return std::move(s).error();
    if (o.stderr_mode == Stdio::Pipe) if (auto s = make_pipe(err); !s) return std::move(s).error();

    // The watchdog comes first and the child is born into its group, so there
    // is no moment at which the child runs unguarded.
    Pipe guard;
    pid_t watchdog = -1;
    if (o.end_with_parent) {
        if (auto s = make_pipe(guard); !s) return std::move(s).error();
        auto started = spawn_watchdog(guard.r);
        if (!started) return std::move(started).error();
        watchdog = *started;
        ::close(guard.r);
        guard.r = -1;
    }
    auto drop_watchdog = [&] {
        if (watchdog > 0) kill_and_reap(watchdog);
    };

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto set_stream = [&](Stdio mode, int target, int pipe_end, int open_flags) {
        if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
        else if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", open_flags, 0);
    };
    set_stream(o.stdin_mode, 0, in.r, O_RDONLY);
    set_stream(o.stdout_mode, 1, out.w, O_WRONLY);
    set_stream(o.stderr_mode, 2, err.w, O_WRONLY);
    // Descriptors without close-on-exec (inherited ones, sockets some library
    // opened) would otherwise reach the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());

    std::optional<pid_t> group;
    if (o.end_with_parent) group = watchdog;
    else if (o.new_process_group) group = 0;
    posix_spawnattr_t attr;
    init_attr(attr, group);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        drop_watchdog();
        return os_error(rc);
    }

    Child child;
    child.pid_ = pid;
    if (o.end_with_parent) {
        child.pgid_ = watchdog;
        child.watchdog_ = watchdog;
        child.watchdog_fd_ = guard.w;
        guard.w = -1;
    } else if (o.new_process_group) {
        child.pgid_ = pid;
    }
    if (o.stdin_mode == Stdio::Pipe) { child.in_fd_ = in.w; in.w = -1; }
    if (o.stdout_mode == Stdio::Pipe) { child.out_fd_ = out.r; out.r = -1; }
    if (o.stderr_mode == Stdio::Pipe) { child.err_fd_ = err.r; err.r = -1; }
    return child;
}

Result<Output> run_to_completion(SpawnOptions options, std::optional<std::chrono::milliseconds> limit) {
    using Clock = std::chrono::steady_clock;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    // A group of its own, so helpers the program started go with it on expiry.
    if (limit && !options.end_with_parent) options.new_process_group = true;
    auto child = spawn(options);
    if (!child) return std::move(child).error();
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    auto expire = [&]() -> Error {
        // A group that cannot be killed would stay running, unseen: say so.
        consume_or_log(child->kill(SIGKILL), LogLevel::Warn, kProcessLogTarget, "[process] cannot kill {} ({}) after {} ms",
                       options.program, child->pid(), limit->count());
        child->reap_in_background();
        return Error(fmt::format("did not finish within {} ms", limit->count()));
    };
    auto poll_timeout = [&]() -> int {
        if (!limit) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60000));
    };
    Output result;
    pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[16384];
    while (open_count > 0) {
        if (limit && Clock::now() >= deadline) return expire();
        int ready = ::poll(fds, 2, poll_timeout());
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) { sinks[i]->append(buf, static_cast<size_t>(n)); continue; }
            if (n < 0 && errno == EINTR) continue;
            fds[i].fd = -1;
            --open_count;
        }
    }
    if (limit) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!status) return std::move(status).error();
        if (!status->has_value()) return expire();
        result.status = **status;
        return result;
    }
    auto status = child->wait();
    if (!status) return std::move(status).error();
    result.status = *status;
    return result;
}

}  // namespace lumevra
