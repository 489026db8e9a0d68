// Told to end while a restart is ending a backend that will not die (frozen:
// it sleeps in the kernel as on a hung mount, and holds the backend's port),
// the host waits for that one ending alone: the restart starts nothing more,
// clears no port, and the host is gone within the watchdog's limit and a
// second of being told.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "../fixtures/freezer.hpp"
#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/watchdog.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;
using Clock = std::chrono::steady_clock;

bool has_message(const std::vector<std::string>& messages, const std::string& start) {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(start); });
}

TEST(EndingDuringARestart, WaitsForOneLimitInAll) {
    if (auto why = fixtures::Freezer::unavailable()) GTEST_SKIP() << *why;
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    HeadlessOptions options{home.path(), {}, {}, false, {}};
    options.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    Headless host(options);
    const int server = fixtures::wait_for_json(fx.backend_record())["pid"];
    ASSERT_TRUE(fixtures::wait_port_listening(5679));
    fixtures::Freezer freezer;
    ASSERT_TRUE(freezer.freeze(server));

    host.send("restart_servers");
    const std::string killed = fmt::format("[backend] killed pid {}", server);
    const auto asked = Clock::now();
    while (!has_message(log_messages(host.stderr_text()), killed) && Clock::now() < asked + 10s)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(has_message(log_messages(host.stderr_text()), killed)) << "the restart did not begin";

    host.signal(SIGTERM);
    const auto told = Clock::now();
    const auto limit = std::chrono::milliseconds(watchdog::kEndLimitMs);
    auto exit = host.wait_exit(limit + 10s);
    const auto took = Clock::now() - told;
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_LT(took, limit + 1s) << "the host took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto messages = log_messages(host.stderr_text());
    EXPECT_TRUE(has_message(messages, fmt::format("[backend] server pid {} (", server)))
        << "the frozen server was not named";
    // Nothing was started again, and the port was left alone.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("[backend] bundled-node mode"); }),
              1);
    EXPECT_FALSE(has_message(messages, "[backend] port 5679 occupied"));

    freezer.thaw();
    EXPECT_TRUE(fixtures::wait_gone(server));
}

}  // namespace
}  // namespace lumevra::integration
