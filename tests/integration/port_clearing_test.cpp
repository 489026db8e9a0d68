// Clearing a port against real listeners, with the real lsof and kill.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <sys/wait.h>

#include "../unit/test_support.hpp"
#include "backend/ports.hpp"
#include "supervisor_support.hpp"
#include "sys/process.hpp"

namespace lumevra::integration {
namespace {

using namespace testing_support;
namespace stdfs = std::filesystem;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A node process listening on `port`; `ignore_term` keeps it alive on SIGTERM.
Child start_listener(unsigned short port, bool ignore_term) {
    // Starts node with an inline script; with ignore_term a SIGTERM handler that does nothing is
    // put in front, so only SIGKILL ends the process. It returns only once the port is listening,
    // so clear_port is sure to find the listener.
    SpawnOptions o;
    o.program = fixtures::node_path().string();
    std::string script = fmt::format("{}require('http').createServer().listen({}, '127.0.0.1');",
                                     ignore_term ? "process.on('SIGTERM', () => {}); " : "", port);
    o.args = {"-e", script};
    o.stdin_mode = Stdio::Null;
    auto child = spawn(o);
    EXPECT_TRUE(child.ok());
    EXPECT_TRUE(fixtures::wait_port_listening(port));
    return std::move(*child);
}

// A free port needs a single lsof listing and no sleep between polls, so the call ends within 150
// ms and logs one line.
TEST(PortClearing, FreePortIsOneListingAndNoWait) {
    PortsCleanup cleanup;
    LogCapture log(LogLevel::Info);
    auto start = Clock::now();
    ASSERT_TRUE(backend::clear_port(backend::BACKEND_PORT).ok());
    EXPECT_LT(Clock::now() - start, 150ms);  // no poll slept
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[backend] port 5679 free"});
}

TEST(PortClearing, ListenerThatEndsOnTermIsReleasedAtTheFirstPoll) {
    PortsCleanup cleanup;
    Child listener = start_listener(backend::BACKEND_PORT, false);
    LogCapture log(LogLevel::Info);
    ASSERT_TRUE(backend::clear_port(backend::BACKEND_PORT).ok());
    // "released after 200ms" means the first poll after SIGTERM already found the port free.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  fmt::format("[backend] port 5679 occupied by pid(s) [{}] — clearing", listener.pid()),
                                  "[backend] port 5679 released after 200ms"}));
    auto status = listener.wait();
    ASSERT_TRUE(status.ok());
    // exited is false and code holds the signal number when the child was ended by a signal.
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGTERM);
    EXPECT_TRUE(fixtures::port_free(backend::BACKEND_PORT));
}

TEST(PortClearing, ListenerThatIgnoresTermGetsKillAfterFifteenPolls) {
    PortsCleanup cleanup;
    Child listener = start_listener(backend::CLOUD_PORT, true);
    LogCapture log(LogLevel::Info);
    auto start = Clock::now();
    ASSERT_TRUE(backend::clear_port(backend::CLOUD_PORT).ok());
    // Measured only around clear_port, so the listener's own start-up time is not counted.
    auto took = Clock::now() - start;
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  fmt::format("[backend] port 4000 occupied by pid(s) [{}] — clearing", listener.pid()),
                  "[backend] port 4000 still held after SIGTERM — escalating to SIGKILL"}));
    auto status = listener.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGKILL);
    // 15 polls of 200 ms and the 300 ms settle.
    EXPECT_GE(took, 3300ms);
    EXPECT_TRUE(fixtures::port_free(backend::CLOUD_PORT));
}

