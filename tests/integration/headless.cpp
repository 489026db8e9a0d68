/*
 * Test-side driver for the headless host process. TempHome gives each test a throwaway HOME, and
 * the file helpers read, write and list under it. Headless spawns the host with piped stdin,
 * stdout and stderr in its own process group, sends it one JSON command per line with rising ids,
 * and matches answers by id. Answers for other ids are parked until asked for. poll-based pumping
 * keeps both output pipes drained. Callers end a host with close_stdin and then wait_exit; the
 * destructor kills and reaps any host that has not been reaped.
 */
#include "headless.hpp"

#include "../fixtures/home_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Needed to copy the test's own environment into the host's.
extern char** environ;

namespace lumevra::integration {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Clamped at zero because a negative timeout makes poll wait forever.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Setting -1 makes a repeated close harmless; pump and read_line treat -1 as a pipe that has
// ended.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// mkdtemp fills in the XXXXXX in place, which is why the writable string buffer is passed.
TempHome::TempHome() {
    std::string tmpl = "/tmp/lumevra-integ-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) fail(errno_text("mkdtemp", errno));
    path_ = tmpl;
}

// Uses the error_code overload so cleanup can never throw from a destructor.
TempHome::~TempHome() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
}

stdfs::path TempHome::app_folder() const { return path_ / "Library" / "Application Support" / kIdentifier; }
stdfs::path TempHome::config_path() const { return app_folder() / "config.json"; }
stdfs::path TempHome::log_folder() const { return path_ / "Library" / "Logs" / kIdentifier; }
stdfs::path TempHome::log_path() const { return log_folder() / "Lumevra.log"; }

std::string read_bytes(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const stdfs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) fail("cannot write " + path.string());
}

