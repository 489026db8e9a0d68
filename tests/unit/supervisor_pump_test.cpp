// Child output turned into captured lines, and the end of the children:
// real pipes, real processes.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/log_pump.hpp"
#include "backend/server_state.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace {

namespace stdfs = std::filesystem;
using lumevra::testing_support::LogCapture;
using namespace std::chrono_literals;
using lumevra::Child;
using lumevra::SpawnOptions;
using lumevra::Stdio;
using lumevra::backend::LogRing;
using lumevra::testing_support::slurp;
using lumevra::testing_support::TempDir;
using Lines = std::vector<std::string>;

// Target under which the pump's and kill_all's records are filed; captured log lines are filtered
// by it.
constexpr const char* kBackendTarget = "zelvor_vidad_mac_lib::backend";

// Feeds the bytes through a real pipe to one reader and answers what it captured.
Lines pump_bytes(const std::vector<std::string>& chunks, const std::string& prefix = "[backend]") {
    // O_CLOEXEC keeps both ends from passing into any process spawned while the pipe is open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    auto ring = std::make_shared<LogRing>();
    // The reader thread takes the read end and the ring, and runs until it sees the end of the
    // stream.
    std::thread reader(lumevra::backend::log_pump, fds[0], prefix, ring);
    for (const auto& c : chunks) {
        auto st = lumevra::write_all(fds[1], c);
        if (!st) throw std::runtime_error(st.error().message());
    }
    ::close(fds[1]);
    reader.join();
    // The reader closes its end once the stream is over.
    errno = 0;
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // Asking for the full capacity returns every line the ring holds, oldest first.
    return ring->last(lumevra::backend::LOG_RING_CAPACITY);
}

TEST(SupervisorLogPump, LineTable) {
    // 20000 bytes are more than one 8192-byte read, so the line arrives over several reads.
    const std::string long_line(20000, 'x');
    // A character that straddles the end of the first 8192-byte read.
    const std::string straddling = std::string(8191, 'a') + "\xe4\xb8\xad" + "b";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Lines expected;
    };
    // By this table one CR is removed only when it directly precedes LF, and trailing text without
    // LF still makes a line. A line that is not valid UTF-8 is dropped on its own, and text split
    // across writes or reads is joined before it is checked.
    const Case cases[] = {
        {"crlf_stripped", {"ready\r\n"}, {"[backend] ready"}},
        {"lf_only", {"a\nb\n"}, {"[backend] a", "[backend] b"}},
        {"final_cr_without_lf_kept", {"abc\r"}, {"[backend] abc\r"}},
        {"final_text_without_lf", {"one\ntail"}, {"[backend] one", "[backend] tail"}},
        {"only_one_cr_removed", {"a\r\r\n"}, {"[backend] a\r"}},
        {"inner_cr_kept", {"x\ry\n"}, {"[backend] x\ry"}},
        {"empty_line", {"\n"}, {"[backend] "}},
        {"empty_crlf_line", {"\r\n"}, {"[backend] "}},
        {"nothing", {}, {}},
        {"invalid_byte_drops_that_line_only", {"bad\xff line\nnext\n"}, {"[backend] next"}},
        {"invalid_final_line_dropped", {"ok\nbad\xfe"}, {"[backend] ok"}},
        {"truncated_character_dropped", {"cut \xe4\xb8\n", "fine\n"}, {"[backend] fine"}},
        {"utf8_kept", {"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\n"}, {"[backend] \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"}},
        {"nul_byte_kept", {std::string("a\0b\n", 4)}, {std::string("[backend] a\0b", 13)}},
        {"line_split_over_writes", {"hel", "lo wor", "ld\nnext", "\n"}, {"[backend] hello world", "[backend] next"}},
        {"character_split_over_writes", {"\xe4", "\xb8", "\xad\n"}, {"[backend] \xe4\xb8\xad"}},
        {"longer_than_the_buffer_kept_whole", {long_line + "\n"}, {"[backend] " + long_line}},
        {"long_line_then_short", {long_line + "\nshort\n"}, {"[backend] " + long_line, "[backend] short"}},
        {"straddling_character", {straddling + "\n"}, {"[backend] " + straddling}},
    };
    for (const auto& c : cases) EXPECT_EQ(pump_bytes(c.chunks), c.expected) << c.name;
}

