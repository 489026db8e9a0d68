// The real headless host killed with SIGKILL, or crashing: no process of either server
// tree (backend and companion, grandchildren and watchdogs included)
// outlives it by more than a second, and restarts leave no watchdog behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

#include <sys/resource.h>

#include <fmt/format.h>

#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;
using Clock = std::chrono::steady_clock;

HeadlessOptions options_for(const TempHome& home, const HomeFixture& fx) {
    HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    return o;
}

struct Trees {
    fixtures::fjson backend, cloud;
};

// Both servers up, each with a grandchild; the backend ignores SIGTERM.
Trees wait_for_trees(const HomeFixture& fx) {
    Trees t{fixtures::wait_for_json(fx.backend_record()), fixtures::wait_for_json(fx.cloud_record(), 30s)};
    EXPECT_TRUE(fixtures::wait_port_listening(5679));
    EXPECT_TRUE(fixtures::wait_port_listening(4000));
    return t;
}

std::string describe(const std::vector<int>& pids) {
    std::string out;
    for (int pid : pids) {
        std::string cmd;
        try {
            cmd = read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
        } catch (const std::exception&) {
        }
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out += fmt::format("\n  {} {}", pid, cmd);
    }
    return out;
}

// The host's children are exactly the two servers and their two watchdogs,
// each watchdog leading the group of its server; no zombie among them.
void expect_children_of_host(pid_t host, const Trees& t) {
    const int backend = t.backend["pid"], cloud_server = t.cloud["pid"];
    const int backend_group = fixtures::pgid_of(backend), cloud_group = fixtures::pgid_of(cloud_server);
    const int cloud_npm = [&] {
        for (int pid : fixtures::children_of(host))
            if (pid != backend && pid != backend_group && pid != cloud_group) return pid;
        return -1;
    }();
    auto kids = fixtures::children_of(host);
    std::sort(kids.begin(), kids.end());
    std::vector<int> want = {backend, backend_group, cloud_group, cloud_npm};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kids, want) << describe(kids);
    EXPECT_NE(backend_group, backend);
    EXPECT_EQ(fixtures::pgid_of(backend_group), backend_group);
    EXPECT_EQ(fixtures::pgid_of(cloud_npm), cloud_group);
    EXPECT_EQ(fixtures::pgid_of(t.cloud["grandchild"]), cloud_group);
    EXPECT_EQ(fixtures::pgid_of(t.backend["grandchild"]), backend_group);
    for (int pid : kids) EXPECT_FALSE(fixtures::is_zombie(pid)) << pid;
}

// How the host ends (SIGKILL, or a crash), and how many restarts came first.
struct Ending {
    int signo;
    int restarts;
};

class HostKilled : public ::testing::TestWithParam<Ending> {};

TEST_P(HostKilled, EveryProcessOfBothTreesIsGoneWithinASecond) {
    const auto [signo, restarts] = GetParam();
    // A crash writes no core file here.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    const rlimit no_core{0, core.rlim_max};
    ::setrlimit(RLIMIT_CORE, &no_core);
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.cloud = true});
    fx.configure_backend({{"grandchild", true}, {"ignore_term", true}});
    fx.configure_cloud({{"grandchild", true}});
    HeadlessOptions options = options_for(home, fx);
    // In a sanitizer build the host would catch the crash itself, report it
    // and end with SIGABRT: the crash must stay the system's signal.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":handle_segv=0";
    Headless host(options);
    Trees t = wait_for_trees(fx);
    for (int i = 0; i < restarts; ++i) {
        stdfs::remove(fx.backend_record());
        stdfs::remove(fx.cloud_record());
        Answer restarted = host.wait_answer(host.send("restart_servers"), 60s);
        ASSERT_TRUE(restarted.ok()) << restarted.err();
        t = wait_for_trees(fx);
    }
    expect_children_of_host(host.pid(), t);

    const auto tree = fixtures::descendants_of(host.pid());
    for (const auto* rec : {&t.backend, &t.cloud})
        for (const char* key : {"pid", "grandchild"})
            ASSERT_TRUE(std::binary_search(tree.begin(), tree.end(), (*rec)[key].get<int>())) << describe(tree);

    host.signal(signo);
    auto exit = host.wait_exit();
    ::setrlimit(RLIMIT_CORE, &core);
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->exited);
    EXPECT_EQ(exit->code, signo);
    const auto deadline = Clock::now() + 1s;
    std::vector<int> survivors;
    EXPECT_TRUE(fixtures::all_gone_by(tree, deadline, &survivors)) << "still running:" << describe(survivors);
    EXPECT_TRUE(fixtures::wait_port_free(5679));
    EXPECT_TRUE(fixtures::wait_port_free(4000));
}

INSTANTIATE_TEST_SUITE_P(Endings, HostKilled,
                         ::testing::Values(Ending{SIGKILL, 0}, Ending{SIGKILL, 2}, Ending{SIGSEGV, 0}),
                         [](const auto& param_info) {
                             return fmt::format("{}AfterRestarts{}",
                                                param_info.param.signo == SIGKILL ? "Killed" : "Crashed",
                                                param_info.param.restarts);
                         });

}  // namespace
}  // namespace lumevra::integration