// Sorted, so tests can compare against a fixed vector whatever order the directory returns.
std::vector<std::string> list_dir(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Entries in environ without '=' are dropped.
Headless::Headless(const HeadlessOptions& options) {
    // A write to a host that has gone must fail with EPIPE, not end the tests.
    std::signal(SIGPIPE, SIG_IGN);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    env["HOME"] = options.home.string();
    // The stub backend is used only when the caller names no ZELVOR_VIDAD_HOME, even as a removal;
    // its fixture is built once per home and reused.
    if (options.stub_backend && !options.env.count("ZELVOR_VIDAD_HOME")) {
        stdfs::path root = options.home / "stub-backend";
        if (!stdfs::exists(root / "zelvor-vidad")) fixtures::HomeFixture(root, {.sleeper = true});
        env["ZELVOR_VIDAD_HOME"] = (root / "zelvor-vidad").string();
    }
    // Caller entries are applied last: a value sets the variable and nullopt removes it.
    for (const auto& [name, value] : options.env) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    // env_text owns the strings that envp points into, so it must stay alive until posix_spawn
    // returns.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& kv : env_text) envp.push_back(kv.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0, 1 and 2 clears the
    // flag on the copies the child uses.
    if (::pipe2(in, O_CLOEXEC) != 0) fail(errno_text("pipe2", errno));
    if (::pipe2(out, O_CLOEXEC) != 0) fail(errno_text("pipe2", errno));
    if (::pipe2(err, O_CLOEXEC) != 0) fail(errno_text("pipe2", errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Opened by the leader of a new session, the terminal becomes its
    // controlling terminal, and stays so once closed.
    if (!options.terminal.empty()) {
        posix_spawn_file_actions_addopen(&actions, 3, options.terminal.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_addclose(&actions, 3);
    }

    // Its own process group (or session), so the destructor can end whatever
    // it started; default signal handling and an empty mask, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group id of 0 makes the child's pid its group id, so killpg(pid_) reaches it and its
    // group.
    posix_spawnattr_setpgroup(&attr, 0);
    // With a terminal the child starts a new session instead, whose leader is also a group leader,
    // so killpg still applies.
    const short group = options.terminal.empty() ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn does not search PATH, so the first wrapper element, or the host when there is no
    // wrapper, must be a path.
    std::vector<std::string> args = options.wrapper;
    args.push_back(options.program.empty() ? std::string(LUMEVRA_HEADLESS) : options.program.string());
    std::string program = args.front();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::optional<mode_t> old_mask;
    // The umask applies only around the spawn, which the child inherits, and is restored right
    // after.
    if (options.umask) old_mask = ::umask(*options.umask);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (old_mask) ::umask(*old_mask);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    // On spawn failure every pipe is closed and pid_ is -1, so the destructor neither kills nor
    // waits.
    if (rc != 0) {
        pid_ = -1;
        close_fd(in_fd_);
        close_fd(out_fd_);
        close_fd(err_fd_);
        fail(errno_text(("posix_spawn " + program).c_str(), rc));
    }
}

// Watchdogs are listed before the kill because, once the host dies, they are no longer its
// children. The kill by pid also reaches the host if it has left its group. After reaping, each
// watchdog gets time to end on its own before its group is killed.
Headless::~Headless() {
    close_fd(in_fd_);
    if (pid_ > 0 && !exit_) {
        // The host's children are the servers' watchdogs: they end their
        // trees once the host is gone. Only a watchdog that fails to is
        // ended here, with its group.
        const auto watchdogs = fixtures::children_of(pid_);
        ::killpg(pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        for (int watchdog : watchdogs)
            if (!fixtures::wait_gone(watchdog)) ::killpg(watchdog, SIGKILL);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
}

// Loops over partial writes and EINTR. Since SIGPIPE is ignored, writing to a host that has gone
// throws with EPIPE instead of ending the test run.
void Headless::send_line(std::string_view line) {
    if (in_fd_ < 0) fail("standard input of the host is already closed");
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(in_fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno_text("writing to the host", errno));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// Leaves out the "args" member when args is nullopt. The returned id is what wait_answer matches.
int Headless::send(std::string_view cmd, const std::optional<json>& args) {
    int id = next_id_++;
    json line = {{"id", id}, {"cmd", cmd}};
    if (args) line["args"] = *args;
    send_line(line.dump());
    return id;
}

Answer Headless::call(std::string_view cmd, const std::optional<json>& args) {
    return wait_answer(send(cmd, args));
}

// Polls the open pipes and reads at most 64 KiB from each ready one. End of file or a read error
// closes that pipe. Returns true only if bytes arrived, and false on timeout or once both pipes
// are closed.
bool Headless::pump(std::chrono::milliseconds limit) {
    pollfd fds[2];
    int* owners[2];
    nfds_t n = 0;
    for (int* fd : {&out_fd_, &err_fd_}) {
        if (*fd < 0) continue;
        fds[n] = pollfd{*fd, POLLIN, 0};
        owners[n++] = fd;
    }
    if (n == 0) return false;
    int ready = ::poll(fds, n, static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    bool got = false;
    for (nfds_t i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t r = ::read(*owners[i], buf, sizeof buf);
        if (r > 0) {
            (owners[i] == &out_fd_ ? out_buf_ : err_buf_).append(buf, static_cast<size_t>(r));
            got = true;
        } else if (r == 0 || errno != EINTR) {
            close_fd(*owners[i]);
        }
    }
    return got;
}

// Splits off the first newline-ended line. An unended rest is returned only after stdout has
// closed: with "a\nb" buffered and the pipe open, "a" comes back and "b" waits. Every line taken
// is also kept in lines_.
std::optional<std::string> Headless::take_line() {
    auto nl = out_buf_.find('\n');
    if (nl == std::string::npos) {
        // At end of output an unended rest still counts, so a test sees it.
        if (out_fd_ >= 0 || out_buf_.empty()) return std::nullopt;
        nl = out_buf_.size();
    }
    std::string line = out_buf_.substr(0, nl);
    out_buf_.erase(0, std::min(nl + 1, out_buf_.size()));
    lines_.push_back(line);
    return line;
}

std::optional<std::string> Headless::read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto line = take_line()) return line;
        if (out_fd_ < 0) return std::nullopt;
        auto left = left_until(deadline);
        if (left.count() == 0) return std::nullopt;
        pump(left);
    }
}

// Looks in pending_ first, then reads lines and parks answers for other ids. Waiting for 3 while 4
// arrives stores 4, and a later wait_answer(4) returns it without reading. Throws on a non-JSON
// line, a timeout or the end of output, with stderr attached.
Answer Headless::wait_answer(const json& id, std::chrono::milliseconds limit) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->contains("id") && (*it)["id"] == id) {
            Answer found{*it};
            pending_.erase(it);
            return found;
        }
    }
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto line = read_line(left_until(deadline));
        if (!line) {
            fail("no answer for id " + id.dump() + (out_fd_ < 0 ? " before the host closed its output" : " in time") +
                 "; stderr: " + stderr_text());
        }
        json parsed = json::parse(*line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) fail("not a protocol line on stdout: " + *line);
        if (parsed.contains("id") && parsed["id"] == id) return Answer{parsed};
        pending_.push_back(std::move(parsed));
    }
}

void Headless::close_stdin() { close_fd(in_fd_); }

// The result is cached, so later calls return the same Exit. A timeout returns nullopt and leaves
// the host running. It pumps in slices of up to 20 ms, or sleeps 5 ms once both pipes have closed.
std::optional<Exit> Headless::wait_exit(std::chrono::milliseconds limit) {
    if (exit_) return exit_;
    if (pid_ <= 0) fail("no host process");
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_ = WIFEXITED(status) ? Exit{true, WEXITSTATUS(status)} : Exit{false, WTERMSIG(status)};
            return exit_;
        }
        if (r < 0 && errno != EINTR) fail(errno_text("waitpid", errno));
        auto left = left_until(deadline);
        if (left.count() == 0) return std::nullopt;
        // Keep the pipes drained so the child never blocks on a full one.
        if (out_fd_ < 0 && err_fd_ < 0) ::usleep(5000);
        else pump(std::min(left, std::chrono::milliseconds(20)));
    }
}

// Returns every line taken since start, including lines already consumed by read_line or
// wait_answer.
std::vector<std::string> Headless::drain_stdout(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (read_line(left_until(deadline))) {
    }
    if (out_fd_ >= 0) fail("the host's output did not end in time");
    return lines_;
}

// Refused once the host is reaped, because its pid may then belong to another process.
void Headless::signal(int signo) {
    if (pid_ <= 0 || exit_) fail("no running host to signal");
    if (::kill(pid_, signo) != 0) fail(errno_text("kill", errno));
}

// Pumps with a zero timeout until nothing new arrives, then returns all stderr seen since start.
std::string Headless::stderr_text() {
    while (pump(std::chrono::milliseconds(0))) {
    }
    return err_buf_;
}

// Closing stdin is how these tests tell the host to end. A failed ASSERT returns only from this
// helper, not from the calling test.
void expect_clean_exit(Headless& host) {
    host.close_stdin();
    auto exit = host.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
}

}  // namespace lumevra::integration
