// A descriptor the launcher inherited without close-on-exec reaches none of
// the processes it starts: the backend holds exactly its three standard
// streams, each watchdog its two pipes and the null device, and the
// companion does not hold it either.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/watchdog.hpp"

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

    // The watchdogs: the host's children, each leading its server's group;
    // the backend: the child of the first, running sleep.
    const int cloud_server = cloud["pid"];
    int backend = -1;
    for (int i = 0; i < 500 && backend < 0; ++i) {
        for (int pid : fixtures::descendants_of(host.pid()))
            if (cmdline(pid).starts_with("sleep")) backend = pid;
        if (backend < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(backend, 0);
    const std::vector<int> watchdogs = {fixtures::pgid_of(backend), fixtures::pgid_of(cloud_server)};
    EXPECT_EQ(fixtures::parent_of(backend), watchdogs[0]);

    // Settled once its program has loaded and, for a watchdog, once it has
    // let go of its server's streams; a leaked descriptor never goes.
    auto settled_table = [](int pid, const std::set<int>& want) {
        std::vector<std::pair<int, std::string>> fds;
        for (int i = 0; i < 500; ++i) {
            fds = fixtures::descriptors_of(pid);
            if (numbers(fds) == want) break;
            std::this_thread::sleep_for(10ms);
        }
        return fds;
    };
    EXPECT_EQ(numbers(settled_table(backend, {0, 1, 2})), (std::set<int>{0, 1, 2})) << cmdline(backend);
    const std::set<int> watchdog_fds = {0, 1, 2, watchdog::kGuardFd, watchdog::kReportFd};
    for (int pid : watchdogs) {
        const auto fds = settled_table(pid, watchdog_fds);
        EXPECT_EQ(numbers(fds), watchdog_fds) << cmdline(pid);
        for (const auto& [fd, target] : fds) {
            if (fd <= 2) {
                EXPECT_EQ(target, "/dev/null") << pid << " holds " << fd;
            }
        }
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
