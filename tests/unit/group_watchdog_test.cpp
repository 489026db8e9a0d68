// The watchdog of a child's group: it leads the group the child is born
// into and is the child's parent, adopts what the child leaves behind, ends
// the whole group and everything below it when its pipe reaches end of file
// (what the launcher's death, however it comes, does to the pipe) or the
// group is killed, and nothing else sets it off.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../fixtures/freezer.hpp"
#include "../fixtures/heartbeat.hpp"
#include "../fixtures/home_fixture.hpp"
#include "../fixtures/hung_mount.hpp"
#include "backend/server_state.hpp"
#include "sys/process.hpp"
#include "sys/watchdog.hpp"
#include "test_support.hpp"

namespace {

using lumevra::Child;
using lumevra::SpawnOptions;
using lumevra::Stdio;
using lumevra::testing_support::LogCapture;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;
using namespace std::chrono_literals;
namespace fx = lumevra::fixtures;

// A guarded shell that starts a grandchild and prints its pid; with `wait`
// the shell stays until the grandchild ends, else it exits at once.
struct Tree {
    Child child;
    pid_t grandchild = -1;
};

// The first line a child prints, without its line feed.
std::string first_line(Child& child) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{child.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    if (line.find('\n') == std::string::npos) throw std::runtime_error("no line from the child");
    return line.substr(0, line.find('\n'));
}

// The pid a guarded child prints on its first line.
pid_t first_pid_printed(Child& child) { return static_cast<pid_t>(std::stol(first_line(child))); }

Child start_guarded(const std::string& program, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.stdout_mode = Stdio::Pipe;
    o.end_with_parent = true;
    auto spawned = lumevra::spawn(o);
    if (!spawned) throw std::runtime_error(spawned.error().message());
    return std::move(spawned).value();
}

Tree start_tree(bool wait) {
    Tree t{start_guarded("/bin/sh", {"-c", wait ? "sleep 60 & echo $!; wait" : "sleep 60 & echo $!"}), -1};
    t.grandchild = first_pid_printed(t.child);
    return t;
}

// Whether `pid` is ours and has been reaped (its entry is gone).
bool reaped(pid_t pid) {
    int raw = 0;
    return ::waitpid(pid, &raw, WNOHANG) == -1 && errno == ECHILD && !fx::is_zombie(pid);
}

bool wait_reaped(pid_t pid, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fx::is_zombie(pid) || fx::process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool is_watchdog(int pid) {
    std::string cmdline;
    try {
        cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (const std::exception&) {
        return false;
    }
    return cmdline == std::string(lumevra::watchdog::kProgramName) + '\0';
}

// Watchdogs and zombies among this process's children that were not there
// before (other tests may have left their own).
std::vector<int> leftovers(const std::vector<int>& before = {}) {
    std::vector<int> out;
    for (int pid : fx::children_of(::getpid()))
        if ((is_watchdog(pid) || fx::is_zombie(pid)) && std::find(before.begin(), before.end(), pid) == before.end())
            out.push_back(pid);
    return out;
}

TEST(GroupWatchdog, LeadsTheGroupTheChildIsBornInto) {
    Tree t = start_tree(true);
    const pid_t child = t.child.pid(), watchdog = ::getpgid(child);
    ASSERT_GT(watchdog, 0);
    EXPECT_NE(watchdog, child);
    EXPECT_EQ(::getpgid(watchdog), watchdog);
    EXPECT_EQ(::getpgid(child), watchdog);
    EXPECT_EQ(::getpgid(t.grandchild), watchdog);
    EXPECT_TRUE(is_watchdog(watchdog));
    // The child is the watchdog's, the watchdog ours.
    EXPECT_EQ(fx::parent_of(child), watchdog);
    EXPECT_EQ(fx::parent_of(watchdog), ::getpid());

    // An orderly kill ends all three and reaps the watchdog with the child.
    ASSERT_TRUE(t.child.kill(SIGKILL));
    auto st = t.child.wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->exited);
    EXPECT_EQ(st->code, SIGKILL);
    EXPECT_TRUE(reaped(child));
    EXPECT_TRUE(reaped(watchdog));
    EXPECT_TRUE(fx::wait_gone(t.grandchild));
}

TEST(GroupWatchdog, EndOfItsPipeEndsTheWholeGroup) {
    pid_t child = -1, watchdog = -1, grandchild = -1;
    {
        Tree t = start_tree(true);
        child = t.child.pid();
        watchdog = ::getpgid(child);
        ASSERT_TRUE(is_watchdog(watchdog));
        grandchild = t.grandchild;
        ASSERT_TRUE(fx::process_alive(grandchild));
        // Dropping the handle closes the only write end of the watchdog's pipe.
    }
    EXPECT_TRUE(fx::wait_gone(grandchild)) << "grandchild " << grandchild << " outlived its group";
    // Both of ours are reaped in the background: no zombie stays.
    EXPECT_TRUE(wait_reaped(child));
    EXPECT_TRUE(wait_reaped(watchdog));
}

// Every signal but the two that cannot be ignored: the terminal's stops,
// the termination signals, and the stray ones whose default would end it.
std::vector<int> ignorable_signals() {
    std::vector<int> out;
    for (int signo = 1; signo <= SIGRTMAX; ++signo)
        if (signo != SIGKILL && signo != SIGSTOP) out.push_back(signo);
    return out;
}

TEST(GroupWatchdog, NeitherAThreadEndingNorAnySignalSetsItOff) {
    Tree t;
    // Started from a thread that then ends, as a restart on a worker does.
    std::thread([&] { t = start_tree(true); }).join();
    const pid_t watchdog = ::getpgid(t.child.pid());
    ASSERT_TRUE(is_watchdog(watchdog));
    for (int signo : ignorable_signals()) {
        ASSERT_EQ(::kill(watchdog, signo), 0) << strsignal(signo);
        std::this_thread::sleep_for(5ms);
        const char state = fx::state_of(watchdog);
        ASSERT_TRUE(state == 'S' || state == 'R') << strsignal(signo) << " (" << signo << ") left it in state '"
                                                  << state << "'";
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(is_watchdog(watchdog));
    EXPECT_TRUE(fx::process_alive(t.child.pid()));
    EXPECT_TRUE(fx::process_alive(t.grandchild));
    ASSERT_TRUE(t.child.kill(SIGKILL));
    ASSERT_TRUE(t.child.wait());
    EXPECT_TRUE(fx::wait_gone(t.grandchild));
}

// What a terminal does to a background group that reads it (SIGTTIN),
// changes its settings (SIGTTOU) or is stopped as a job (SIGTSTP): the
// server and what it started stop, the watchdog goes on, and ending the
// group still ends them all, stopped as they are.
TEST(GroupWatchdog, ATerminalStopsTheGroupButNotItsWatchdog) {
    for (int signo : {SIGTTIN, SIGTTOU, SIGTSTP}) {
        lumevra::backend::Servers servers;
        Tree t = start_tree(true);
        const pid_t server = t.child.pid(), watchdog = ::getpgid(server);
        ASSERT_EQ(::kill(-watchdog, signo), 0);
        ASSERT_TRUE(fx::wait_state(server, 'T')) << strsignal(signo);
        ASSERT_TRUE(fx::wait_state(t.grandchild, 'T')) << strsignal(signo);
        EXPECT_NE(fx::state_of(watchdog), 'T') << strsignal(signo);
        servers.children.push_back(std::move(t.child));
        const auto end = std::chrono::steady_clock::now();
        lumevra::backend::kill_all(servers);
        EXPECT_TRUE(fx::all_gone_by({server, t.grandchild}, end + 1s)) << strsignal(signo);
        EXPECT_TRUE(reaped(watchdog)) << strsignal(signo);
    }
}

// SIGSTOP is the one stop it cannot ignore: letting go of it wakes it up,
// whichever way the launcher lets go.
TEST(GroupWatchdog, AWatchdogStoppedWithSigstopStillEndsEverything) {
    for (bool kill_all : {true, false}) {
        Tree t = start_tree(true);
        const pid_t server = t.child.pid(), watchdog = ::getpgid(server);
        ASSERT_EQ(::kill(watchdog, SIGSTOP), 0);
        ASSERT_TRUE(fx::wait_state(watchdog, 'T'));
        const auto end = std::chrono::steady_clock::now();
        if (kill_all) {
            lumevra::backend::Servers servers;
            servers.children.push_back(std::move(t.child));
            lumevra::backend::kill_all(servers);
            EXPECT_TRUE(reaped(watchdog));
        } else {
            t.child = Child();  // the launcher gone: its end of the pipe closes
        }
        EXPECT_TRUE(fx::all_gone_by({server, t.grandchild}, end + 1s)) << (kill_all ? "kill_all" : "end of pipe");
        EXPECT_TRUE(wait_reaped(watchdog));
    }
}

// Signals sent to the group the moment spawn returns, before the watchdog's
// shell could have read its script: spawn returns only once the traps are set.
TEST(GroupWatchdog, TerminationSignalsAtOnceAfterTheStartDoNotEndIt) {
    for (int round = 0; round < 20; ++round) {
        SpawnOptions o;
        o.program = "/bin/sleep";
        o.args = {"60"};
        o.end_with_parent = true;
        auto child = lumevra::spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        const pid_t watchdog = ::getpgid(child->pid());
        ASSERT_GT(watchdog, 0);
        for (int signo : {SIGHUP, SIGTERM}) ASSERT_EQ(::kill(watchdog, signo), 0);
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(is_watchdog(watchdog)) << "round " << round << ": the watchdog ended";
        EXPECT_FALSE(fx::is_zombie(watchdog)) << "round " << round;
        ASSERT_TRUE(child->kill(SIGKILL));
        ASSERT_TRUE(child->wait());
        EXPECT_TRUE(reaped(watchdog));
    }
}

// The child exits and is reaped while its grandchild goes on: the group id
// is still held by the watchdog, so killing the group is still safe and
// still reaches the grandchild.
TEST(GroupWatchdog, GroupOutlivingItsReapedChildIsStillReached) {
    Tree t = start_tree(false);
    auto st = t.child.wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
    EXPECT_TRUE(fx::process_alive(t.grandchild));
    const pid_t watchdog = ::getpgid(t.grandchild);
    ASSERT_TRUE(is_watchdog(watchdog)) << "the watchdog went with the child";
    EXPECT_TRUE(fx::process_alive(watchdog));

    ASSERT_TRUE(t.child.kill(SIGKILL));
    EXPECT_TRUE(fx::wait_gone(t.grandchild));
    ASSERT_TRUE(t.child.wait());
    EXPECT_TRUE(reaped(watchdog));
}

// A child that cannot start fails the spawn with the system's reason, and
// its watchdog ends with it.
TEST(GroupWatchdog, ChildThatCannotStartLeavesNoWatchdog) {
    TempDir dir;
    spit(dir / "plain.txt", "not a program\n");
    struct Case {
        std::string program;
        std::optional<std::filesystem::path> cwd;
        std::string error;
    };
    const Case cases[] = {
        {(dir / "plain.txt").string(), std::nullopt, "Permission denied (os error 13)"},
        {"/bin/true", dir / "no-such-folder", "No such file or directory (os error 2)"},
        // A relative program is found from the working folder, as without a watchdog.
        {"./plain.txt", dir.path(), "Permission denied (os error 13)"},
    };
    const auto before = leftovers();
    for (const Case& c : cases) {
        SpawnOptions o;
        o.program = c.program;
        o.cwd = c.cwd;
        o.end_with_parent = true;
        auto child = lumevra::spawn(o);
        ASSERT_FALSE(child) << c.program;
        EXPECT_EQ(child.error().message(), c.error) << c.program;
    }
    EXPECT_EQ(leftovers(before), std::vector<int>{});
}

// The child's own end reaches the launcher through its watchdog, whatever it is.
TEST(GroupWatchdog, TheChildsStatusComesThroughItsWatchdog) {
    struct Case {
        std::string script;
        bool exited;
        int code;
    };
    const Case cases[] = {
        {"exit 0", true, 0},
        {"exit 3", true, 3},
        {"kill -s TERM $$", false, SIGTERM},
        {"kill -s KILL $$", false, SIGKILL},
    };
    for (const Case& c : cases) {
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", c.script};
        o.end_with_parent = true;
        auto child = lumevra::spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        auto first = child->wait_for(10s);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(first->has_value()) << c.script;
        EXPECT_EQ((*first)->exited, c.exited) << c.script;
        EXPECT_EQ((*first)->code, c.code) << c.script;
        auto again = child->wait();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->code, c.code) << c.script;
    }
}

// A watchdog that someone else kills can no longer say how the child ended:
// the wait answers so at once instead of waiting for ever, and nothing is
// left to reap.
TEST(GroupWatchdog, WatchdogKilledByAnotherEndsTheWaitWithAnError) {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"60"};
    o.end_with_parent = true;
    auto child = lumevra::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    const pid_t server = child->pid(), watchdog = ::getpgid(server);
    ASSERT_TRUE(is_watchdog(watchdog));
    ASSERT_EQ(::kill(watchdog, SIGKILL), 0);
    auto st = child->wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "process group watchdog of pid " + std::to_string(server) + " ended before it");
    EXPECT_TRUE(reaped(watchdog));
    EXPECT_TRUE(child->kill(SIGKILL));  // nothing left to signal
    // The orphaned server is init's now; it is ended here.
    ::kill(server, SIGKILL);
    EXPECT_TRUE(fx::wait_gone(server));
}