TEST(SupervisorLogPump, PrefixIsUsedAsGiven) {
    // The prefix and the text are joined by one space, so an empty line still becomes "prefix ".
    EXPECT_EQ(pump_bytes({"boom\n"}, "[cloud!]"), Lines{"[cloud!] boom"});
    EXPECT_EQ(pump_bytes({"\n"}, "[cloud]"), Lines{"[cloud] "});
}

TEST(SupervisorLogPump, ManyLinesKeepTheirOrderAndTheRingBound) {
    std::string bytes;
    // 2500 lines against a 2000-line ring: n1..n500 are dropped, leaving n501..n2500 in order.
    for (int i = 1; i <= 2500; ++i) bytes += "n" + std::to_string(i) + "\n";
    Lines got = pump_bytes({bytes});
    ASSERT_EQ(got.size(), 2000u);
    EXPECT_EQ(got.front(), "[backend] n501");
    EXPECT_EQ(got.back(), "[backend] n2500");
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "[backend] n" + std::to_string(501 + i));
}

TEST(SupervisorLogPump, CapturedLinesAreLoggedOnlyAtDebugLevel) {
    {
        LogCapture log(lumevra::LogLevel::Debug);
        pump_bytes({"ready\r\n", "bad\xff\n"});
        // At Debug each kept line is also logged under the backend target with its prefix; the
        // undecodable second line logs nothing there.
        EXPECT_EQ(log.lines(kBackendTarget, true),
                  Lines{"[zelvor_vidad_mac_lib::backend][DEBUG] [backend] ready"});
    }
    {
        LogCapture log(lumevra::LogLevel::Info);
        // At Info the same line leaves no record under that target.
        pump_bytes({"ready\r\n"});
        EXPECT_TRUE(log.lines(kBackendTarget, true).empty());
    }
}

// Both streams default to pipes, and `group` asks for the child to lead a new process group. A
// failed spawn throws, ending the test with its message.
Child spawn_sh(const std::string& script, Stdio out = Stdio::Pipe, Stdio err = Stdio::Pipe, bool group = false) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.stdout_mode = out;
    o.stderr_mode = err;
    o.new_process_group = group;
    auto child = lumevra::spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(child).value();
}

// Polls every 5 ms because the readers fill the ring on their own threads. Returns false after
// `limit`, so a stuck reader fails the assertion instead of hanging the run.
bool wait_for_size(const LogRing& ring, size_t n, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ring.size() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The inode tells whether a descriptor number still names the same pipe; a negative or closed
// descriptor gives nullopt.
std::optional<ino_t> inode_of(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return st.st_ino;
}

// The readers' hold on a ring that the test keeps. Each reader lets go of its
// handle only as it ends, after it has closed its stream, so once the last
// handle is gone both closes have happened and nothing else is left to touch
// the descriptors: a look at a descriptor number then cannot race with the
// close, and a number reused since names another file, never the old pipe.
class ReaderWatch {
public:
    ReaderWatch() : ring_(std::make_shared<LogRing>()), state_(std::make_shared<State>()) {}

    // The handle to give the readers; only one is made.
    std::shared_ptr<LogRing> handle() {
        // This shared_ptr has its own use count. Its deleter never frees the ring, which ring_
        // keeps alive, but runs when the last copy held by the readers goes. It marks the release
        // under the mutex, so a waiter cannot miss it.
        return std::shared_ptr<LogRing>(ring_.get(), [ring = ring_, state = state_](LogRing*) {
            std::lock_guard lock(state->mu);
            state->released = true;
            state->cv.notify_all();
        });
    }

    // True once every reader has let go of the ring.
    bool wait_released(std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(state_->mu);
        // The predicate form covers a release that happened before the wait and any spurious
        // wake-up. It returns false only if `limit` passes with no release.
        return state_->cv.wait_for(lock, limit, [&] { return state_->released; });
    }

    const LogRing& ring() const { return *ring_; }

private:
    // Shared by the test and by the deleter's capture, so it stays valid until both are gone.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
    };
    std::shared_ptr<LogRing> ring_;
    std::shared_ptr<State> state_;
};

