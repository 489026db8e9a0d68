// The real window on a generated home: the page reaches the running backend,
// and closing the window leaves no process of either server tree.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "../fixtures/home_fixture.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;

// The grandchild pids and the two ports are checked only after run_in_window returns, so they show
// what the window's close path left behind.
TEST(SupervisorWindow, PageSeesTheBackendAndClosingEndsBothTrees) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work", {.cloud = true});
    // With grandchild set, each record also carries a "grandchild" pid, which the loop after the
    // run checks together with the server pid.
    fixture.configure_backend({{"grandchild", true}});
    fixture.configure_cloud({{"grandchild", true}});
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);
    fx::fjson backend, cloud;
    run_in_window([&](GtkShell& shell) {
        backend = fx::wait_for_json(fixture.backend_record());
        cloud = fx::wait_for_json(fixture.cloud_record(), std::chrono::seconds(30));
        // pump_until is used instead of sleeping because the page and the bridge are served by
        // this thread's main loop.
        ASSERT_TRUE(pump_until([] { return !fx::port_free(5679); }, 15000));
        std::string answer = invoke_from_page(shell.web_view(), "check_ready");
        ASSERT_TRUE(answer.starts_with("ok:")) << answer;
        auto status = fx::fjson::parse(answer.substr(3));
        EXPECT_EQ(status["backend"], true);
        EXPECT_EQ(status["mode"], "BundledNode");
        // The window is closed from inside the body, before run_in_window requests its own exit,
        // so ending the servers goes through the window's close path.
        gtk_window_close(GTK_WINDOW(shell.window()));
    });
    for (const auto* rec : {&backend, &cloud}) {
        ASSERT_TRUE(rec->contains("pid"));
        EXPECT_TRUE(fx::wait_gone((*rec)["pid"]));
        EXPECT_TRUE(fx::wait_gone((*rec)["grandchild"]));
    }
    EXPECT_TRUE(fx::wait_port_free(5679));
    EXPECT_TRUE(fx::wait_port_free(4000));
    // The ports are cleared again so the next test starts free even if an expectation above
    // failed.
    fx::free_server_ports();
}

}  // namespace
}  // namespace lumevra::testing
