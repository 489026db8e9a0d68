// A process whose main thread has ended while another thread of it runs (a
// pattern of some worker programs and runtimes) shows 'Z' in /proc, yet it
// runs on. Started by the backend, it ends with its server every way the
// host ends its servers: end of input, SIGKILL of the host, a restart. No
// task of it is left.
#include <gtest/gtest.h>

#include <csignal>

#include "../fixtures/heartbeat.hpp"
#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;
using Clock = std::chrono::steady_clock;

enum class Ending { EndOfInput, Killed, Restarted };

class MainThreadEnded : public ::testing::TestWithParam<Ending> {};

TEST_P(MainThreadEnded, EndsWithItsServer) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    const stdfs::path beat = home.path() / "heartbeat";
    fx.configure_backend({{"commands", {{"lone", {MAIN_THREAD_EXITS, beat.string()}}}}});
    HeadlessOptions options{home.path(), {}, {}, false, {}};
    options.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    Headless host(options);
    const int lone = fixtures::wait_for_json(fx.backend_record())["lone"];
    ASSERT_TRUE(fixtures::wait_state(lone, 'Z')) << "its main thread did not end";
    ASSERT_TRUE(fixtures::beating(beat)) << "its other thread does not run";

    switch (GetParam()) {
        case Ending::EndOfInput: {
            host.close_stdin();
            auto exit = host.wait_exit();
            ASSERT_TRUE(exit.has_value());
            EXPECT_TRUE(exit->exited);
            EXPECT_EQ(exit->code, 0);
            for (const std::string& m : log_messages(host.stderr_text()))
                EXPECT_EQ(m.find("[backend] waiting for pid"), std::string::npos) << m;
            break;
        }
        case Ending::Killed:
            host.signal(SIGKILL);
            ASSERT_TRUE(host.wait_exit().has_value());
            break;
        case Ending::Restarted: {
            // The new server's own starts beat elsewhere.
            fx.configure_backend({{"commands", {{"lone", {MAIN_THREAD_EXITS, (home.path() / "heartbeat-2").string()}}}}});
            stdfs::remove(fx.backend_record());
            Answer restarted = host.wait_answer(host.send("restart_servers"), 30s);
            ASSERT_TRUE(restarted.ok()) << restarted.err();
            break;
        }
    }
    const auto end = Clock::now();
    EXPECT_TRUE(fixtures::all_gone_by({lone}, end + 1s)) << "still running a second after the end";
    const auto deadline = end + 1s;
    while (!fixtures::tasks_gone(lone) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fixtures::tasks_gone(lone)) << "not reaped";
    EXPECT_FALSE(fixtures::beating(beat, 200ms));
    if (fixtures::beating(beat, 200ms)) ::kill(lone, SIGKILL);  // still ours and running: nothing is left behind
}

std::string name_of(const ::testing::TestParamInfo<Ending>& info) {
    constexpr const char* kNames[] = {"EndOfInput", "Killed", "Restarted"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, MainThreadEnded,
                         ::testing::Values(Ending::EndOfInput, Ending::Killed, Ending::Restarted), name_of);

}  // namespace
}  // namespace lumevra::integration