// After the readers have ended: `fd` no longer names the pipe it named before.
bool closed_by_reader(int fd, ino_t pipe_inode) {
    // A closed descriptor gives no inode and a reused number gives a different one; either way the
    // reader has closed the pipe.
    auto now_inode = inode_of(fd);
    return !now_inode || *now_inode != pipe_inode;
}

// The two streams have separate readers, so the order between their lines is not fixed; sorting
// compares only which lines arrived.
Lines sorted(Lines v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(SupervisorLogPump, EachStreamOfAChildGetsItsPrefix) {
    struct Case {
        const char* tag;
        Lines expected;
    };
    const Case cases[] = {
        {"cloud", {"[cloud!] boom", "[cloud] ready"}},
        {"backend", {"[backend!] boom", "[backend] ready"}},
    };
    for (const auto& c : cases) {
        Child child = spawn_sh("printf 'ready\\r\\n'; printf 'boom\\n' >&2");
        auto ring = std::make_shared<LogRing>();
        lumevra::backend::spawn_log_pumps(child, ring, c.tag);
        // The readers own the streams now.
        EXPECT_EQ(child.stdout_fd(), -1);
        EXPECT_EQ(child.stderr_fd(), -1);
        // The child's exit does not mean the readers are done, so the test still waits for two
        // lines.
        ASSERT_TRUE(child.wait());
        ASSERT_TRUE(wait_for_size(*ring, 2)) << c.tag;
        EXPECT_EQ(sorted(ring->last(10)), c.expected) << c.tag;
    }
}

TEST(SupervisorLogPump, StreamsKeepTheirOwnOrderAndDropUndecodableLines) {
    // Each stream gets 300 numbered lines, then one undecodable line and one good one, so each
    // stream delivers 301 lines and 602 in all reach the ring.
    Child child = spawn_sh(
        "i=1; while [ $i -le 300 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done; "
        "printf 'bad\\377\\nnext\\n'; printf 'worse\\376\\nlast\\n' >&2");
    auto ring = std::make_shared<LogRing>();
    lumevra::backend::spawn_log_pumps(child, ring, "backend");
    ASSERT_TRUE(child.wait());
    ASSERT_TRUE(wait_for_size(*ring, 602)) << ring->size();
    Lines out, err;
    for (const auto& line : ring->last(1000)) {
        // rfind at position 0 is a prefix test; the "!" in the prefix separates stderr lines from
        // stdout lines.
        if (line.rfind("[backend] ", 0) == 0) out.push_back(line);
        else if (line.rfind("[backend!] ", 0) == 0) err.push_back(line);
        else ADD_FAILURE() << "unexpected line: " << line;
    }
    ASSERT_EQ(out.size(), 301u);
    ASSERT_EQ(err.size(), 301u);
    // Within one stream lines keep their order; how the two streams interleave is not checked.
    for (int i = 1; i <= 300; ++i) {
        EXPECT_EQ(out[i - 1], "[backend] o" + std::to_string(i));
        EXPECT_EQ(err[i - 1], "[backend!] e" + std::to_string(i));
    }
    EXPECT_EQ(out.back(), "[backend] next");
    EXPECT_EQ(err.back(), "[backend!] last");
}

TEST(SupervisorLogPump, SilentChildAddsNothing) {
    Child child = spawn_sh("exit 0");
    // Descriptors and their inodes are read before spawn_log_pumps takes them from the child.
    const int out_fd = child.stdout_fd();
    const int err_fd = child.stderr_fd();
    auto out_inode = inode_of(out_fd);
    auto err_inode = inode_of(err_fd);
    ASSERT_TRUE(out_inode && err_inode);
    ReaderWatch watch;
    lumevra::backend::spawn_log_pumps(child, watch.handle(), "backend");
    ASSERT_TRUE(child.wait());
    // Both readers see the end of their stream, close it and let go of the ring.
    ASSERT_TRUE(watch.wait_released());
    EXPECT_TRUE(closed_by_reader(out_fd, *out_inode));
    EXPECT_TRUE(closed_by_reader(err_fd, *err_inode));
    EXPECT_EQ(watch.ring().size(), 0u);
}

TEST(SupervisorLogPump, StreamThatIsNotAPipeGetsNoReader) {
    // stderr goes to Stdio::Null, so the child has no descriptor for it and only stdout gets a
    // reader; "unseen" never reaches the ring.
    Child child = spawn_sh("echo seen; echo unseen >&2", Stdio::Pipe, Stdio::Null);
    EXPECT_EQ(child.stderr_fd(), -1);
    const int out_fd = child.stdout_fd();
    auto out_inode = inode_of(out_fd);
    ASSERT_TRUE(out_inode);
    ReaderWatch watch;
    lumevra::backend::spawn_log_pumps(child, watch.handle(), "cloud");
    ASSERT_TRUE(child.wait());
    ASSERT_TRUE(watch.wait_released());
    EXPECT_TRUE(closed_by_reader(out_fd, *out_inode));
    EXPECT_EQ(watch.ring().last(10), Lines{"[cloud] seen"});
}

// ---- kill_all -------------------------------------------------------------

bool proc_entry_gone(pid_t pid) { return !stdfs::exists("/proc/" + std::to_string(pid)); }

// The state letter follows the last ") ", since the command name in parentheses can itself hold ")
// ". A missing or short file gives 0, which callers read as gone.
char proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = s.rfind(") ");
    if (close == std::string::npos || close + 2 >= s.size()) return 0;
    return s[close + 2];
}

