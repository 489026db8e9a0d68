// The real `lumevra` window killed with SIGKILL: every process of both server
// trees (backend and companion, grandchildren, detached workers, daemons and
// watchdogs included) is gone within a second, and the ports are free.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "../fixtures/home_fixture.hpp"
#include "sys/process.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;
using namespace std::chrono_literals;

std::string describe(const std::vector<int>& pids) {
    std::string out;
    for (int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string cmd = ss.str();
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out += "\n  " + std::to_string(pid) + " " + cmd;
    }
    return out;
}

TEST(LauncherKilled, WindowKilledTakesBothServerTreesWithIt) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work", {.cloud = true});
    const fx::fjson starts = {{"grandchild", true}, {"detached", true}, {"daemon", true}};
    auto backend_config = starts;
    backend_config["ignore_term"] = true;
    fixture.configure_backend(backend_config);
    fixture.configure_cloud(starts);

    SpawnOptions o;
    o.program = LUMEVRA_APP;
    o.env["ZELVOR_VIDAD_HOME"] = fixture.home().string();
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    auto app = spawn(o);
    ASSERT_TRUE(app) << app.error().message();
    const auto backend = fx::wait_for_json(fixture.backend_record());
    const auto cloud = fx::wait_for_json(fixture.cloud_record(), 30s);
    ASSERT_TRUE(fx::wait_port_listening(5679));
    ASSERT_TRUE(fx::wait_port_listening(4000));

    // The server trees: everything below the window outside its own process
    // group (the web view's helper processes share the window's group); the
    // detached workers and daemons are in sessions of their own.
    const int app_group = fx::pgid_of(app->pid());
    const auto everything = fx::descendants_of(app->pid());
    std::vector<int> servers;
    for (int pid : everything)
        if (fx::pgid_of(pid) != app_group) servers.push_back(pid);
    for (const auto* rec : {&backend, &cloud})
        for (const char* key : {"pid", "grandchild", "detached", "daemon"})
            ASSERT_NE(std::find(servers.begin(), servers.end(), (*rec)[key].get<int>()), servers.end())
                << key << describe(servers);
    // Two groups, each led by its watchdog, a child of the window, which
    // has adopted the daemon of its server.
    const int backend_group = fx::pgid_of(backend["pid"]), cloud_group = fx::pgid_of(cloud["pid"]);
    EXPECT_NE(backend_group, cloud_group);
    for (int group : {backend_group, cloud_group}) {
        EXPECT_NE(std::find(servers.begin(), servers.end(), group), servers.end()) << describe(servers);
        auto kids = fx::children_of(app->pid());
        EXPECT_NE(std::find(kids.begin(), kids.end(), group), kids.end());
    }
    EXPECT_EQ(fx::parent_of(backend["daemon"]), backend_group);
    EXPECT_EQ(fx::parent_of(cloud["daemon"]), cloud_group);

    ASSERT_TRUE(app->kill(SIGKILL));
    auto status = app->wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGKILL);
    std::vector<int> survivors;
    EXPECT_TRUE(fx::all_gone_by(servers, std::chrono::steady_clock::now() + 1s, &survivors))
        << "still running:" << describe(survivors);
    EXPECT_TRUE(fx::wait_port_free(5679));
    EXPECT_TRUE(fx::wait_port_free(4000));

    // Whatever is left of the window's own helpers goes before the next test.
    for (int pid : everything)
        if (fx::process_alive(pid) && !fx::wait_gone(pid, 5s)) ::kill(pid, SIGKILL);
    fx::free_server_ports();
}

}  // namespace
}  // namespace lumevra::testing
