// The host started from a terminal: each server's group is a background
// group of the terminal's session, and a child that reads the terminal (a
// prompt for a password under the backend) has the kernel stop the whole
// group. The watchdogs go on, so every way the host ends its servers still
// ends them at once.
#include <gtest/gtest.h>

#include <csignal>

#include "../fixtures/terminal.hpp"
#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;
using Clock = std::chrono::steady_clock;

// Both servers up, and each group stopped by its child's read of the
// terminal; their watchdogs not.
std::vector<fixtures::fjson> wait_until_stopped(const HomeFixture& fx) {
    std::vector<fixtures::fjson> records = {fixtures::wait_for_json(fx.backend_record()),
                                            fixtures::wait_for_json(fx.cloud_record(), 30s)};
    for (const auto& rec : records) {
        const int server = rec["pid"], reader = rec["tty_reader"];
        EXPECT_TRUE(fixtures::wait_state(reader, 'T')) << "the reader of the terminal was not stopped";
        EXPECT_TRUE(fixtures::wait_state(server, 'T')) << "its group was not stopped";
        const int watchdog = fixtures::pgid_of(server);
        EXPECT_NE(fixtures::state_of(watchdog), 'T') << "the watchdog was stopped with its group";
        EXPECT_TRUE(fixtures::process_alive(watchdog));
    }
    return records;
}

enum class Ending { EndOfInput, Terminated, Restarted };

class FromATerminal : public ::testing::TestWithParam<Ending> {};

TEST_P(FromATerminal, StoppedServersEndAtOnce) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.cloud = true});
    const fixtures::fjson config = {{"tty_reader", true}, {"grandchild", true}};
    fx.configure_backend(config);
    fx.configure_cloud(config);
    fixtures::Terminal terminal;
    HeadlessOptions options{home.path(), {}, {}, false, {}, terminal.slave()};
    options.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    Headless host(options);
    ASSERT_EQ(::getsid(host.pid()), host.pid());
    wait_until_stopped(fx);

    if (GetParam() == Ending::Restarted) {
        const auto before = fixtures::descendants_of(host.pid());
        std::filesystem::remove(fx.backend_record());
        std::filesystem::remove(fx.cloud_record());
        Answer restarted = host.wait_answer(host.send("restart_servers"), 30s);
        const auto answered = Clock::now();
        ASSERT_TRUE(restarted.ok()) << restarted.err();
        std::vector<int> survivors;
        EXPECT_TRUE(fixtures::all_gone_by(before, answered + 1s, &survivors))
            << survivors.size() << " of the first trees still running";
        wait_until_stopped(fx);
    }

    const auto tree = fixtures::descendants_of(host.pid());
    if (GetParam() == Ending::Terminated) host.signal(SIGTERM);
    else host.close_stdin();
    auto exit = host.wait_exit(5s);
    ASSERT_TRUE(exit.has_value()) << "the host still runs 5 s after it was told to end";
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    std::vector<int> survivors;
    EXPECT_TRUE(fixtures::all_gone_by(tree, Clock::now() + 1s, &survivors)) << survivors.size() << " still running";
    EXPECT_TRUE(fixtures::wait_port_free(5679));
    EXPECT_TRUE(fixtures::wait_port_free(4000));
}

std::string name_of(const ::testing::TestParamInfo<Ending>& info) {
    constexpr const char* kNames[] = {"EndOfInput", "Terminated", "Restarted"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, FromATerminal,
                         ::testing::Values(Ending::EndOfInput, Ending::Terminated, Ending::Restarted), name_of);

}  // namespace
}  // namespace lumevra::integration