TEST(GroupWatchdog, RepeatedStartsAndKillsLeaveNoWatchdogOrZombie) {
    const auto before = leftovers();
    std::vector<pid_t> watchdogs;
    for (int round = 0; round < 5; ++round) {
        lumevra::backend::Servers servers;
        Tree t = start_tree(true);
        watchdogs.push_back(::getpgid(t.child.pid()));
        servers.children.push_back(std::move(t.child));
        lumevra::backend::kill_all(servers);
        EXPECT_TRUE(fx::wait_gone(t.grandchild));
    }
    for (pid_t w : watchdogs) EXPECT_TRUE(reaped(w)) << w;
    EXPECT_EQ(leftovers(before), std::vector<int>{});
}

// The whole start plan reaches the server however small the user's pipes
// are: past fs.pipe-user-pages-soft each new pipe of an unprivileged user
// gets 8 KiB and cannot grow, and without privileges no pipe grows past
// fs.pipe-max-size. Run as another user than root, with no capability.
TEST(GroupWatchdog, ThePlanReachesTheServerWhateverSizeThePipesHave) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto program = dir / "starved_spawn";
    std::filesystem::copy_file(STARVED_SPAWN, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                                program.string()};
    const size_t pipe_max = std::stoul(slurp("/proc/sys/fs/pipe-max-size"));
    struct Case {
        bool scarce_pipes;
        size_t bytes;
    };
    for (const Case& c : {Case{true, 20000}, Case{false, pipe_max + 256 * 1024}}) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes" << (c.scarce_pipes ? ", scarce pipes" : ""));
        std::optional<Child> holder;
        if (c.scarce_pipes) {
            SpawnOptions h;
            h.program = "/usr/bin/setpriv";
            h.args = as_nobody;
            h.args.push_back("hold");
            h.stdin_mode = Stdio::Pipe;
            h.stdout_mode = Stdio::Pipe;
            auto spawned = lumevra::spawn(h);
            ASSERT_TRUE(spawned) << spawned.error().message();
            holder.emplace(std::move(spawned).value());
            const std::string held = first_line(*holder);
            ASSERT_EQ(held.rfind("held ", 0), 0u) << held;
            EXPECT_LT(std::stoi(held.substr(5)), 65536) << held;
        }
        SpawnOptions o;
        o.program = "/usr/bin/setpriv";
        o.args = as_nobody;
        o.args.insert(o.args.end(), {"spawn", std::to_string(c.bytes)});
        auto out = lumevra::run_to_completion(o, 60s);
        if (holder) {
            ::close(holder->take_stdin());
            EXPECT_TRUE(holder->wait());
        }
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(out->status.success()) << out->out << out->err;
        int pipe = 0, status = -1;
        size_t sent = 0, received = 0;
        ASSERT_EQ(std::sscanf(out->out.c_str(), "pipe %d sent %zu received %zu status %d", &pipe, &sent, &received,
                              &status),
                  4)
            << out->out;
        if (c.scarce_pipes) {
            EXPECT_LT(pipe, 65536) << "the user's pipes were not scarce";
        }
        EXPECT_EQ(sent, c.bytes);
        EXPECT_EQ(received, sent);
        EXPECT_EQ(status, 0);
    }
}