// Gone, or a zombie left to whoever adopted it.
bool wait_ended(pid_t pid, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        char st = proc_state(pid);
        // 0 means no /proc entry, 'Z' a zombie and 'X' dead; any of these counts as ended.
        if (st == 0 || st == 'Z' || st == 'X') return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Only stdin, the program, its arguments and the group are set; stdout and stderr keep the
// SpawnOptions defaults.
Child spawn_program(const std::string& program, std::vector<std::string> args, bool group,
                    Stdio in = Stdio::Null) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.stdin_mode = in;
    o.new_process_group = group;
    auto child = lumevra::spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(child).value();
}

TEST(SupervisorKillAll, EndsEveryChildInStartOrderAndCollectsIt) {
    lumevra::backend::Servers servers;
    // Two children lead their own groups and one stays in the test's group, covering both kinds of
    // child. cat stays alive while its stdin pipe is open.
    servers.children.push_back(spawn_program("sleep", {"100"}, true));
    servers.children.push_back(spawn_program("cat", {}, true, Stdio::Pipe));  // waits on its stdin
    servers.children.push_back(spawn_program("sleep", {"100"}, false));
    std::vector<pid_t> pids;
    for (const auto& c : servers.children) pids.push_back(c.pid());
    for (pid_t p : pids) ASSERT_FALSE(proc_entry_gone(p));
    // The mode is moved away from its default so the test can see that kill_all leaves it alone.
    servers.mode = lumevra::backend::BackendMode::BundledNode;
    const size_t lines_before = servers.logs->size();

    LogCapture log(lumevra::LogLevel::Info);
    lumevra::backend::kill_all(servers);
    EXPECT_TRUE(servers.children.empty());
    // Collected, not left as zombies.
    for (pid_t p : pids) EXPECT_TRUE(proc_entry_gone(p)) << p << " state " << proc_state(p);
    Lines expected;
    // One record per child, in the order the children were started.
    for (pid_t p : pids) expected.push_back("[zelvor_vidad_mac_lib::backend][INFO] [backend] killed pid " + std::to_string(p));
    EXPECT_EQ(log.lines(kBackendTarget, false), expected);
    // The mode and the captured lines are not the children's.
    EXPECT_EQ(servers.mode, lumevra::backend::BackendMode::BundledNode);
    EXPECT_EQ(servers.logs->size(), lines_before);

    // Nothing left: a second run does nothing and says nothing.
    lumevra::backend::kill_all(servers);
    EXPECT_EQ(log.lines(kBackendTarget, false), expected);
}

TEST(SupervisorKillAll, EmptyListDoesNothingAndLogsNothing) {
    lumevra::backend::Servers servers;
    LogCapture log(lumevra::LogLevel::Debug);
    lumevra::backend::kill_all(servers);
    EXPECT_TRUE(servers.children.empty());
    EXPECT_TRUE(log.lines(kBackendTarget, false).empty());
}

