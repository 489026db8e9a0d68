// A process group's work read from /proc, on real processes: every process of
// the group counts (one whose parent has ended too, and the time of children
// already reaped), no other does; and a group that neither reads nor uses the
// processor has stalled, while one that does either has not.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "../fixtures/home_fixture.hpp"
#include "sys/fs.hpp"
#include "sys/group_work.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace {

using lumevra::GroupWork;
using lumevra::read_group_work;
using lumevra::SpawnOptions;
using lumevra::StallWatch;
using lumevra::Stdio;
using lumevra::testing_support::slurp;
using lumevra::testing_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fx = lumevra::fixtures;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

pid_t parent_of(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    return std::stoi(stat.substr(stat.rfind(')') + 4));
}

// A shell script leading a group of its own, its standard input a pipe.
lumevra::Child start_group(const std::string& script, const std::filesystem::path& dir) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.cwd = dir;
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Null;
    o.new_process_group = true;
    auto child = lumevra::spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(child).value();
}

struct Ended {
    lumevra::Child& child;
    ~Ended() {
        (void)child.kill(SIGKILL);
        (void)child.wait();
    }
};

TEST(GroupWork, CountsEveryProcessOfTheGroupAndNoOther) {
    TempDir dir;
    // A child, an orphan (its parent, a subshell, has ended), a burner that
    // runs as a child until told to stop, and then the leader reading its input.
    auto leader = start_group(
        "sleep 60 & echo $! > child.pid\n"
        "(sleep 60 & echo $! > orphan.pid)\n"
        "(while [ ! -e stop ]; do :; done)\n"
        "exec cat > /dev/null",
        dir.path());
    Ended ended{leader};
    // Another group, busy too: none of it counts.
    auto other = start_group("while :; do :; done", dir.path());
    Ended other_ended{other};

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "orphan.pid"); }));
    // The leader, the child, the orphan and the burner's subshell.
    ASSERT_TRUE(eventually([&] { return read_group_work(leader.pid()).processes == 4; }))
        << read_group_work(leader.pid()).processes;
    ASSERT_TRUE(eventually([&] { return read_group_work(leader.pid()).cpu >= 300ms; }))
        << read_group_work(leader.pid()).cpu.count() << " ms";
    lumevra::testing_support::spit(dir / "stop", "");
    // The burner is reaped by the leader, which now runs cat: its time stays.
    ASSERT_TRUE(eventually([&] { return read_group_work(leader.pid()).processes == 3; }));
    const GroupWork settled = read_group_work(leader.pid());
    EXPECT_GE(settled.cpu, 300ms);
    EXPECT_LT(settled.bytes_read, 1u << 20);

    const std::string mib(1 << 20, 'x');
    ASSERT_TRUE(lumevra::write_all(leader.stdin_fd(), mib));
    EXPECT_TRUE(eventually([&] { return read_group_work(leader.pid()).bytes_read >= settled.bytes_read + mib.size(); }))
        << read_group_work(leader.pid()).bytes_read;

    // The orphan counted: without it one fewer.
    const pid_t orphan = std::stoi(slurp(dir / "orphan.pid"));
    EXPECT_EQ(::getpgid(orphan), leader.pid());
    EXPECT_NE(parent_of(orphan), leader.pid());
    ASSERT_EQ(::kill(orphan, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return read_group_work(leader.pid()).processes == 2; }));
    ::kill(std::stoi(slurp(dir / "child.pid")), SIGKILL);

    const GroupWork busy = read_group_work(other.pid());
    EXPECT_EQ(busy.processes, 1u);
    // A group with no process left.
    (void)other.kill(SIGKILL);
    (void)other.wait();
    const GroupWork none = read_group_work(other.pid());
    EXPECT_EQ(none.processes, 0u);
    EXPECT_EQ(none.cpu, 0ms);
    EXPECT_EQ(none.bytes_read, 0u);
}

TEST(GroupWork, SamplesThirtyTimesPerLimitAtMostOnceASecond) {
    const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
        {30s, 1s}, {600s, 1s}, {3s, 100ms}, {1s, 33ms}, {100ms, 10ms}};
    for (const auto& [limit, every] : cases) EXPECT_EQ(StallWatch::interval(limit), every) << limit.count();
}

// A group waiting for input that never comes stalls after the limit; one that
// uses the processor, or reads a trickle, does not in three times as long.
TEST(GroupWork, OnlyAGroupThatNeitherReadsNorComputesStalls) {
    struct Case {
        const char* label;
        const char* script;
        bool trickle;  // a byte to its input every third sample
        bool stalls;
    };
    const Case cases[] = {
        {"waits for input", "exec cat > /dev/null", false, true},
        {"waits in a child", "sleep 60; exec cat", false, true},
        {"computes", "while :; do :; done", false, false},
        {"reads a trickle", "exec cat > /dev/null", true, false},
    };
    constexpr auto kLimit = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto group = start_group(c.script, dir.path());
        Ended ended{group};
        const auto started = Clock::now();
        StallWatch watch(group.pid(), kLimit);
        bool stalled = false;
        for (int sample = 1; !stalled && Clock::now() - started < 3 * kLimit; ++sample) {
            std::this_thread::sleep_for(StallWatch::interval(kLimit));
            if (c.trickle && sample % 3 == 0) {
                ASSERT_TRUE(lumevra::write_all(group.stdin_fd(), "x"));
            }
            stalled = watch.stalled();
        }
        const auto took = Clock::now() - started;
        EXPECT_EQ(stalled, c.stalls);
        if (c.stalls) {
            EXPECT_GE(took, kLimit);
            EXPECT_LT(took, kLimit + 1s);
        }
    }
}

}  // namespace