// What will not die (here frozen: it sleeps in the kernel as on a hung
// mount, and SIGKILL waits for it to wake) is left once the watchdog's limit
// has passed, and named; kill_all does not wait for ever. A zombie it leaves
// behind is dead already: nothing to end, and nothing to name.
TEST(GroupWatchdog, WhatWillNotDieIsLeftAndNamedOnceTheLimitHasPassed) {
    if (auto why = fx::Freezer::unavailable()) GTEST_SKIP() << *why;
    // The server forks a child that ends at once and is never waited for.
    Child child = start_guarded("/usr/bin/perl", {"-e", "$| = 1; my $z = fork; exit 0 unless $z; print \"$z\\n\"; sleep 60"});
    const pid_t server = child.pid(), watchdog = ::getpgid(server);
    const pid_t zombie = first_pid_printed(child);
    ASSERT_TRUE(fx::wait_state(zombie, 'Z'));
    fx::Freezer freezer;
    ASSERT_TRUE(freezer.freeze(server));

    LogCapture log(lumevra::LogLevel::Info);
    lumevra::backend::Servers servers;
    servers.children.push_back(std::move(child));
    const auto start = std::chrono::steady_clock::now();
    lumevra::backend::kill_all(servers);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto limit = std::chrono::milliseconds(lumevra::watchdog::kEndLimitMs);
    EXPECT_GE(took, limit - 100ms) << "it gave up before its limit";
    EXPECT_LT(took, limit + 2s);
    EXPECT_TRUE(reaped(watchdog));
    const std::string expected = fmt::format("[backend] server pid {} (/usr/bin/perl): could not end this process within {} ms: {} (perl)",
                                             server, lumevra::watchdog::kEndLimitMs, server);
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
        << "no \"" << expected << "\" among " << ::testing::PrintToString(messages);

    // Once it wakes, the SIGKILL it was sent takes it.
    freezer.thaw();
    EXPECT_TRUE(fx::wait_gone(server));
}

