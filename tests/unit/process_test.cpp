// Child processes through the real system: argument vectors, environment,
// working folder, standard streams, process groups, waiting and reaping.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/process.hpp"
#include "test_support.hpp"

namespace {

using lumevra::Child;
using lumevra::ExitStatus;
using lumevra::SpawnOptions;
using lumevra::Stdio;
using lumevra::testing_support::list_dir;
using lumevra::testing_support::ScopedEnv;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;
using namespace std::chrono_literals;

// Returns only at end of file or on an error, retrying reads that a signal interrupts. On a pipe,
// end of file comes only once every holder of the write end has closed it.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Splits on newlines. A trailing newline adds no empty last line, but an empty line in the middle
// is kept: "a\n\nb\n" gives a, "" and b.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// A failure to start becomes an exception; a nonzero exit still comes back as a normal output with
// its status.
lumevra::Output run(SpawnOptions o) {
    auto out = lumevra::run_to_completion(std::move(o));
    if (!out) throw std::runtime_error(out.error().message());
    return std::move(out).value();
}

// A process has ended when its /proc entry is gone or it is a zombie.
bool has_ended(pid_t pid, std::chrono::milliseconds limit, bool zombie_counts) {
    // Polls every 10 ms until the deadline. Returns false only if the entry still exists at the
    // deadline and, where zombies count, is not one.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string content;
        try {
            content.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            return true;  // reaped between the open and the read: the entry is gone
        }
        // The command name in parentheses may itself contain ')', so the last one is used. The
        // state letter comes one space after it, as in "1234 (sh) Z ...".
        auto close_paren = content.rfind(')');
        if (zombie_counts && close_paren != std::string::npos && close_paren + 2 < content.size() &&
            content[close_paren + 2] == 'Z')
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(Spawn, EachArgumentArrivesAsOneArgvEntry) {
    TempDir dir;
    // Each argument holds text a shell would act on. Had any passed through a shell, touch would
    // have created a file in the working folder, which the last check looks for.
    const std::vector<std::string> args = {
        "two words", "\"double\" 'single'", "$(touch injected)", "`touch injected`", "", "*", "a;b|c&d",
        "back\\slash", "tab\there", "\xe4\xb8\xad"};
    SpawnOptions o;
    o.program = "printf";
    // printf reuses the format for each remaining argument, printing each in brackets on its own
    // line, so an empty argument shows as "[]".
    o.args = {"[%s]\\n"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = dir.path();
    auto out = run(o);
    ASSERT_TRUE(out.status.success()) << out.err;
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(out.out, expected);
    EXPECT_TRUE(list_dir(dir.path()).empty()) << "a shell ran the arguments";
}

TEST(Spawn, ArgvZeroIsTheProgramAsGiven) {
    SpawnOptions o;
    o.program = "sh";
    // No argument follows the script, so $0 is the argv[0] the spawner passed to sh.
    o.args = {"-c", "printf '%s' \"$0\""};
    EXPECT_EQ(run(o).out, "sh");
}

TEST(Spawn, EnvironmentChangesApplyOnTopOfTheInheritedOne) {
    ScopedEnv kept("LUMEVRA_UNIT_KEPT", std::string("kept value"));
    ScopedEnv gone("LUMEVRA_UNIT_GONE", std::string("bye"));
    ScopedEnv changed("LUMEVRA_UNIT_CHANGED", std::string("old"));
    SpawnOptions o;
    o.program = "env";
    o.env["LUMEVRA_UNIT_NEW"] = std::string("a=b c");
    // nullopt removes a variable. Removing one that was never set, as with LUMEVRA_UNIT_NEVER_SET,
    // must not make the start fail.
    o.env["LUMEVRA_UNIT_GONE"] = std::nullopt;
    o.env["LUMEVRA_UNIT_CHANGED"] = std::string("new");
    o.env["LUMEVRA_UNIT_NEVER_SET"] = std::nullopt;
    auto out = run(o);
    ASSERT_TRUE(out.status.success()) << out.err;
    std::map<std::string, std::string> env;
    for (const auto& line : lines_of(out.out)) {
        auto eq = line.find('=');
        // Only the first '=' splits a line, so the value "a=b c" survives whole.
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(env["LUMEVRA_UNIT_KEPT"], "kept value");
    EXPECT_EQ(env["LUMEVRA_UNIT_NEW"], "a=b c");
    EXPECT_EQ(env["LUMEVRA_UNIT_CHANGED"], "new");
    EXPECT_EQ(env.count("LUMEVRA_UNIT_GONE"), 0u);
    EXPECT_EQ(env.count("LUMEVRA_UNIT_NEVER_SET"), 0u);
    ASSERT_NE(std::getenv("PATH"), nullptr);
    // PATH is not among the changes, so it has to reach the child unchanged.
    EXPECT_EQ(env["PATH"], std::getenv("PATH"));
}

// Without PATH the child gets none, and a bare name is looked up where a
// shell without one would look.
TEST(Spawn, RemovedPathLeavesTheChildWithoutOne) {
    SpawnOptions o;
    o.program = "env";
    o.env["PATH"] = std::nullopt;
    o.env["LUMEVRA_UNIT_MARK"] = std::string("1");
    auto out = run(o);
    ASSERT_TRUE(out.status.success()) << out.err;
    std::vector<std::string> names;
    for (const auto& line : lines_of(out.out)) names.push_back(line.substr(0, line.find('=')));
    EXPECT_EQ(std::count(names.begin(), names.end(), "PATH"), 0) << out.out;
    EXPECT_EQ(std::count(names.begin(), names.end(), "LUMEVRA_UNIT_MARK"), 1) << out.out;
}

// A bare name is looked up in the child's PATH, skipping files that cannot be run.
TEST(Spawn, NameIsLookedUpInTheChildsPath) {
    TempDir dir;
    std::filesystem::create_directories(dir / "first");
    std::filesystem::create_directories(dir / "second");
    spit(dir / "first/lumevra-tool", "#!/bin/sh\necho first\n");  // not executable
    spit(dir / "second/lumevra-tool", "#!/bin/sh\necho second\n");
    // Only the second copy is executable. A lookup that took the first match by name alone would
    // run the first and print "first".
    ASSERT_EQ(::chmod((dir / "second/lumevra-tool").c_str(), 0755), 0);

    SpawnOptions o;
    o.program = "lumevra-tool";
    o.env["PATH"] = (dir / "first").string() + ":" + (dir / "second").string();
    auto out = run(o);
    ASSERT_TRUE(out.status.success()) << out.err;
    EXPECT_EQ(out.out, "second\n");

    // Found in the child's PATH only: the test's own PATH does not have it.
    o.env["PATH"] = "/usr/bin:/bin";
    // The tool still exists in the earlier folder, yet the start fails with ENOENT's text because
    // the child's PATH does not include it.
    auto missing = lumevra::spawn(o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(Spawn, StartFailuresCarryTheOsText) {
    TempDir dir;
    spit(dir / "plain.txt", "echo hi\n");
    struct Case {
        std::string program;
        const char* text;
    };
    // A plain file without execute permission and a folder both fail with EACCES. Missing names,
    // bare or absolute, fail with ENOENT.
    const Case cases[] = {
        {"lumevra-no-such-program", "No such file or directory (os error 2)"},
        {"/nonexistent/folder/program", "No such file or directory (os error 2)"},
        {(dir / "plain.txt").string(), "Permission denied (os error 13)"},
        {dir.path().string(), "Permission denied (os error 13)"},
    };
    // A child asking for a signal at its parent's death is started its own way: the same texts.
    for (int death_signal : {0, SIGKILL}) {
        for (const auto& c : cases) {
            SpawnOptions o;
            o.program = c.program;
            o.parent_death_signal = death_signal;
            auto child = lumevra::spawn(o);
            ASSERT_FALSE(child) << c.program;
            EXPECT_EQ(child.error().message(), c.text) << c.program << " death signal " << death_signal;
        }
    }
}

TEST(Spawn, WorkingFolder) {
    TempDir dir;
    for (int death_signal : {0, SIGKILL}) {
        SCOPED_TRACE(death_signal);
        SpawnOptions o;
        o.program = "pwd";
        // -P prints the physical path, hence the comparison with canonical, which resolves any
        // symbolic links in the temporary folder's path.
        o.args = {"-P"};
        o.cwd = dir.path();
        o.parent_death_signal = death_signal;
        auto out = run(o);
        ASSERT_TRUE(out.status.success()) << out.err;
        EXPECT_EQ(out.out, std::filesystem::canonical(dir.path()).string() + "\n");

        // A missing working folder is reported as a failure to start, not as a child that exits
        // nonzero.
        o.cwd = dir / "missing";
        auto child = lumevra::spawn(o);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
    }
}

TEST(Spawn, NullStreamsAreTheNullDevice) {
    for (int death_signal : {0, SIGKILL}) {
        SCOPED_TRACE(death_signal);
        SpawnOptions o;
        o.program = "sh";
        // readlink shows where descriptors 0 and 2 point. cat reads standard input to its end, and
        // "echo end" shows the script carried on past it.
        o.args = {"-c", "readlink /proc/self/fd/0; readlink /proc/self/fd/2; cat; echo end"};
        o.stdin_mode = Stdio::Null;
        o.stdout_mode = Stdio::Pipe;
        o.stderr_mode = Stdio::Null;
        o.parent_death_signal = death_signal;
        auto child = lumevra::spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        // Null streams have no descriptor on the parent's side, so these accessors return -1.
        EXPECT_EQ(child->stdin_fd(), -1);
        EXPECT_EQ(child->stderr_fd(), -1);
        std::string out = read_to_end(child->stdout_fd());
        auto st = child->wait();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->success());
        // cat ends at once: standard input is empty.
        EXPECT_EQ(out, "/dev/null\n/dev/null\nend\n");
    }
}

TEST(Spawn, InheritedStreamIsTheParentsOwn) {
    char buf[512];
    // Where the test's own standard error points, so the child's link can be compared with it.
    ssize_t n = ::readlink("/proc/self/fd/2", buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string parent_err(buf, static_cast<size_t>(n));
    SpawnOptions o;
    o.program = "readlink";
    o.args = {"/proc/self/fd/2"};
    o.stderr_mode = Stdio::Inherit;
    o.stdout_mode = Stdio::Pipe;
    auto child = lumevra::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    std::string out = read_to_end(child->stdout_fd());
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(out, parent_err + "\n");
}

TEST(Spawn, PipesReachTheChildBothWays) {
    for (int death_signal : {0, SIGKILL}) {
        SCOPED_TRACE(death_signal);
        SpawnOptions o;
        // `timeout` turns a child that never sees end of input into a failure, not a hang.
        o.program = "timeout";
        o.args = {"10", "tr", "a-z", "A-Z"};
        o.stdin_mode = Stdio::Pipe;
        o.stdout_mode = Stdio::Pipe;
        o.parent_death_signal = death_signal;
        auto child = lumevra::spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        // take_stdin hands the write end to the caller, after which the child object reports -1.
        // Closing that end is what gives tr end of input.
        int in = child->take_stdin();
        ASSERT_GE(in, 0);
        EXPECT_EQ(child->stdin_fd(), -1);
        ASSERT_EQ(::write(in, "hello\n", 6), 6);
        ::close(in);
        // This read reaches end of file only once tr has exited and its output pipe has no writer
        // left.
        EXPECT_EQ(read_to_end(child->stdout_fd()), "HELLO\n");
        auto st = child->wait();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->success()) << "exited " << st->exited << " code " << st->code;
    }
}

// A second child must not hold the first child's pipe: closing our end of
// the first child's standard input has to give it end of input at once.
TEST(Spawn, PipesDoNotLeakIntoLaterChildren) {
    SpawnOptions cat;
    cat.program = "cat";
    cat.stdin_mode = Stdio::Pipe;
    cat.stdout_mode = Stdio::Pipe;
    auto first = lumevra::spawn(cat);
    ASSERT_TRUE(first) << first.error().message();

    SpawnOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"20"};
    sleeper.stdout_mode = Stdio::Pipe;
    // The second child starts while the first one's input pipe is still open. If the write end
    // leaked into the sleeper, cat would not see end of input for 20 seconds.
    auto second = lumevra::spawn(sleeper);
    ASSERT_TRUE(second) << second.error().message();

    ::close(first->take_stdin());
    // wait_for fails only on an error; an empty optional means the child was still running after 5
    // s.
    auto st = first->wait_for(5s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->has_value()) << "first child never saw end of input";
    // Ends a stuck cat so the test leaves no child behind.
    if (!st->has_value()) (void)first->kill(SIGKILL), (void)first->wait();
    ASSERT_TRUE(second->kill(SIGKILL));
    ASSERT_TRUE(second->wait());
}

// A server under its watchdog, which ignores every signal it can, too.
TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    struct sigaction ignore {}, old_usr1 {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &old_usr1);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // The three ways are a plain start, end_with_parent, and a parent death signal; the SIGUSR1
    // ignore and the SIGUSR2 block must be reset in all three.
    for (int way = 0; way < 3; ++way) {
        const bool guarded = way == 1;
        SCOPED_TRACE(way == 2 ? "with a death signal" : "");
        SpawnOptions o;
        o.program = "grep";
        o.args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"};
        o.end_with_parent = guarded;
        o.parent_death_signal = way == 2 ? SIGKILL : 0;
        auto out = lumevra::run_to_completion(o);
        ASSERT_TRUE(out) << out.error().message();
        auto lines = lines_of(out->out);
        ASSERT_EQ(lines.size(), 2u) << out->out;
        // SigBlk is the hex mask of blocked signals; all zeros means the SIGUSR2 block set above
        // did not carry over.
        EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000") << (guarded ? "under its watchdog" : "");
        ASSERT_EQ(lines[1].rfind("SigIgn:\t", 0), 0u) << lines[1];
        // In the SigIgn hex mask, bit n-1 stands for signal n, so bits 31 and 32 are signals 32
        // and 33.
        uint64_t ignored = std::stoull(lines[1].substr(8), nullptr, 16);
        // Signals 32 and 33 belong to the C library's threads and stay out of reach.
        const uint64_t glibc_internal = (1ull << 31) | (1ull << 32);
        EXPECT_EQ(ignored & ~glibc_internal, 0u) << lines[1] << (guarded ? " under its watchdog" : "");
    }

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST(Spawn, NewProcessGroupIsLedByTheChild) {
    for (int way = 0; way < 4; ++way) {
        // Even ways use a new group and odd ways the parent's, each with and without a death
        // signal.
        const bool own_group = way % 2 == 0;
        SpawnOptions o;
        o.program = "sleep";
        o.args = {"20"};
        o.new_process_group = own_group;
        o.parent_death_signal = way >= 2 ? SIGKILL : 0;
        auto child = lumevra::spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        // A new group's id equals the child's own pid; otherwise the child stays in the test's
        // group.
        if (own_group) EXPECT_EQ(::getpgid(child->pid()), child->pid());
        else EXPECT_EQ(::getpgid(child->pid()), ::getpgrp());
        ASSERT_TRUE(child->kill(SIGKILL));
        auto st = child->wait();
        ASSERT_TRUE(st);
        // A killed child reports exited as false, with the signal number in code.
        EXPECT_FALSE(st->exited);
        EXPECT_EQ(st->code, SIGKILL);
    }
}

TEST(Spawn, KillingTheGroupEndsAGrandchildToo) {
    SpawnOptions o;
    o.program = "sh";
    // The shell prints the background sleep's pid and then waits, so the grandchild is alive in
    // the child's group when the kill comes.
    o.args = {"-c", "sleep 30 & echo $!; wait"};
    o.stdout_mode = Stdio::Pipe;
    o.new_process_group = true;
    auto child = lumevra::spawn(o);
    ASSERT_TRUE(child) << child.error().message();

    std::string line;
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty());
    pid_t grandchild = static_cast<pid_t>(std::stol(line));
    EXPECT_EQ(::getpgid(grandchild), child->pid());

    ASSERT_TRUE(child->kill(SIGKILL));
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->exited);
    // Zombies count because reaping the grandchild is up to its new parent, not this test. The
    // kill below only tidies up after a failure.
    bool ended = has_ended(grandchild, 5s, true);
    if (!ended) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(ended) << "grandchild " << grandchild << " outlived the group kill";
}

// The signal of the parent's death: the kernel sends it when the thread that
// spawned the child ends, though the process goes on; without it the child
// runs on.
TEST(Spawn, ADeathSignalComesWhenTheSpawningThreadEnds) {
    for (int death_signal : {SIGKILL, SIGTERM, 0}) {
        SCOPED_TRACE(death_signal);
        // The optional holds the Child so it outlives the thread that spawned it.
        std::optional<Child> child;
        std::thread spawner([&] {
            SpawnOptions o;
            o.program = "sleep";
            o.args = {"30"};
            o.parent_death_signal = death_signal;
            auto c = lumevra::spawn(o);
            if (c) child.emplace(std::move(c).value());
        });
        spawner.join();
        ASSERT_TRUE(child.has_value());
        // Without a death signal, 300 ms with no exit is taken as evidence that the child runs on.
        auto st = child->wait_for(death_signal ? 10s : 300ms);
        ASSERT_TRUE(st) << st.error().message();
        if (death_signal == 0) {
            EXPECT_FALSE(st->has_value()) << "a child without a death signal was ended";
            ASSERT_TRUE(child->kill(SIGKILL));
            ASSERT_TRUE(child->wait());
            continue;
        }
        ASSERT_TRUE(st->has_value()) << "the child outlived the thread that spawned it";
        EXPECT_FALSE((*st)->exited);
        EXPECT_EQ((*st)->code, death_signal);
    }
}

TEST(Spawn, WaitAnswersTheSameStatusTwice) {
    struct Case {
        const char* script;
        bool exited;
        int code;
    };
    // "kill -TERM $$" makes the shell signal itself, so its status is a signal, not an exit code.
    const Case cases[] = {{"exit 0", true, 0}, {"exit 7", true, 7}, {"kill -TERM $$", false, SIGTERM}};
    for (const auto& c : cases) {
        SpawnOptions o;
        o.program = "sh";
        o.args = {"-c", c.script};
        auto child = lumevra::spawn(o);
        ASSERT_TRUE(child) << child.error().message();
        auto first = child->wait();
        // The second wait comes after reaping, yet it must return the stored status, not an error.
        auto second = child->wait();
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(first->exited, c.exited) << c.script;
        EXPECT_EQ(first->code, c.code) << c.script;
        EXPECT_EQ(second->exited, first->exited);
        EXPECT_EQ(second->code, first->code);
        EXPECT_EQ(first->success(), c.exited && c.code == 0);
        // Once reaped, a wait_for with zero time answers at once with the stored status.
        auto timed = child->wait_for(0ms);
        ASSERT_TRUE(timed);
        ASSERT_TRUE(timed->has_value());
        EXPECT_EQ((*timed)->code, c.code);
        // Signalling a reaped child does nothing and is not an error.
        EXPECT_TRUE(child->kill(SIGKILL));
    }
}

TEST(Spawn, WaitForAnswersNothingWhileTheChildRuns) {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"20"};
    auto child = lumevra::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    // 50 ms after the start, sleep 20 is still running, so the result is empty rather than an
    // error.
    auto early = child->wait_for(50ms);
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_FALSE(early->has_value());
    ASSERT_TRUE(child->kill(SIGTERM));
    auto late = child->wait_for(5s);
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->has_value());
    EXPECT_FALSE((*late)->exited);
    EXPECT_EQ((*late)->code, SIGTERM);
}

