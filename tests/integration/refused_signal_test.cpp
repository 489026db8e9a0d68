// A process below a server that the watchdog may not signal: another user's,
// with the launcher (and so its watchdog) lacking the right to signal other
// users' processes, as any user's launcher does. The watchdog leaves it at
// once and it is named as refusing, never as one that outlasted the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;

// The real user id of a process, or -1.
int uid_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Uid:")) return std::stoi(line.substr(4));
    return -1;
}

TEST(RefusedSignal, AProcessThatRefusesIsNamedAsSuchAtOnce) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    fx.configure_backend({{"commands",
                           {{"foreign",
                             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep",
                              "60"}}}}});
    HeadlessOptions options{home.path(), {}, {}, false, {}};
    options.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    options.wrapper = {"/usr/bin/setpriv", "--bounding-set=-kill", "--"};
    Headless host(options);
    const auto record = fixtures::wait_for_json(fx.backend_record());
    const int server = record["pid"], foreign = record["foreign"];
    for (int i = 0; i < 500 && uid_of(foreign) != 65534; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(uid_of(foreign), 65534);

    host.close_stdin();
    auto exit = host.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    const auto messages = log_messages(host.stderr_text());
    const std::string start = fmt::format("[backend] server pid {} (", server);
    const std::string end = fmt::format("): not allowed to end this process: {} (sleep)", foreign);
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.starts_with(start) && m.ends_with(end); }))
        << "no \"" << start << "…" << end << "\" among " << ::testing::PrintToString(messages);
    for (const std::string& m : messages) EXPECT_EQ(m.find("could not end"), std::string::npos) << m;
    EXPECT_TRUE(fixtures::process_alive(foreign));
    EXPECT_FALSE(fixtures::process_alive(server));

    ::kill(foreign, SIGKILL);
    EXPECT_TRUE(fixtures::wait_gone(foreign));
}

}  // namespace
}  // namespace lumevra::integration