// Nor does a watchdog that is stuck itself hold the launcher: the wait gives
// up a little after the limit, and the watchdog ends the group once it can.
TEST(GroupWatchdog, AStuckWatchdogDoesNotHoldKillAll) {
    if (auto why = fx::Freezer::unavailable()) GTEST_SKIP() << *why;
    Tree t = start_tree(true);
    const pid_t server = t.child.pid(), watchdog = ::getpgid(server);
    fx::Freezer freezer;
    ASSERT_TRUE(freezer.freeze(watchdog));

    LogCapture log(lumevra::LogLevel::Info);
    lumevra::backend::Servers servers;
    servers.children.push_back(std::move(t.child));
    const auto start = std::chrono::steady_clock::now();
    lumevra::backend::kill_all(servers);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(lumevra::watchdog::kEndLimitMs) + 2s);
    const auto messages = log.messages();
    const std::string expected = fmt::format(
        "[backend] waiting for pid {}: process group watchdog of pid {} did not end within", server, server);
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.rfind(expected, 0) == 0; }),
              messages.end())
        << "no \"" << expected << "\" among " << ::testing::PrintToString(messages);
    EXPECT_TRUE(fx::process_alive(server));

    freezer.thaw();
    EXPECT_TRUE(fx::wait_gone(server));
    EXPECT_TRUE(fx::wait_gone(t.grandchild));
    EXPECT_TRUE(wait_reaped(watchdog));
}