TEST(SupervisorKillAll, GrandchildInTheChildsGroupEndsToo) {
    // The shell starts sleep in the background, prints its pid and waits. As group leader it
    // shares its group with that grandchild.
    Child child = spawn_sh("sleep 100 & echo $!; wait", Stdio::Pipe, Stdio::Null, true);

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Reads until a newline or the deadline. The 100 ms poll timeout keeps each pass short, and a
    // read of 0 or less means the stream ended or failed.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{child.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(line.find('\n'), std::string::npos) << "no pid from the child: " << line;
    const pid_t grandchild = static_cast<pid_t>(std::stol(line));
    const pid_t leader = child.pid();
    // This is the premise of the test: the grandchild must be in the leader's group, not only be
    // its descendant.
    ASSERT_EQ(::getpgid(grandchild), leader);

    lumevra::backend::Servers servers;
    servers.children.push_back(std::move(child));
    lumevra::backend::kill_all(servers);
    EXPECT_TRUE(servers.children.empty());
    EXPECT_TRUE(proc_entry_gone(leader));
    // The grandchild is not this process's child, so it may linger as a zombie of whatever adopted
    // it. If it is still alive, SIGKILL keeps the test from leaving a sleeping process behind.
    bool ended = wait_ended(grandchild);
    if (!ended) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(ended) << "grandchild " << grandchild << " outlived kill_all";
}

TEST(SupervisorKillAll, ChildThatAlreadyExitedIsCollected) {
    // Both kinds of child run. The loop waits until the child is a zombie, so kill_all meets a
    // child that has already ended and must still reap it and log it.
    for (bool group : {true, false}) {
        lumevra::backend::Servers servers;
        servers.children.push_back(spawn_program("/bin/sh", {"-c", "exit 3"}, group));
        const pid_t pid = servers.children.back().pid();
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (proc_state(pid) != 'Z' && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(proc_state(pid), 'Z') << "child " << pid << " did not end";

        LogCapture log(lumevra::LogLevel::Info);
        lumevra::backend::kill_all(servers);
        EXPECT_TRUE(servers.children.empty());
        EXPECT_TRUE(proc_entry_gone(pid)) << "zombie " << pid << " left behind (group " << group << ")";
        EXPECT_EQ(log.lines(kBackendTarget, false),
                  Lines{"[zelvor_vidad_mac_lib::backend][INFO] [backend] killed pid " + std::to_string(pid)})
            << "group " << group;
    }
}

// After a restart the replaced servers' last lines come before their
// successors' first: ending them returns once all they wrote is in the ring.
TEST(SupervisorKillAll, ReturnsOnceAllTheChildrenWroteIsInTheRing) {
    lumevra::backend::Servers servers;
    // seq writes 100000 lines, then exec turns the shell into sleep, so the process stays alive
    // while its output drains.
    Child child = spawn_sh("seq 1 100000; exec sleep 100", Stdio::Pipe, Stdio::Null, true);
    // Unlike the three-argument calls above, the readers here are tied to servers.readers.
    lumevra::backend::spawn_log_pumps(child, servers.logs, "backend", servers.readers);
    const pid_t pid = child.pid();
    servers.children.push_back(std::move(child));
    // Once the shell has become sleep, every line is in the pipe or read.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // /proc/<pid>/comm reads "sleep" only after the exec, so by then seq has finished writing.
    while (slurp("/proc/" + std::to_string(pid) + "/comm") != "sleep\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "seq did not finish";
        std::this_thread::sleep_for(5ms);
    }
    lumevra::backend::kill_all(servers);
    // The newest captured line must be the last seq number as soon as kill_all returns.
    EXPECT_EQ(servers.logs->last(1), (std::vector<std::string>{"[backend] 100000"}));
}

TEST(SupervisorKillAll, DestroyingServersEndsItsChildren) {
    pid_t pid = -1;
    {
        lumevra::backend::Servers servers;
        servers.children.push_back(spawn_program("sleep", {"100"}, true));
        pid = servers.children.back().pid();
        ASSERT_FALSE(proc_entry_gone(pid));
    }
    // The Servers destructor, run at the closing brace, leaves no /proc entry for the child.
    EXPECT_TRUE(proc_entry_gone(pid));
}

}  // namespace
