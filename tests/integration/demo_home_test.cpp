// The bundled demo home starts through its real script runner and answers.
#include <gtest/gtest.h>

#include <thread>

#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

TEST(DemoHome, StartsWithItsRunnerAndCompanionAndEndsClean) {
    PortsCleanup cleanup;
    TempHome home;
    HeadlessOptions o{home.path(), {}, {}, false, {}};
    // Points the program at the demo home in the source tree instead of a home inside the
    // temporary folder.
    o.env["ZELVOR_VIDAD_HOME"] = std::string(LUMEVRA_SOURCE_DIR) + "/examples/demo-home";
    Headless host(o);
    bool up = false;
    json last;
    // Polls up to 150 times, 100 ms apart, which gives the backend about 15 seconds to come up.
    for (int i = 0; i < 150 && !up; ++i) {
        Answer a = host.call("check_ready");
        ASSERT_TRUE(a.ok()) << a.err();
        last = a.value();
        up = last["backend"] == true;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << last.dump() << host.stderr_text();
    EXPECT_EQ(last["mode"], "BundledNode");
    EXPECT_EQ(last["has_configs"], false);
    // Port 4000 is the companion's; it must be listening too.
    EXPECT_TRUE(fixtures::wait_port_listening(4000));
    Answer logs = host.call("get_backend_logs");
    bool listening = false;
    for (const auto& line : logs.value())
        if (line == "[backend] demo backend listening on http://127.0.0.1:5679/") listening = true;
    EXPECT_TRUE(listening) << logs.line.dump();
    expect_clean_exit(host);
    // After a clean exit, both ports are released.
    EXPECT_TRUE(fixtures::wait_port_free(5679));
    EXPECT_TRUE(fixtures::wait_port_free(4000));
}

}  // namespace
}  // namespace lumevra::integration
