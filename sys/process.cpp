#include "sys/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fork_exec.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/os_error.hpp"
#include "sys/watchdog.hpp"
#include "sys/watchdog_image.hpp"

extern char** environ;

namespace lumevra {

namespace fs = std::filesystem;

namespace {
constexpr const char* kProcessLogTarget = "zelvor_vidad_mac_lib";
// How much longer than the watchdog's own limit a wait for it may take: its
// last pass over the processes and its report.
constexpr std::chrono::milliseconds kSettleMargin{1000};
constexpr std::chrono::milliseconds kStartLimit{watchdog::kStartLimitMs};
}  // namespace

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release_watchdog();
        close_fds();
        pid_ = o.pid_;
        program_ = std::move(o.program_);
        pgid_ = o.pgid_;
        guarded_ = o.guarded_;
        watchdog_ = o.watchdog_;
        watchdog_fd_ = o.watchdog_fd_;
        report_fd_ = o.report_fd_;
        group_killed_ = o.group_killed_;
        end_deadline_ = o.end_deadline_;
        left_ = std::move(o.left_);
        in_fd_ = o.in_fd_;
        out_fd_ = o.out_fd_;
        err_fd_ = o.err_fd_;
        status_ = o.status_;
        o.pid_ = o.pgid_ = o.watchdog_ = -1;
        o.watchdog_fd_ = o.report_fd_ = -1;
        o.guarded_ = o.group_killed_ = false;
        o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
        o.status_.reset();
    }
    return *this;
}

Child::~Child() {
    release_watchdog();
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

// Reaps on a detached thread, so that nobody waits for a process that takes
// its time to go (one stuck in the kernel, a watchdog ending what is below it).
void reap_later(pid_t pid) {
    try {
        std::thread([pid] { reap(pid); }).detach();
    } catch (const std::system_error&) {
        reap(pid);  // no thread to spare: waited for here
    }
}

}  // namespace

void Child::close_watchdog_fds() {
    for (int* fd : {&watchdog_fd_, &report_fd_}) {
        if (*fd >= 0) ::close(*fd);  // the guard's end of file: the watchdog ends it all
        *fd = -1;
    }
}

void Child::let_go_of_guard() {
    if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
    watchdog_fd_ = -1;
    // A watchdog stopped with SIGSTOP (the one signal besides SIGKILL it
    // cannot ignore) would never see the end of file. Its pid is ours until
    // it is reaped, so this reaches nobody else.
    if (watchdog_ > 0) ::kill(watchdog_, SIGCONT);
}

void Child::release_watchdog() {
    let_go_of_guard();
    close_watchdog_fds();
    if (watchdog_ <= 0) return;
    reap_later(watchdog_);
    watchdog_ = -1;
}

int Child::take_stdout() { int fd = out_fd_; out_fd_ = -1; return fd; }
int Child::take_stderr() { int fd = err_fd_; err_fd_ = -1; return fd; }
int Child::take_stdin() { int fd = in_fd_; in_fd_ = -1; return fd; }

Status Child::kill(int signo) {
    if (pid_ <= 0) return Error("no child process");
    if (guarded_) {
        if (watchdog_ <= 0) return {};  // reaped: nothing of its group is left
        if (signo == SIGKILL) {
            // Through the watchdog: a SIGKILL to the group would end the
            // watchdog too, before it could reach the processes outside it.
            if (!group_killed_)
                end_deadline_ = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(watchdog::kEndLimitMs) + kSettleMargin;
            let_go_of_guard();
            group_killed_ = true;
            return {};
        }
        // The watchdog holds the group id until it is reaped.
        if (::kill(-pgid_, signo) != 0 && errno != ESRCH) return os_error(errno);
        return {};
    }
    if (pgid_ > 0) {
        // The group id stays ours while the child, its leader, is unreaped.
        if (status_) return {};
        if (::kill(-pgid_, signo) != 0 && errno != ESRCH) return os_error(errno);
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

namespace {

enum class Heard { Report, Nothing, End };

// The watchdog's next report, waiting until `deadline` (nullopt: without
// limit): Nothing when none came in time, End when the watchdog has ended.
Result<Heard> next_report(int fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                          watchdog::Report& r) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        int wait_ms = -1;
        if (deadline)
            wait_ms = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 0, INT32_MAX));
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return os_error(errno);
        if (ready == 0) return Heard::Nothing;
        return watchdog::read_exact(fd, &r, sizeof r) ? Heard::Report : Heard::End;
    }
}

}  // namespace

Result<std::optional<ExitStatus>> Child::watchdog_report(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (report_fd_ < 0) return Error(fmt::format("process group watchdog of pid {} ended before it", pid_));
    watchdog::Report r{};
    auto heard = next_report(report_fd_, deadline, r);
    if (!heard) return std::move(heard).error();
    if (*heard == Heard::Nothing) return std::optional<ExitStatus>();
    if (*heard == Heard::End || r.kind != watchdog::ReportKind::Exited) {
        // Only a watchdog killed by someone else ends without a word.
        close_watchdog_fds();
        if (watchdog_ > 0) reap(watchdog_);
        watchdog_ = -1;
        return Error(fmt::format("process group watchdog of pid {} ended before it", pid_));
    }
    return std::optional<ExitStatus>(decode(r.value));
}

