// A program run to completion with a limit: one that hangs is ended with
// everything it started and the call fails instead of waiting for ever; port
// clearing treats a listing that hangs like one that could not run.
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../fixtures/home_fixture.hpp"
#include "backend/ports.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace {

using lumevra::SpawnOptions;
using lumevra::testing_support::LogCapture;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fx = lumevra::fixtures;
namespace backend = lumevra::backend;

std::vector<int> pids_in(const std::filesystem::path& file) {
    std::vector<int> pids;
    std::istringstream in(slurp(file));
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

void make_program(const std::filesystem::path& path, const std::string& script) {
    spit(path, "#!/bin/sh\n" + script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Each way of hanging: still writing nothing, a helper holding the output
// open after the program closed its own, and output closed by the program
// that then goes on running. Every process of the run must be gone after.
TEST(RunLimit, HungProgramIsEndedWithItsHelpers) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"silent", "echo $$ > \"$1\"; sleep 60 & echo $! >> \"$1\"; wait"},
        {"helper holds the output", "echo $$ > \"$1\"; sleep 60 & echo $! >> \"$1\"; exec >&- 2>&-; wait"},
        {"output closed", "echo $$ > \"$1\"; exec >&- 2>&-; sleep 60 & echo $! >> \"$1\"; wait"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", c.script, "sh", (dir / "pids").string()};
        const auto start = Clock::now();
        auto out = lumevra::run_to_completion(o, 300ms);
        const auto took = Clock::now() - start;
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().message(), "did not finish within 300 ms") << c.name;
        EXPECT_GE(took, 300ms) << c.name;
        EXPECT_LT(took, 10s) << c.name;
        auto pids = pids_in(dir / "pids");
        ASSERT_EQ(pids.size(), 2u) << c.name;
        for (int pid : pids) EXPECT_TRUE(fx::wait_gone(pid)) << c.name << ": pid " << pid << " survived";
    }
}

TEST(RunLimit, ProgramWithinTheLimitAnswersAsWithout) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "printf out; printf err >&2; exit 4"};
    auto out = lumevra::run_to_completion(o, 5s);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, "out");
    EXPECT_EQ(out->err, "err");
    EXPECT_TRUE(out->status.exited);
    EXPECT_EQ(out->status.code, 4);
}

// A stand-in lsof that answers `answers` listings with `pid`, then hangs
// ignoring SIGTERM, recording its own pid and its helper's; and a stand-in
// kill that records what it was asked to send.
struct StandIns {
    TempDir dir;
    backend::PortTools tools;
    StandIns(int answers, int pid) {
        make_program(dir / "lsof",
                     fmt::format("n=$(cat {0}/count 2>/dev/null || echo 0); echo $((n + 1)) > {0}/count\n"
                                 "if [ \"$n\" -lt {1} ]; then echo {2}; exit 0; fi\n"
                                 "trap '' TERM; echo $$ >> {0}/hung; sleep 60 & echo $! >> {0}/hung; wait\n",
                                 dir.path().string(), answers, pid));
        make_program(dir / "kill", fmt::format("echo \"$@\" >> {}/signals\n", dir.path().string()));
        tools.lsof = (dir / "lsof").string();
        tools.kill = (dir / "kill").string();
    }
    std::string signals() const {
        return std::filesystem::exists(dir / "signals") ? slurp(dir / "signals") : "";
    }
    std::vector<int> hung() const { return pids_in(dir / "hung"); }
};

// The poll listings' limit in the tests below: long enough for the stand-in's
// quick answers on a machine busy with a sanitizer build (a slow answer would
// count as a release), short enough that the listing that hangs ends soon.
constexpr auto kPollListingLimit = 1500ms;

TEST(RunLimit, FirstListingThatHangsIsLsofUnavailable) {
    StandIns s(0, 4242);
    LogCapture log(lumevra::LogLevel::Info);
    const auto start = Clock::now();
    auto st = backend::clear_port(backend::BACKEND_PORT, s.tools);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "lsof unavailable: did not finish within 3000 ms");
    EXPECT_GE(took, backend::LSOF_TIME_LIMIT);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(s.signals(), "");
    EXPECT_TRUE(log.messages().empty());
    auto hung = s.hung();
    ASSERT_EQ(hung.size(), 2u);
    for (int pid : hung) EXPECT_TRUE(fx::wait_gone(pid)) << "pid " << pid << " of the listing survived";
}

TEST(RunLimit, PollListingThatHangsCountsAsReleased) {
    StandIns s(1, 4242);
    s.tools.lsof_limit = kPollListingLimit;
    LogCapture log(lumevra::LogLevel::Info);
    ASSERT_TRUE(backend::clear_port(backend::BACKEND_PORT, s.tools));
    EXPECT_EQ(s.signals(), "-TERM 4242\n");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[backend] port 5679 occupied by pid(s) [4242] — clearing",
                                                        "[backend] port 5679 released after 200ms"}));
    for (int pid : s.hung()) EXPECT_TRUE(fx::wait_gone(pid)) << "pid " << pid << " of the listing survived";
}

TEST(RunLimit, EscalationListingThatHangsSendsNothingMore) {
    // The first listing and the fifteen polls name the pid; the sixteenth hangs.
    StandIns s(16, 4242);
    s.tools.lsof_limit = kPollListingLimit;
    LogCapture log(lumevra::LogLevel::Info);
    ASSERT_TRUE(backend::clear_port(backend::BACKEND_PORT, s.tools));
    EXPECT_EQ(s.signals(), "-TERM 4242\n");
    auto msgs = log.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "[backend] port 5679 still held after SIGTERM — escalating to SIGKILL");
    for (int pid : s.hung()) EXPECT_TRUE(fx::wait_gone(pid)) << "pid " << pid << " of the listing survived";
}

}  // namespace