TEST(RunToCompletion, CapturesBothStreamsAndTheStatus) {
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", "printf 'to out\\n'; printf 'to err\\n' >&2; exit 3"};
    auto out = run(o);
    EXPECT_EQ(out.out, "to out\n");
    EXPECT_EQ(out.err, "to err\n");
    EXPECT_TRUE(out.status.exited);
    EXPECT_EQ(out.status.code, 3);
}

// More than a pipe holds on both streams, standard error first: a reader that
// drained one stream before the other would block for ever; `timeout` ends
// the child then, and the test fails instead of hanging.
TEST(RunToCompletion, LargeOutputOnBothStreamsDoesNotBlock) {
    SpawnOptions o;
    o.program = "timeout";
    o.args = {"20", "sh", "-c",
              "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 400000 /dev/zero | tr '\\0' o"};
    auto out = run(o);
    EXPECT_TRUE(out.status.success()) << "exited " << out.status.exited << " code " << out.status.code;
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing 400000 characters; only
    // the size is shown.
    EXPECT_TRUE(out.out == std::string(400000, 'o')) << out.out.size();
    EXPECT_TRUE(out.err == std::string(300000, 'e')) << out.err.size();
}

TEST(RunToCompletion, MissingProgramFails) {
    SpawnOptions o;
    o.program = "lumevra-no-such-program";
    auto out = lumevra::run_to_completion(o);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
}

