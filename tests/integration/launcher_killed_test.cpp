// The real headless host ended every way it can end (end of input, SIGTERM,
// SIGKILL, a crash): no process of either server tree (backend and
// companion, grandchildren, detached workers, daemons and watchdogs
// included) outlives it by more than a second, and a restart leaves nothing
// of the trees it replaces behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <tuple>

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

// What each stand-in starts besides itself: a grandchild in its group, a
// detached worker and a daemon in sessions of their own.
constexpr const char* kStarted[] = {"grandchild", "detached", "daemon"};

// Both servers up, each with everything it starts; the backend ignores SIGTERM.
Trees wait_for_trees(const HomeFixture& fx) {
    Trees t{fixtures::wait_for_json(fx.backend_record()), fixtures::wait_for_json(fx.cloud_record(), 30s)};
    EXPECT_TRUE(fixtures::wait_port_listening(5679));
    EXPECT_TRUE(fixtures::wait_port_listening(4000));
    return t;
}

// Every process of both trees by its record: the servers, what they
// started, and the watchdogs.
std::vector<int> pids_of(const Trees& t) {
    std::vector<int> pids;
    for (const auto* rec : {&t.backend, &t.cloud}) {
        pids.push_back((*rec)["pid"]);
        pids.push_back(fixtures::pgid_of((*rec)["pid"]));
        for (const char* key : kStarted) pids.push_back((*rec)[key]);
    }
    return pids;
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

// The host's children are exactly the two watchdogs, each leading the group
// of its server and the parent of its server (the backend) or of npm (the
// companion's); the detached worker and the daemon are in sessions of their
// own, the daemon adopted by its watchdog. No zombie among them.
void expect_trees_of_host(pid_t host, const Trees& t) {
    const int backend = t.backend["pid"], cloud_server = t.cloud["pid"];
    const int backend_group = fixtures::pgid_of(backend), cloud_group = fixtures::pgid_of(cloud_server);
    auto kids = fixtures::children_of(host);
    std::sort(kids.begin(), kids.end());
    std::vector<int> want = {backend_group, cloud_group};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kids, want) << describe(kids);
    EXPECT_NE(backend_group, backend);
    EXPECT_EQ(fixtures::pgid_of(backend_group), backend_group);
    // Each watchdog's children: its server (npm for the companion, with the
    // shell npm runs the companion with in between) and the daemon it adopted.
    int cloud_npm = cloud_server;
    for (int i = 0; i < 8 && fixtures::parent_of(cloud_npm) != cloud_group; ++i)
        cloud_npm = fixtures::parent_of(cloud_npm);
    for (const auto& [group, server, daemon] : {std::tuple{backend_group, backend, t.backend["daemon"].get<int>()},
                                                std::tuple{cloud_group, cloud_npm, t.cloud["daemon"].get<int>()}}) {
        auto children = fixtures::children_of(group);
        std::sort(children.begin(), children.end());
        std::vector<int> expected = {server, daemon};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(children, expected) << describe(children);
        EXPECT_EQ(fixtures::pgid_of(server), group);
    }
    for (const auto& [rec, group] : {std::pair{&t.backend, backend_group}, std::pair{&t.cloud, cloud_group}}) {
        EXPECT_EQ(fixtures::pgid_of((*rec)["grandchild"]), group);
        for (const char* key : {"detached", "daemon"}) {
            const int pid = (*rec)[key];
            EXPECT_EQ(::getsid(pid), pid) << key << " is not in a session of its own";
            EXPECT_NE(fixtures::pgid_of(pid), group) << key;
        }
    }
    for (int pid : fixtures::descendants_of(host)) EXPECT_FALSE(fixtures::is_zombie(pid)) << pid;
}

// How the host ends, and how many restarts came first.
enum class How { EndOfInput, Terminated, Killed, Crashed };

struct Ending {
    How how;
    int restarts;
};

std::string name_of(const Ending& e) {
    constexpr const char* kHow[] = {"EndOfInput", "Terminated", "Killed", "Crashed"};
    return fmt::format("{}AfterRestarts{}", kHow[static_cast<int>(e.how)], e.restarts);
}

class HostEnded : public ::testing::TestWithParam<Ending> {};

TEST_P(HostEnded, EveryProcessOfBothTreesIsGoneWithinASecond) {
    const auto [how, restarts] = GetParam();
    // A crash writes no core file here.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    const rlimit no_core{0, core.rlim_max};
    ::setrlimit(RLIMIT_CORE, &no_core);
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.cloud = true});
    const fixtures::fjson starts = {{"grandchild", true}, {"detached", true}, {"daemon", true}};
    auto backend_config = starts;
    backend_config["ignore_term"] = true;
    fx.configure_backend(backend_config);
    fx.configure_cloud(starts);
    HeadlessOptions options = options_for(home, fx);
    // In a sanitizer build the host would catch the crash itself, report it
    // and end with SIGABRT: the crash must stay the system's signal.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":handle_segv=0";
    Headless host(options);
    Trees t = wait_for_trees(fx);
    for (int i = 0; i < restarts; ++i) {
        const auto before = pids_of(t);
        stdfs::remove(fx.backend_record());
        stdfs::remove(fx.cloud_record());
        Answer restarted = host.wait_answer(host.send("restart_servers"), 60s);
        const auto answered = Clock::now();
        ASSERT_TRUE(restarted.ok()) << restarted.err();
        std::vector<int> survivors;
        EXPECT_TRUE(fixtures::all_gone_by(before, answered + 1s, &survivors))
            << "still running after restart " << i + 1 << ":" << describe(survivors);
        t = wait_for_trees(fx);
    }
    expect_trees_of_host(host.pid(), t);

    const auto tree = fixtures::descendants_of(host.pid());
    for (int pid : pids_of(t)) ASSERT_TRUE(std::binary_search(tree.begin(), tree.end(), pid)) << describe(tree);

    switch (how) {
        case How::EndOfInput: host.close_stdin(); break;
        case How::Terminated: host.signal(SIGTERM); break;
        case How::Killed: host.signal(SIGKILL); break;
        case How::Crashed: host.signal(SIGSEGV); break;
    }
    auto exit = host.wait_exit();
    ::setrlimit(RLIMIT_CORE, &core);
    ASSERT_TRUE(exit.has_value());
    if (how == How::EndOfInput || how == How::Terminated) {
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->code, 0);
    } else {
        EXPECT_FALSE(exit->exited);
        EXPECT_EQ(exit->code, how == How::Killed ? SIGKILL : SIGSEGV);
    }
    std::vector<int> survivors;
    EXPECT_TRUE(fixtures::all_gone_by(tree, Clock::now() + 1s, &survivors))
        << "still running:" << describe(survivors);
    EXPECT_TRUE(fixtures::wait_port_free(5679));
    EXPECT_TRUE(fixtures::wait_port_free(4000));
}

INSTANTIATE_TEST_SUITE_P(Endings, HostEnded,
                         ::testing::Values(Ending{How::EndOfInput, 0}, Ending{How::Terminated, 0},
                                           Ending{How::Killed, 0}, Ending{How::Killed, 2}, Ending{How::Crashed, 0}),
                         [](const auto& param_info) { return name_of(param_info.param); });

}  // namespace
}  // namespace lumevra::integration