// A process whose main thread has ended while another thread of it runs
// shows 'Z' in /proc, yet it runs on: it is ended at once like any other,
// whether it is the server itself or a process below it, and nothing says
// it could not be ended.
TEST(GroupWatchdog, AProcessWhoseMainThreadEndedIsEndedLikeAnyOther) {
    for (bool is_server : {true, false}) {
        SCOPED_TRACE(is_server ? "the server" : "below the server");
        TempDir dir;
        const auto beat = dir / "heartbeat";
        Child child = is_server ? start_guarded(MAIN_THREAD_EXITS, {beat.string()})
                                : start_guarded("/bin/sh", {"-c", "\"$0\" \"$1\" & echo $!; wait", MAIN_THREAD_EXITS,
                                                            beat.string()});
        const pid_t watchdog = ::getpgid(child.pid());
        const pid_t lone = is_server ? child.pid() : first_pid_printed(child);
        ASSERT_TRUE(fx::wait_state(lone, 'Z')) << "its main thread did not end";
        ASSERT_TRUE(fx::beating(beat)) << "its other thread does not run";
        ASSERT_TRUE(fx::process_alive(lone));

        LogCapture log(lumevra::LogLevel::Info);
        lumevra::backend::Servers servers;
        servers.children.push_back(std::move(child));
        const auto end = std::chrono::steady_clock::now();
        lumevra::backend::kill_all(servers);
        EXPECT_TRUE(fx::all_gone_by({lone}, end + 1s)) << "still running a second after the end";
        // Reaped by its watchdog: no task of it is left.
        EXPECT_TRUE(fx::tasks_gone(lone));
        EXPECT_FALSE(fx::beating(beat, 200ms));
        EXPECT_TRUE(reaped(watchdog));
        for (const std::string& m : log.messages()) EXPECT_EQ(m.find("could not end"), std::string::npos) << m;
        if (fx::beating(beat, 200ms)) ::kill(lone, SIGKILL);  // still ours and running: nothing is left behind
    }
}

