// A child gets exactly its three standard streams, whatever this process
// holds: a descriptor it inherited without close-on-exec, a socket opened
// without it, and the socket of an HTTP request in flight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../fixtures/home_fixture.hpp"
#include "sys/http.hpp"
#include "sys/process.hpp"
#include "sys/watchdog.hpp"
#include "test_support.hpp"

namespace {

using lumevra::SpawnOptions;
using lumevra::Stdio;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;
using namespace std::chrono_literals;
namespace fx = lumevra::fixtures;

// A loopback listener that accepts and never answers.
struct SilentServer {
    int listen_fd = -1;
    int accepted = -1;
    unsigned short port = 0;
    SilentServer() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd, 4) != 0)
            throw std::runtime_error("listen failed");
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    bool accept_one(std::chrono::milliseconds limit) {
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        accepted = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted >= 0;
    }
    ~SilentServer() {
        if (accepted >= 0) ::close(accepted);
        ::close(listen_fd);
    }
};

std::set<int> numbers(const std::vector<std::pair<int, std::string>>& fds) {
    std::set<int> out;
    for (const auto& [fd, target] : fds) out.insert(fd);
    return out;
}

char state_of(pid_t pid) {
    std::string stat;
    try {
        stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return '?';
    }
    auto close = stat.rfind(") ");
    return close == std::string::npos ? '?' : stat[close + 2];
}

// The descriptors a child holds once it has started: the child is a shell
// that stops itself (a builtin, which opens nothing), and its table is read
// while it is stopped.
std::set<int> child_table(SpawnOptions o) {
    o.program = "/bin/sh";
    o.args = {"-c", "kill -STOP $$"};
    auto child = lumevra::spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    for (int i = 0; i < 1000 && state_of(child->pid()) != 'T'; ++i) std::this_thread::sleep_for(5ms);
    std::set<int> out = state_of(child->pid()) == 'T' ? numbers(fx::descriptors_of(child->pid())) : std::set<int>{-1};
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return out;
}

TEST(ChildDescriptors, OnlyTheThreeStandardStreamsReachAChild) {
    TempDir dir;
    spit(dir / "marker", "inherited");
    // What a launcher started by another program may hold: descriptors
    // without close-on-exec.
    const int inherited = ::open((dir / "marker").c_str(), O_RDONLY);
    ASSERT_GE(inherited, 3);
    SilentServer raw_server;
    const int raw_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(raw_server.port);
    ASSERT_EQ(::connect(raw_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // An HTTP request in flight on another thread.
    lumevra::http_global_init();
    SilentServer http_server;
    std::thread request([port = http_server.port] {
        lumevra::HttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(port) + "/slow";
        r.timeout_ms = 20000;
        (void)lumevra::http_request(r);
    });
    ASSERT_TRUE(http_server.accept_one(10s));

    // This process does hold them, so the check below is not empty.
    auto own = fx::descriptors_of(::getpid());
    auto own_links = [&](auto pred) { return std::any_of(own.begin(), own.end(), pred); };
    ASSERT_TRUE(own_links([&](const auto& d) { return d.second == (dir / "marker").string(); }));
    ASSERT_GE(std::count_if(own.begin(), own.end(), [](const auto& d) { return d.second.starts_with("socket:"); }),
              3);

    struct Case {
        Stdio in, out, err;
        bool guarded;
        int death_signal;  // started the way that asks the kernel for it
    };
    const Case cases[] = {
        {Stdio::Null, Stdio::Null, Stdio::Null, false, 0},
        {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe, false, 0},
        {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit, false, 0},
        {Stdio::Null, Stdio::Pipe, Stdio::Pipe, true, 0},
        {Stdio::Null, Stdio::Pipe, Stdio::Null, false, SIGKILL},
        {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe, false, SIGKILL},
        {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit, false, SIGKILL},
    };
    int i = 0;
    for (const auto& c : cases) {
        SpawnOptions o;
        o.stdin_mode = c.in;
        o.stdout_mode = c.out;
        o.stderr_mode = c.err;
        o.end_with_parent = c.guarded;
        o.parent_death_signal = c.death_signal;
        // An inherited stream is passed on only when this process has it open.
        std::set<int> expected;
        for (int fd : {0, 1, 2})
            if (c.in != Stdio::Inherit || ::fcntl(fd, F_GETFD) != -1) expected.insert(fd);
        EXPECT_EQ(child_table(o), expected) << "case " << i++;
    }

    ::shutdown(http_server.accepted, SHUT_RDWR);
    request.join();
    ::close(raw_socket);
    ::close(inherited);
}

TEST(ChildDescriptors, TheWatchdogHoldsOnlyItsPipesAndTheNullDevice) {
    TempDir dir;
    spit(dir / "marker", "inherited");
    const int inherited = ::open((dir / "marker").c_str(), O_RDONLY);
    ASSERT_GE(inherited, 3);
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.cwd = dir.path();
    o.stdout_mode = Stdio::Pipe;
    o.end_with_parent = true;
    auto child = lumevra::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    // The watchdog leads the group the child was born into.
    const pid_t watchdog = ::getpgid(child->pid());
    ASSERT_GT(watchdog, 0);
    ASSERT_NE(watchdog, child->pid());
    // Once it has started the child, its streams are the null device: the
    // child's output pipe ends with the child, not with the watchdog.
    const std::set<int> settled = {0, 1, 2, lumevra::watchdog::kGuardFd, lumevra::watchdog::kReportFd};
    std::vector<std::pair<int, std::string>> fds;
    for (int i = 0; i < 200; ++i) {
        fds = fx::descriptors_of(watchdog);
        if (numbers(fds) == settled && fds[1].second == "/dev/null") break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(numbers(fds), settled);
    for (int fd : {0, 1, 2}) EXPECT_EQ(fds[static_cast<size_t>(fd)].second, "/dev/null") << fd;
    EXPECT_TRUE(fds[3].second.starts_with("pipe:")) << fds[3].second;
    EXPECT_TRUE(fds[4].second.starts_with("pipe:")) << fds[4].second;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/cwd"), dir.path());
    // No environment and no working folder of ours.
    EXPECT_EQ(slurp("/proc/" + std::to_string(watchdog) + "/environ"), "");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(watchdog) + "/cwd"), "/");
    ASSERT_TRUE(child->kill(SIGKILL));
    ASSERT_TRUE(child->wait());
    ::close(inherited);
}

}  // namespace