Status Child::settle_killed_group() {
    if (watchdog_ <= 0 || !group_killed_) return {};
    bool ended = false;
    while (report_fd_ >= 0 && !ended) {
        watchdog::Report r{};
        auto heard = next_report(report_fd_, end_deadline_, r);
        if (!heard || *heard == Heard::Nothing) break;
        if (*heard == Heard::End) ended = true;
        else if (r.kind == watchdog::ReportKind::Exited) status_ = decode(r.value);
        else if (r.kind == watchdog::ReportKind::Left || r.kind == watchdog::ReportKind::Refused)
            left_.push_back({r.value, std::string(r.name, strnlen(r.name, sizeof r.name)),
                             r.kind == watchdog::ReportKind::Refused});
    }
    if (ended) {
        reap(watchdog_);  // it has closed the pipe on its way out
        watchdog_ = -1;
        close_watchdog_fds();
        return {};
    }
    const auto late = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::milliseconds(watchdog::kEndLimitMs) + kSettleMargin);
    release_watchdog();
    return Error(fmt::format("process group watchdog of pid {} did not end within {} ms", pid_, late.count()));
}

Result<ExitStatus> Child::wait() {
    if (!status_ && pid_ <= 0) return Error("no child process");
    if (group_killed_) {
        Status settled = settle_killed_group();
        if (status_) return *status_;
        if (!settled) return std::move(settled).error();
        if (!left_.empty()) return Error(fmt::format("pid {} did not end", pid_));
        return Error(fmt::format("process group watchdog of pid {} ended before it", pid_));
    }
    if (!status_) {
        if (guarded_) {
            auto st = watchdog_report(std::nullopt);
            if (!st) return std::move(st).error();
            status_ = **st;
        } else {
            int raw = 0;
            for (;;) {
                pid_t r = ::waitpid(pid_, &raw, 0);
                if (r == pid_) break;
                if (r < 0 && errno == EINTR) continue;
                return os_error(errno);
            }
            status_ = decode(raw);
        }
    }
    return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    if (group_killed_ || status_) {
        auto st = wait();
        if (!st) return std::move(st).error();
        return std::optional<ExitStatus>(*st);
    }
    if (pid_ <= 0) return Error("no child process");
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (guarded_) {
        auto st = watchdog_report(deadline);
        if (st && st->has_value()) status_ = **st;
        return st;
    }
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode(raw);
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
    if (guarded_) {
        release_watchdog();
        return;
    }
    if (pid_ <= 0 || status_) return;
    reap_later(pid_);
    pid_ = -1;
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

struct Descriptor {
    int fd = -1;
    ~Descriptor() { if (fd >= 0) ::close(fd); }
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

// Moves a descriptor to `at_least` or above, so that placing another one at
// a low number in the child can never overwrite it first.
Status lift(int& fd, int at_least) {
    if (fd >= at_least) return {};
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, at_least);
    if (lifted < 0) return os_error(errno);
    ::close(fd);
    fd = lifted;
    return {};
}

Error watchdog_error(int errnum) {
    return Error(fmt::format("process group watchdog: {}", os_error_text(errnum)));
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

    // The program: a name without a slash is looked up in the child's PATH.
    std::string path_env = env.count("PATH") ? env["PATH"] : "/usr/local/bin:/usr/bin:/bin";
    auto program = find_in_path(o.program, path_env);
    if (!program) return os_error(ENOENT);

    std::vector<std::string> argv_strings;
    argv_strings.push_back(o.program);
    for (const auto& a : o.args) argv_strings.push_back(a);

    Pipe in, out, err;
    if (o.stdin_mode == Stdio::Pipe) if (auto s = make_pipe(in); !s) return std::move(s).error();
    if (o.stdout_mode == Stdio::Pipe) if (auto s = make_pipe(out); !s) return std::move(s).error();
    if (o.stderr_mode == Stdio::Pipe) if (auto s = make_pipe(err); !s) return std::move(s).error();

    // With a watchdog, it is the watchdog that runs here, and it starts the
    // child itself from the plan, so the child is born its child, in its
    // group, with no moment at which it runs unguarded.
    watchdog::ImageToRun image{program->string(), -1};
    Pipe guard, report;
    Descriptor plan_file, image_copy;
    if (o.end_with_parent) {
        auto to_run = watchdog::image_to_run();
        if (!to_run) return Error(fmt::format("process group watchdog: {}", to_run.error().message()));
        image = std::move(*to_run);
        image_copy.fd = image.close_after;
        if (auto s = make_pipe(guard); !s) return std::move(s).error();
        if (auto s = make_pipe(report); !s) return std::move(s).error();
        // The plan goes whole into a memory file before the watchdog starts:
        // no pipe, whatever size the user's other pipes leave it, can hold
        // it back, and a launcher that dies now leaves nothing half-said.
        const watchdog::Plan plan{o.cwd ? std::optional(o.cwd->string()) : std::nullopt, program->string(),
                                  std::move(argv_strings), std::move(env_strings)};
        auto planned = watchdog::sealed_data_file("lumevra-watchdog-plan", watchdog::encode_plan(plan));
        if (!planned) return Error(fmt::format("process group watchdog: {}", planned.error().message()));
        plan_file.fd = *planned;
        for (int* fd : {&guard.r, &report.w, &plan_file.fd})
            if (auto s = lift(*fd, watchdog::kPlanFd + 1); !s) return std::move(s).error();
        argv_strings = {watchdog::kProgramName};
        env_strings.clear();
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The caller's ends of the pipes go to the child's handle.
    auto hand_over_streams = [&](Child& child) {
        if (o.stdin_mode == Stdio::Pipe) { child.in_fd_ = in.w; in.w = -1; }
        if (o.stdout_mode == Stdio::Pipe) { child.out_fd_ = out.r; out.r = -1; }
        if (o.stderr_mode == Stdio::Pipe) { child.err_fd_ = err.r; err.r = -1; }
    };
    if (o.parent_death_signal != 0 && !o.end_with_parent) {
        auto pid = fork_exec_with_death_signal(program->c_str(), argv.data(), envp.data(), o, in.r, out.w, err.w);
        if (!pid) return std::move(pid).error();
        Child child;
        child.pid_ = *pid;
        child.program_ = o.program;
        if (o.new_process_group) child.pgid_ = *pid;
        hand_over_streams(child);
        return child;
    }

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
    if (o.end_with_parent) {
        posix_spawn_file_actions_adddup2(&fa, guard.r, watchdog::kGuardFd);
        posix_spawn_file_actions_adddup2(&fa, report.w, watchdog::kReportFd);
        posix_spawn_file_actions_adddup2(&fa, plan_file.fd, watchdog::kPlanFd);
        posix_spawn_file_actions_addclosefrom_np(&fa, watchdog::kPlanFd + 1);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
    }

    std::optional<pid_t> group;
    if (o.end_with_parent || o.new_process_group) group = 0;
    posix_spawnattr_t attr;
    init_attr(attr, group);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, image.path.c_str(), &fa, &attr, argv.data(), envp.data());
    if (o.end_with_parent && image.close_after < 0 && watchdog::refuse_memory_image(rc)) {
        if (auto to_run = watchdog::image_to_run(); to_run) {
            image = std::move(*to_run);
            image_copy.fd = image.close_after;
            rc = ::posix_spawn(&pid, image.path.c_str(), &fa, &attr, argv.data(), envp.data());
        } else {
            posix_spawn_file_actions_destroy(&fa);
            posix_spawnattr_destroy(&attr);
            return Error(fmt::format("process group watchdog: {}", to_run.error().message()));
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0 && o.end_with_parent && image.close_after >= 0)
        return Error(fmt::format("process group watchdog: {}", watchdog::cannot_run(image, rc)));
    if (rc != 0) return o.end_with_parent ? watchdog_error(rc) : os_error(rc);

    Child child;
    child.pid_ = pid;
    child.program_ = o.program;
    if (o.end_with_parent) {
        // Its first word: the child's pid, or why it could not start it.
        ::close(report.w);
        report.w = -1;
        watchdog::Report r{};
        auto heard = next_report(report.r, std::chrono::steady_clock::now() + kStartLimit, r);
        if (!heard || *heard != Heard::Report || r.kind != watchdog::ReportKind::Started) {
            // Whatever it did start, it ends at the guard's end of file.
            ::close(guard.w);
            guard.w = -1;
            if (heard && *heard == Heard::Nothing) {
                // Stuck before its first word (the program on a mount that
                // does not answer): it and what it began go, and a process
                // stuck in the kernel is reaped whenever it goes.
                ::kill(-pid, SIGKILL);
                reap_later(pid);
                return Error(fmt::format("process group watchdog: {} did not start within {} ms", o.program,
                                         kStartLimit.count()));
            }
            reap(pid);
            if (!heard) return Error(fmt::format("process group watchdog: {}", heard.error().message()));
            if (*heard == Heard::Report && r.kind == watchdog::ReportKind::StartFailed) return os_error(r.value);
            return Error("process group watchdog ended before it was ready");
        }
        child.pid_ = r.value;
        child.pgid_ = pid;
        child.guarded_ = true;
        child.watchdog_ = pid;
        child.watchdog_fd_ = guard.w;
        child.report_fd_ = report.r;
        guard.w = report.r = -1;
    } else if (o.new_process_group) {
        child.pgid_ = pid;
    }
    hand_over_streams(child);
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
