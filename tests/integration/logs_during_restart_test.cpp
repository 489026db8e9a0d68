// The log commands answer while a restart holds the servers lock through
// port clearing, and the ring goes on across the restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <fmt/format.h>

#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/process.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;

// Waits until the host's standard error holds `text`.
bool wait_for_stderr(Headless& host, const std::string& text, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (host.stderr_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

size_t count_of(const json& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), json(line)));
}

TEST(LogsDuringRestart, AnsweredWhileTheRestartClearsItsPort) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    // The backend prints one line and listens nowhere, so port 5679 is free
    // for a listener that ignores SIGTERM: the restart's port clearing then
    // holds the servers lock for more than three seconds.
    fx.configure_backend({{"listen", false}, {"stdout", {"hello from the backend\n"}}, {"stderr", {"warned\n"}}});
    HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    Headless host(o);
    const std::string line = "[backend] hello from the backend";
    json logs;
    for (int i = 0; i < 300 && count_of(logs, line) == 0; ++i) {
        logs = host.call("get_backend_logs").value();
        if (count_of(logs, line) == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(count_of(logs, line), 1u) << logs.dump();

    SpawnOptions listener;
    listener.program = fixtures::node_path().string();
    listener.args = {"-e", "process.on('SIGTERM', () => {}); require('http').createServer().listen(5679, '127.0.0.1');"};
    auto held = spawn(listener);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(fixtures::wait_port_listening(5679));

    const int restart = host.send("restart_servers");
    ASSERT_TRUE(wait_for_stderr(host, fmt::format("[backend] port 5679 occupied by pid(s) [{}]", held->pid())))
        << host.stderr_text();

    // The restart now holds the lock for over three seconds; both commands
    // answer before it has even given up on SIGTERM.
    Answer during = host.call("get_backend_logs");
    Answer tail = host.call("get_backend_error_tail");
    const std::string err = host.stderr_text();
    EXPECT_EQ(err.find("still held after SIGTERM"), std::string::npos) << "the answers waited for the restart";
    for (const auto& seen : host.stdout_lines())
        EXPECT_NE(json::parse(seen).value("id", -1), restart) << "the restart answered first: " << seen;
    ASSERT_TRUE(during.ok());
    EXPECT_EQ(count_of(during.value(), line), 1u) << during.value().dump();
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(count_of(tail.value(), "[backend!] warned"), 1u) << tail.value().dump();

    Answer restarted = host.wait_answer(restart, 30s);
    ASSERT_TRUE(restarted.ok()) << restarted.err();
    auto status = held->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, SIGKILL);

    // The new backend's line joins the old one in the same ring.
    json after;
    for (int i = 0; i < 300 && count_of(after, line) < 2; ++i) {
        after = host.call("get_backend_logs").value();
        if (count_of(after, line) < 2) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(count_of(after, line), 2u) << after.dump();
    expect_clean_exit(host);
}

}  // namespace
}  // namespace lumevra::integration