// A watchdog that does not start its server (its program is on a mount that
// never answers, and the exec waits on it) does not hold the spawn for ever:
// past its limit it is ended with whatever it began, and the spawn fails.
TEST(GroupWatchdog, AWatchdogThatDoesNotStartItsServerInTimeIsEnded) {
    if (auto why = fx::HungMount::unavailable()) GTEST_SKIP() << *why;
    TempDir dir;
    const auto before = leftovers();
    std::optional<fx::HungMount> mount;
    try {
        mount.emplace(dir / "hung");
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    SpawnOptions o;
    o.program = (mount->path() / "server").string();
    o.end_with_parent = true;
    const auto start = std::chrono::steady_clock::now();
    auto child = lumevra::spawn(o);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), fmt::format("process group watchdog: {} did not start within {} ms",
                                                   o.program, lumevra::watchdog::kStartLimitMs));
    EXPECT_GE(took, std::chrono::milliseconds(lumevra::watchdog::kStartLimitMs) - 100ms);
    // The watchdog is reaped, stuck as its server was.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!leftovers(before).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(leftovers(before), std::vector<int>{});
}

// What a child may leave below it, in sessions and groups of their own: each
// shape writes the pid of every process it starts to the log ($1), a line
// each, and is ready once `started` lines are there.
struct Shape {
    const char* name;
    const char* script;
    size_t started;
};

