// One launcher per user: with a session bus, a second launch only presents
// the running window; it never starts a second supervisor that would clear
// the first one's ports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "../fixtures/home_fixture.hpp"
#include "sys/process.hpp"
#include "window_harness.hpp"

using namespace lumevra;
using lumevra::testing::SessionBus;
namespace fx = lumevra::fixtures;

TEST(SingleInstance, SecondLaunchPresentsTheFirstAndStartsNoServers) {
    fx::free_server_ports();
    lumevra::testing::TempHome home;
    fx::HomeFixture fixture(home.path() / "work");
    SessionBus bus;
    ASSERT_FALSE(bus.address.empty());
    SpawnOptions o;
    o.program = LUMEVRA_APP;
    o.env["ZELVOR_VIDAD_HOME"] = fixture.home().string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    auto first = spawn(o);
    ASSERT_TRUE(first.ok());
    auto rec = fx::wait_for_json(fixture.backend_record());
    ASSERT_TRUE(fx::wait_port_listening(5679));

    std::filesystem::remove(fixture.backend_record());
    auto second = spawn(o);
    ASSERT_TRUE(second.ok());
    auto ended = second->wait_for(std::chrono::seconds(15));
    ASSERT_TRUE(ended.ok());
    ASSERT_TRUE(ended->has_value()) << "the second launch kept running";
    EXPECT_TRUE((*ended)->success());

    // The first instance's backend was neither replaced nor disturbed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(std::filesystem::exists(fixture.backend_record()));
    EXPECT_TRUE(fx::process_alive(rec["pid"]));
    EXPECT_FALSE(fx::port_free(5679));

    ASSERT_TRUE(first->kill(SIGTERM).ok());
    auto status = first->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status.ok() && status->has_value());
    EXPECT_TRUE(fx::wait_gone(rec["pid"]));
    EXPECT_TRUE(fx::wait_port_free(5679));
}
