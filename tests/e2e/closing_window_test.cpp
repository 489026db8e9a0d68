// The real `lumevra` window closed (Ctrl+W) or quit (Ctrl+Q) by the keys a
// user types. The window leaves the screen at once, before the servers are
// ended: with a process below the backend that cannot be ended for the
// watchdog's whole limit (frozen, as on a hung mount), nothing stays on
// screen meanwhile. And a process whose main thread has ended while another
// thread of it runs ends with the window like any other.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

#include "../fixtures/freezer.hpp"
#include "../fixtures/heartbeat.hpp"
#include "../fixtures/home_fixture.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "sys/watchdog.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Child start_app(const fx::HomeFixture& fixture) {
    SpawnOptions o;
    o.program = LUMEVRA_APP;
    o.env["ZELVOR_VIDAD_HOME"] = fixture.home().string();
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    auto app = spawn(o);
    if (!app) throw std::runtime_error(app.error().message());
    return std::move(app).value();
}

// Runs xdotool with these arguments; its output, or nullopt when it failed.
std::optional<std::string> xdotool(const std::vector<std::string>& args) {
    auto run = run_to_completion({.program = "xdotool", .args = args}, 20s);
    if (!run || !run->status.success()) return std::nullopt;
    return run->out;
}

// The program's window, focused; "" when it has none on screen.
std::string focused_window(pid_t pid) {
    auto found = xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Lumevra$"});
    if (!found || found->empty()) return "";
    const std::string id = found->substr(0, found->find('\n'));
    return xdotool({"windowfocus", "--sync", id}) ? id : "";
}

// Whether the window is on the screen: mapped, not withdrawn or destroyed.
bool mapped(const std::string& window) {
    auto info = run_to_completion({.program = "xwininfo", .args = {"-id", window}}, 20s);
    return info && info->status.success() && info->out.find("Map State: IsViewable") != std::string::npos;
}

// Waits for the program to end; kills it when it does not within `limit`.
bool ended_within(Child& app, std::chrono::milliseconds limit) {
    auto ended = app.wait_for(limit);
    if (ended && ended->has_value()) return true;
    drop_unreportable(app.kill(SIGKILL));
    drop_unreportable(app.wait());
    return false;
}

class ClosingWindow : public ::testing::TestWithParam<const char*> {};

TEST_P(ClosingWindow, LeavesTheScreenBeforeTheServersAreEnded) {
    if (auto why = fx::Freezer::unavailable()) GTEST_SKIP() << *why;
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work");
    fixture.configure_backend({{"grandchild", true}});
    Child app = start_app(fixture);
    const auto record = fx::wait_for_json(fixture.backend_record(), 30s);
    const int grandchild = record["grandchild"];
    fx::Freezer freezer;
    ASSERT_TRUE(freezer.freeze(grandchild));
    const std::string window = focused_window(app.pid());
    ASSERT_FALSE(window.empty()) << "no window on screen";
    ASSERT_TRUE(mapped(window));

    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", GetParam()}));
    const auto typed = Clock::now();
    while (mapped(window) && Clock::now() < typed + 10s) std::this_thread::sleep_for(10ms);
    const auto gone = Clock::now();
    const bool still_running = fx::process_alive(app.pid());
    EXPECT_LT(gone - typed, 1s) << "the window stayed on screen for "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(gone - typed).count()
                                << " ms";
    EXPECT_TRUE(still_running) << "the window left the screen only once the program had ended";
    EXPECT_TRUE(ended_within(app, std::chrono::milliseconds(watchdog::kEndLimitMs) + 3s))
        << "the program still runs long after its window was closed";
    freezer.thaw();
    EXPECT_TRUE(fx::wait_gone(grandchild));
    EXPECT_TRUE(fx::wait_port_free(5679));
    fx::free_server_ports();
}

INSTANTIATE_TEST_SUITE_P(Keys, ClosingWindow, ::testing::Values("ctrl+w", "ctrl+q"),
                         [](const auto& key) { return std::string(key.param[5] == 'w' ? "Close" : "Quit"); });

TEST(ClosingWindowEnds, AProcessWhoseMainThreadEnded) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work");
    const auto beat = home.path() / "heartbeat";
    fixture.configure_backend({{"commands", {{"lone", {MAIN_THREAD_EXITS, beat.string()}}}}});
    Child app = start_app(fixture);
    const int lone = fx::wait_for_json(fixture.backend_record(), 30s)["lone"];
    ASSERT_TRUE(fx::wait_state(lone, 'Z')) << "its main thread did not end";
    ASSERT_TRUE(fx::beating(beat)) << "its other thread does not run";
    ASSERT_FALSE(focused_window(app.pid()).empty()) << "no window on screen";

    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+w"}));
    ASSERT_TRUE(ended_within(app, 10s)) << "the program still runs 10 s after its window was closed";
    const auto end = Clock::now();
    EXPECT_TRUE(fx::all_gone_by({lone}, end + 1s)) << "still running a second after the window closed";
    while (!fx::tasks_gone(lone) && Clock::now() < end + 1s) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fx::tasks_gone(lone)) << "not reaped";
    EXPECT_FALSE(fx::beating(beat, 200ms));
    if (fx::beating(beat, 200ms)) ::kill(lone, SIGKILL);  // still ours and running: nothing is left behind
    EXPECT_TRUE(fx::wait_port_free(5679));
    fx::free_server_ports();
}

}  // namespace
}  // namespace lumevra::testing