TEST(ReapInBackground, LeavesNoZombie) {
    SpawnOptions o;
    o.program = "true";
    auto child = lumevra::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    pid_t pid = child->pid();
    // Let it end first, so only a reaper can remove its entry.
    std::this_thread::sleep_for(50ms);
    // The child has already exited, so its entry can vanish only once another waiter collects the
    // status; has_ended, with zombies not counting, checks for that.
    child->reap_in_background();
    EXPECT_TRUE(has_ended(pid, 5s, false)) << "pid " << pid << " is still a zombie";
    // The child is no longer ours to wait for.
    int raw = 0;
    // errno is saved at once so that the expectations below check what waitpid set.
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    int err = errno;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ECHILD);
}

TEST(FindInPath, Table) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    spit(dir / "bin/tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir / "bin/tool").c_str(), 0755), 0);
    std::filesystem::create_directories(dir / "bin/folder-tool");

    const std::string bin = (dir / "bin").string();
    // The missing first folder is skipped and the search goes on to the next.
    EXPECT_EQ(lumevra::find_in_path("tool", "/nonexistent:" + bin), dir / "bin/tool");
    EXPECT_EQ(lumevra::find_in_path("tool", "/nonexistent"), std::nullopt);
    // A folder, even one with execute permission, is not taken as a program.
    EXPECT_EQ(lumevra::find_in_path("folder-tool", bin), std::nullopt);
    // A name with a slash is a path and is not searched for.
    EXPECT_EQ(lumevra::find_in_path("./x/tool", bin), std::filesystem::path("./x/tool"));
}

}  // namespace
