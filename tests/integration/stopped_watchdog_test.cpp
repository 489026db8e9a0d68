// A watchdog stopped with SIGSTOP whose host is then killed outright. Where
// its new parent is in another session (init, normally), the kernel wakes a
// stopped group that loses its last tie to its session; in a pid namespace
// whose init shares the host's session (a container's init, a session-wide
// supervisor) nothing would. The watchdog wakes all the same and ends its
// server within its limit.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/watchdog.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;
using Clock = std::chrono::steady_clock;

// argv[0] of a process, as this side of the namespace sees it.
std::string program_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

TEST(StoppedWatchdog, EndsItsServerOnceTheHostIsKilledInAPidNamespace) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    fx.configure_backend({{"grandchild", true}});
    HeadlessOptions options{home.path(), {}, {}, false, {}};
    options.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    // The namespace's init is a shell that stays, reaping, in the host's
    // session; the host gets the test's input.
    options.wrapper = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                       "exec 3<&0; \"$0\" <&3 3<&- & exec 3<&-; while :; do wait; sleep 1; done"};
    Headless host(options);
    ASSERT_TRUE(host.read_line().has_value()) << "no start-up event";
    fixtures::wait_for_json(fx.backend_record());
    ASSERT_TRUE(fixtures::wait_port_listening(5679));

    int host_pid = -1, init = -1;
    for (int pid : fixtures::descendants_of(host.pid())) {
        if (program_of(pid) == LUMEVRA_HEADLESS) host_pid = pid;
        if (program_of(pid) == "/bin/sh") init = pid;
    }
    ASSERT_GT(host_pid, 0);
    ASSERT_EQ(fixtures::parent_of(host_pid), init);
    const auto watchdogs = fixtures::children_of(host_pid);
    ASSERT_EQ(watchdogs.size(), 1u) << "the backend's watchdog";
    const int watchdog = watchdogs[0];
    ASSERT_EQ(program_of(watchdog), watchdog::kProgramName);
    EXPECT_EQ(::getsid(watchdog), ::getsid(init)) << "the namespace's init is not in the host's session";
    std::vector<int> tree = fixtures::descendants_of(watchdog);
    ASSERT_GE(tree.size(), 2u) << "the server and its grandchild";
    tree.push_back(watchdog);

    ASSERT_EQ(::kill(watchdog, SIGSTOP), 0);
    ASSERT_TRUE(fixtures::wait_state(watchdog, 'T'));
    ASSERT_EQ(::kill(host_pid, SIGKILL), 0);
    const auto killed = Clock::now();
    std::vector<int> survivors;
    EXPECT_TRUE(fixtures::all_gone_by(tree, killed + std::chrono::milliseconds(watchdog::kEndLimitMs), &survivors))
        << survivors.size() << " still running, the watchdog in state '" << fixtures::state_of(watchdog) << "'";
    EXPECT_TRUE(fixtures::wait_port_free(5679));
}

}  // namespace
}  // namespace lumevra::integration