const Shape kShapes[] = {
    // A worker the common Node way: a session and group of its own, its
    // parent staying.
    {"DetachedWorker", "setsid sh -c 'echo $$ >> \"$1\"; exec sleep 60' sh \"$1\" & wait", 1},
    // A daemon: two forks and a session of its own, its first parent gone
    // at once.
    {"DoubleForkedDaemon", "(setsid sh -c 'echo $$ >> \"$1\"; exec sleep 60' sh \"$1\" &); exec sleep 60", 1},
    // A process of a session of its own that forks all along, while it is
    // being killed too.
    {"ForkingAllAlong", "setsid sh -c 'while :; do sleep 60 & echo $! >> \"$1\"; done' sh \"$1\" & exec sleep 60", 200},
    // A chain whose every member starts its successor in a new session and
    // ends: the pids move on all the time.
    {"HoppingFromSessionToSession",
     "hop='echo $$ >> \"$1\"; setsid sh -c \"$0\" \"$0\" \"$1\" & exec sleep 0.02'; "
     "setsid sh -c \"$hop\" \"$hop\" \"$1\" & exec sleep 60",
     20},
};

enum class Ending { EndOfPipe, KillAll };

struct Descendants {
    Shape shape;
    Ending ending;
};

std::vector<int> logged_pids(const std::filesystem::path& log) {
    std::vector<int> pids;
    std::istringstream in(std::filesystem::exists(log) ? slurp(log) : "");
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

class EveryDescendant : public ::testing::TestWithParam<Descendants> {};

TEST_P(EveryDescendant, IsGoneWithinASecondOfTheEnd) {
    const auto& [shape, ending] = GetParam();
    TempDir dir;
    const auto log = dir / "pids";
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", shape.script, "sh", log.string()};
    o.end_with_parent = true;
    auto spawned = lumevra::spawn(o);
    ASSERT_TRUE(spawned) << spawned.error().message();
    Child child = std::move(spawned).value();
    const pid_t watchdog = ::getpgid(child.pid());
    ASSERT_TRUE(is_watchdog(watchdog));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logged_pids(log).size() < shape.started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const auto started = logged_pids(log);
    ASSERT_GE(started.size(), shape.started);
    EXPECT_NE(::getsid(started[0]), ::getsid(child.pid())) << "not in a session of its own";
    if (std::string(shape.name) == "DoubleForkedDaemon") {
        // Its first parent ends at once; it goes to the watchdog, not to init.
        int parent = fx::parent_of(started[0]);
        for (int i = 0; i < 500 && parent != watchdog; ++i) {
            std::this_thread::sleep_for(2ms);
            parent = fx::parent_of(started[0]);
        }
        EXPECT_EQ(parent, watchdog) << "not adopted by the watchdog";
    }

    const auto end = std::chrono::steady_clock::now();
    if (ending == Ending::KillAll) {
        lumevra::backend::Servers servers;
        servers.children.push_back(std::move(child));
        lumevra::backend::kill_all(servers);
        // kill_all returns once the watchdog has ended all of it and is reaped.
        EXPECT_TRUE(reaped(watchdog));
    } else {
        child = Child();  // the launcher gone: its end of the pipe closes
    }
    // The watchdog ends only once nothing is left below it.
    EXPECT_TRUE(fx::all_gone_by({watchdog}, end + 1s)) << "the watchdog still runs a second after the end";
    const auto pids = logged_pids(log);
    std::vector<int> survivors;
    EXPECT_TRUE(fx::all_gone_by(pids, std::chrono::steady_clock::now(), &survivors))
        << survivors.size() << " of " << pids.size() << " still running, the first " << survivors.front();
    // Nothing was left to start or log anything since (a member of the
    // chain would have logged its successor by now).
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logged_pids(log).size(), pids.size());
    EXPECT_TRUE(wait_reaped(watchdog));
}

INSTANTIATE_TEST_SUITE_P(Shapes, EveryDescendant, ::testing::ValuesIn([] {
                             std::vector<Descendants> all;
                             for (const Shape& shape : kShapes)
                                 for (Ending ending : {Ending::EndOfPipe, Ending::KillAll})
                                     all.push_back({shape, ending});
                             return all;
                         }()),
                         [](const auto& param_info) {
                             return std::string(param_info.param.shape.name) +
                                    (param_info.param.ending == Ending::KillAll ? "KillAll" : "EndOfPipe");
                         });

}  // namespace