TEST(PortClearing, SeveralListenersEachGetTheirSignalInListingOrder) {
    PortsCleanup cleanup;
    TempDir dir;
    // Two listeners cannot hold one port, so a stand-in lsof names a real
    // listener and a second process beside it.
    Child a = start_listener(5679, false);
    SpawnOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"100"};
    auto b = spawn(sleeper);
    ASSERT_TRUE(b.ok());
    const auto lsof = dir.path() / "lsof";
    // Lists both until neither is alive, as the real tool would.
    spit(lsof, fmt::format("#!/bin/sh\nfor p in {} {}; do kill -0 $p 2>/dev/null && [ \"$(cut -d' ' -f3 /proc/$p/stat)\" != Z ] && echo $p; done\nexit 0\n",
                           a.pid(), b->pid()));
    stdfs::permissions(lsof, stdfs::perms::owner_all);
    LogCapture log(LogLevel::Info);
    backend::PortTools tools;
    tools.lsof = lsof.string();
    ASSERT_TRUE(backend::clear_port(5679, tools).ok());
    auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], fmt::format("[backend] port 5679 occupied by pid(s) [{}, {}] — clearing", a.pid(), b->pid()));
    EXPECT_EQ(msgs[1], "[backend] port 5679 released after 200ms");
    // Each process got SIGTERM in the same round and the port was free at the first poll, so
    // neither process received SIGKILL.
    EXPECT_EQ(a.wait()->code, SIGTERM);
    EXPECT_EQ(b->wait()->code, SIGTERM);
}

TEST(PortClearing, MissingLsofIsTheErrorAndNothingIsSignalled) {
    PortsCleanup cleanup;
    TempDir dir;
    Child listener = start_listener(backend::BACKEND_PORT, false);
    LogCapture log(LogLevel::Info);
    backend::PortTools tools;
    // The lsof path names a file that does not exist, so clear_port fails before it logs or
    // signals anything; the listener is then checked to still run for 300 ms, and the test kills
    // it itself.
    tools.lsof = (dir.path() / "no-lsof").string();
    auto st = backend::clear_port(backend::BACKEND_PORT, tools);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "lsof unavailable: No such file or directory (os error 2)");
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(fixtures::port_free(backend::BACKEND_PORT));
    auto still = listener.wait_for(300ms);
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value()) << "the listener was signalled";
    (void)listener.kill(SIGKILL);
    (void)listener.wait();
}

// Whatever the listing says, pid 0, pid 1, this process and its group are
// never signalled.
TEST(PortClearing, NeverSignalsZeroInitOrItself) {
    TempDir dir;
    const auto lsof = dir.path() / "lsof";
    const auto kill = dir.path() / "kill";
    const auto signalled = dir.path() / "signalled";
    // The listing holds pid 0, pid 1, this process's pid and group id, and two tokens that are not
    // numbers. The kill script appends its arguments to a file, so if that file does not exist, no
    // kill was run.
    spit(lsof, fmt::format("#!/bin/sh\necho 0 1 {} {} +x 12ab\n", ::getpid(), ::getpgrp()));
    spit(kill, fmt::format("#!/bin/sh\necho \"$@\" >> {}\n", signalled.string()));
    stdfs::permissions(lsof, stdfs::perms::owner_all);
    stdfs::permissions(kill, stdfs::perms::owner_all);
    backend::PortTools tools{lsof.string(), kill.string()};
    LogCapture log(LogLevel::Info);
    ASSERT_TRUE(backend::clear_port(5679, tools).ok());
    EXPECT_FALSE(stdfs::exists(signalled)) << slurp(signalled);
    auto msgs = log.messages();
    ASSERT_FALSE(msgs.empty());
    // No pid was signalled and the lsof script always prints its list, so the port still looks
    // held and the escalation line is the last one logged.
    EXPECT_EQ(msgs.back(), "[backend] port 5679 still held after SIGTERM — escalating to SIGKILL");
}

TEST(PortClearing, PidListParsing) {
    struct Case {
        const char* out;
        std::vector<std::uint32_t> pids;
    };
    // Tokens are split on any white space and a single leading plus is accepted, and duplicates
    // are kept. Tokens that are negative, above 4294967295, fractional, signed twice, or not made
    // of digits are dropped.
    const Case cases[] = {
        {"", {}},
        {"812\n907\n", {812, 907}},
        {"  +42\t42 \n", {42, 42}},
        {"abc -5 4294967296 4294967295 1.5 ++3", {4294967295u}},
        {"\xff\xfe 7", {7}},
    };
    for (const auto& c : cases) EXPECT_EQ(backend::parse_pid_list(c.out), c.pids) << c.out;
}

}  // namespace
}  // namespace lumevra::integration
