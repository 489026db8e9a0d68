// The launcher page in the real window on generated homes: it reaches the
// backend's page by itself, shows the start-up error with the backend's own
// lines, and keeps the cloud flag across launches.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../fixtures/home_fixture.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;

// webkit_web_view_get_uri gives null before any load, so null becomes "" and the pump_until
// predicates can compare it safely.
std::string current_uri(GtkShell& shell) {
    const char* uri = webkit_web_view_get_uri(shell.web_view());
    return uri ? uri : "";
}

TEST(LauncherFlow, ReachesTheBackendPageWhoseCallsAreRefused) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work");
    // The backend's page tries a program command and reports what it got.
    fixture.configure_backend(
        {{"page",
          "<!doctype html><title>backend</title><script>"
          "window.__LUMEVRA__.core.invoke('check_ready').then("
          "v => fetch('/report?ok=' + encodeURIComponent(JSON.stringify(v))),"
          "e => fetch('/report?err=' + encodeURIComponent(e)));</script>"}});
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);
    run_in_window([&](GtkShell& shell) {
        ASSERT_TRUE(pump_until([&] { return current_uri(shell) == "http://127.0.0.1:5679/"; }, 20000))
            << current_uri(shell);
        // Reaching the backend's URI does not mean its script has run; only the /report request in
        // the log shows that.
        ASSERT_TRUE(pump_until([&] { return read_all(fixture.requests_log()).find("/report?") != std::string::npos; },
                               10000));
    });
    std::string requests = read_all(fixture.requests_log());
    EXPECT_NE(requests.find("GET /api/v1/health"), std::string::npos);
    // The trailing newline makes this match the bare root request line and not one of the /report
    // lines.
    EXPECT_NE(requests.find("GET /\n"), std::string::npos);
    // encodeURIComponent turns each space of the error text into %20.
    EXPECT_NE(requests.find("GET /report?err=Command%20check_ready%20not%20allowed%20by%20ACL\n"), std::string::npos)
        << requests;
    EXPECT_EQ(requests.find("/report?ok="), std::string::npos);
    fx::free_server_ports();
}

// The backend prints its lines but never listens, so the launcher runs into its start-up time
// limit and shows the error panel with what the backend printed.
TEST(LauncherFlow, BackendThatNeverAnswersEndsInTheStartupErrorWithItsLines) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work");
    fixture.configure_backend({{"listen", false},
                               {"stdout", {"migrating database\n"}},
                               {"stderr", {"Error: SQLITE_BUSY: database is locked\n", "at migrate (db.ts:12)\n"}}});
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);
    std::string message;
    run_in_window([&](GtkShell& shell) {
        // The start-up limit is a minute of real time.
        ASSERT_TRUE(pump_until(
            [&] {
                // The panel counts as shown once its hidden class is gone; eval_page answers JSON,
                // so this compares against the text false.
                return eval_page(shell.web_view(),
                                 "return document.getElementById('error-panel').classList.contains('hidden');") ==
                       "false";
            },
            75000));
        message = eval_page(shell.web_view(), "return document.getElementById('error-message').textContent;");
    }, 100);
    // eval_page answers a JSON string, so the newlines show up as backslash-n. The stderr lines
    // come first, then the stdout line, each indented by two spaces.
    EXPECT_NE(message.find("启动超时（>60s）。\\n\\n📋 后端真实错误（自动捕获）：\\n\\n"
                           "  Error: SQLITE_BUSY: database is locked\\n  at migrate (db.ts:12)\\n"
                           "  migrating database\\n\\n常见原因："),
              std::string::npos)
        << message;
    fx::free_server_ports();
}

// Both windows use the same TempHome, so the second window sees the localStorage that the first
// one wrote.
TEST(LauncherFlow, CloudFlagSurvivesARelaunch) {
    TempHome home;
    run_in_window([&](GtkShell& shell) {
        // JSON encoding of the page's answer turns the string 1 into "1" with quotes.
        EXPECT_EQ(eval_page(shell.web_view(),
                            "localStorage.setItem('velkaris_use_cloud', '1'); return localStorage.getItem('velkaris_use_cloud');"),
                  "\"1\"");
    });
    run_in_window([&](GtkShell& shell) {
        EXPECT_EQ(eval_page(shell.web_view(), "return localStorage.getItem('velkaris_use_cloud');"), "\"1\"");
        // The splash replaced the launcher screen.
        std::string text = eval_page(shell.web_view(), "return document.getElementById('launcher').innerText;");
        EXPECT_NE(text.find("切换至云账号模式"), std::string::npos) << text;
    });
}

}  // namespace
}  // namespace lumevra::testing
