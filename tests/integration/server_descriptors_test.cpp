// A descriptor the launcher inherited without close-on-exec reaches none of
// the processes it starts: the backend holds exactly its three standard
// streams, and neither the companion nor any watchdog holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;

std::set<int> numbers(const std::vector<std::pair<int, std::string>>& fds) {
    std::set<int> out;
    for (const auto& [fd, target] : fds) out.insert(fd);
    return out;
}

bool names(const std::vector<std::pair<int, std::string>>& fds, const std::string& target) {
    for (const auto& [fd, t] : fds)
        if (t == target) return true;
    return false;
}

std::string cmdline(int pid) {
    try {
        return read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (const std::exception&) {
        return "";
    }
}

TEST(ServerDescriptors, AnInheritedDescriptorReachesNoServerAndNoWatchdog) {
    PortsCleanup cleanup;
    TempHome home;
    // The backend is a shell that becomes `sleep`: nothing of its own opens
    // a descriptor, so its table is exactly what it was given.
    HomeFixture fx(home.path() / "work", {.cloud = true, .sleeper = true});
    fx.configure_cloud({{"listen", false}});
    const auto marker = home.path() / "inherited-marker";
    write_bytes(marker, "held by whoever started the launcher");
    const int inherited = ::open(marker.c_str(), O_RDONLY);  // no close-on-exec: the host inherits it
    ASSERT_GE(inherited, 3);

    HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    Headless host(o);
    auto cloud = fixtures::wait_for_json(fx.cloud_record(), 30s);
    ASSERT_TRUE(names(fixtures::descriptors_of(host.pid()), marker.string())) << "the host did not inherit it";

    // The backend: the host's child running sleep; the watchdogs: the
    // leaders of the servers' groups.
    int backend = -1;
    for (int i = 0; i < 500 && backend < 0; ++i) {
        for (int pid : fixtures::children_of(host.pid()))
            if (cmdline(pid).starts_with("sleep")) backend = pid;
        if (backend < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(backend, 0);
    const int cloud_server = cloud["pid"];
    const std::vector<int> watchdogs = {fixtures::pgid_of(backend), fixtures::pgid_of(cloud_server)};

    for (int pid : {backend, watchdogs[0], watchdogs[1]}) {
        // Settled once its program has loaded; a leaked descriptor never goes.
        std::vector<std::pair<int, std::string>> fds;
        for (int i = 0; i < 500; ++i) {
            fds = fixtures::descriptors_of(pid);
            if (numbers(fds) == std::set<int>{0, 1, 2}) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(numbers(fds), (std::set<int>{0, 1, 2})) << cmdline(pid);
    }
    const auto tree = fixtures::descendants_of(host.pid());
    ASSERT_TRUE(std::find(tree.begin(), tree.end(), cloud_server) != tree.end());
    for (int pid : tree)
        EXPECT_FALSE(names(fixtures::descriptors_of(pid), marker.string())) << pid << " " << cmdline(pid);

    expect_clean_exit(host);
    ::close(inherited);
}

}  // namespace
}  // namespace lumevra::integration
