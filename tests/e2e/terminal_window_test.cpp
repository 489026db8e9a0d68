// The real `lumevra` started from a terminal: a child of each server reads
// the terminal, and the kernel stops the server's whole group. Closing the
// window still ends both server trees at once, and the program with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "../fixtures/home_fixture.hpp"
#include "../fixtures/terminal.hpp"
#include "sys/process.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;
using namespace std::chrono_literals;

TEST(TerminalWindow, ClosingTheWindowEndsStoppedServersAtOnce) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work", {.cloud = true});
    const fx::fjson config = {{"tty_reader", true}, {"grandchild", true}};
    fixture.configure_backend(config);
    fixture.configure_cloud(config);

    // The program leads a session whose controlling terminal is ours.
    fx::Terminal terminal;
    SpawnOptions o;
    o.program = "/usr/bin/setsid";
    o.args = {"/bin/sh", "-c", "exec 3<>\"$0\"; exec 3>&-; exec \"$@\"", terminal.slave(), LUMEVRA_APP};
    o.env["ZELVOR_VIDAD_HOME"] = fixture.home().string();
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    auto app = spawn(o);
    ASSERT_TRUE(app) << app.error().message();
    const pid_t pid = app->pid();

    std::vector<int> servers;
    for (const auto& path : {fixture.backend_record(), fixture.cloud_record()}) {
        const auto rec = fx::wait_for_json(path, 30s);
        const int server = rec["pid"], reader = rec["tty_reader"];
        EXPECT_TRUE(fx::wait_state(reader, 'T')) << "the reader of the terminal was not stopped";
        EXPECT_TRUE(fx::wait_state(server, 'T')) << "its group was not stopped";
        EXPECT_NE(fx::state_of(fx::pgid_of(server)), 'T') << "the watchdog was stopped with its group";
        servers.insert(servers.end(), {server, reader, rec["grandchild"].get<int>(), fx::pgid_of(server)});
    }
    EXPECT_EQ(::getsid(pid), pid);

    // Ctrl+W, the window's close item, typed into the focused window (not
    // sent to it: the window is gone before the keys are let go).
    auto focused = run_to_completion({.program = "xdotool",
                                      .args = {"search", "--sync", "--onlyvisible", "--pid", std::to_string(pid),
                                               "--name", "^Lumevra$", "windowfocus", "--sync"}},
                                     20s);
    ASSERT_TRUE(focused) << focused.error().message();
    ASSERT_TRUE(focused->status.success()) << focused->err;
    auto typed = run_to_completion({.program = "xdotool", .args = {"key", "--clearmodifiers", "ctrl+w"}}, 20s);
    ASSERT_TRUE(typed) << typed.error().message();
    ASSERT_TRUE(typed->status.success()) << typed->err;
    auto ended = app->wait_for(5s);
    const bool in_time = ended && ended->has_value();
    if (!in_time) {
        EXPECT_TRUE(app->kill(SIGKILL));
        EXPECT_TRUE(app->wait());
    }
    ASSERT_TRUE(in_time) << "the program still runs 5 s after its window was closed";
    EXPECT_TRUE((*ended)->success());
    std::vector<int> survivors;
    EXPECT_TRUE(fx::all_gone_by(servers, std::chrono::steady_clock::now() + 1s, &survivors))
        << survivors.size() << " still running";
    EXPECT_TRUE(fx::wait_port_free(5679));
    EXPECT_TRUE(fx::wait_port_free(4000));
    fx::free_server_ports();
}

}  // namespace
}  // namespace lumevra::testing
