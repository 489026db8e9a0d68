// Child processes: one options struct, one spawn, a Child that owns its pid.
//
// Every child starts with exactly its three standard streams: whatever else
// this process holds (sockets of requests in flight, descriptors it inherited
// itself) is closed in the child before the program runs. Every child also
// starts with an empty signal mask and default signal handling.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "sys/error.hpp"

namespace lumevra {

// What one of the child's standard streams is.
enum class Stdio {
    // This process's own stream, shared: the child writes where the launcher
    // writes (and may read the launcher's terminal).
    Inherit,
    // The null device: reads see end of file at once, writes vanish, and the
    // child can never block on the stream.
    Null,
    // A pipe whose other end the Child holds (stdin_fd and the like). A pipe
    // the child writes to must be read to its end, or a child that writes more
    // than the pipe holds stops until it is.
    Pipe,
};

struct SpawnOptions {
    // A path with a slash is run as it stands. A bare name is looked up in the
    // child's PATH (that of `env` when it sets one, else the inherited one,
    // else /usr/local/bin:/usr/bin:/bin), skipping entries that are not
    // executable regular files; a name found nowhere fails the spawn with
    // "No such file or directory (os error 2)" and nothing starts. It is also
    // the child's argv[0].
    std::string program;
    // The arguments after argv[0], each passed as it is, never through a
    // shell: nothing is quoted, split or expanded, so a text from a page is one
    // argument whatever it holds.
    std::vector<std::string> args;
    // The child's working folder; unset, this process's own. A folder that
    // cannot be entered fails the spawn with the system's text.
    std::optional<std::filesystem::path> cwd;
    // Changes on top of this process's environment as it is at the spawn: a
    // value sets or replaces the variable, nullopt removes it (a child without
    // PATH gets none, and the default above finds its program).
    std::map<std::string, std::optional<std::string>> env;
    // Null by default: a child never waits on the launcher's terminal.
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // The child leads a new process group: its group id equals its pid, so
    // kill() signals the group as a whole and takes whatever the child started
    // with it, and signals sent to the launcher's own group (a terminal's
    // Ctrl-C) do not reach it. end_with_parent puts the child in its
    // watchdog's group instead and takes precedence.
    bool new_process_group = false;
    // The child, its group and every process below it end when this process
    // ends, however it ends (SIGKILL and crashes included), or when the
    // Child kills it with SIGKILL. A watchdog of ours leads the group and
    // starts the child as its own child; as a child subreaper it adopts
    // whatever the child leaves behind, even a process in a session of its
    // own (a detached worker, a daemon). It waits on a pipe whose only write
    // end this process holds and, at end of file, kills its group and then
    // everything below it until nothing is left, and ends. Nothing else sets
    // it off: not a thread ending, not a signal sent to the group, not a
    // terminal stopping the group (it ignores every signal it can). Its
    // ending is bounded: what refuses its signal (another user's program) it
    // leaves at once, what it cannot end within watchdog::kEndLimitMs (a
    // process stuck in the kernel) once that has passed, and it names both
    // (Child::left_running). A process whose main thread has ended is
    // ended like any other while a thread of it runs. Dropping the Child
    // without killing its group closes the pipe too, so the group never
    // outlives its handle.
    // Costs one more process per child, and spawn returns once the watchdog
    // has started the child; a watchdog that has not within
    // watchdog::kStartLimitMs (the program on a mount that does not answer)
    // is killed, and the spawn fails.
    bool end_with_parent = false;
    // The signal the kernel sends the child when the thread that spawned it
    // ends, the whole launcher ending included (SIGKILL and crashes too); 0
    // for none. The spawning thread must live as long as the child is meant
    // to run. Not with end_with_parent, whose watchdog ends the group itself.
    int parent_death_signal = 0;
};

// A process that a watchdog could not end: its pid and its name, and whether
// it refused the signal (another user's program) rather than outlasting the
// watchdog's limit.
struct LeftProcess {
    pid_t pid;
    std::string name;
    bool refused = false;
};

struct ExitStatus {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit code, or the signal number
    bool success() const { return exited && code == 0; }
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();  // closes the pipes; never waits (see reap_in_background)

    pid_t pid() const { return pid_; }
    // The program as spawn was given it.
    const std::string& program() const { return program_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    int stdin_fd() const { return in_fd_; }
    // Hands a pipe's descriptor to the caller, who then closes it.
    int take_stdout();
    int take_stderr();
    int take_stdin();

    // Sends a signal to the child, or to its whole group when it has one.
    // A group with a watchdog can be signalled even after the child itself
    // has ended: the watchdog keeps the group id from being reused. SIGKILL
    // to such a group goes through its watchdog, which ends the group and
    // everything below it.
    Status kill(int signo);
    // Waits for the child once; later calls answer the same status. Once its
    // group has been sent SIGKILL, this waits for its watchdog to end
    // everything below it and reaps the watchdog, but never much longer than
    // watchdog::kEndLimitMs after the kill: what was left by then is in
    // left_running(), and a child that did not end is an error.
    Result<ExitStatus> wait();
    // Waits with a limit; nullopt when the child is still running.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // Gives up ownership; a detached thread waits for the child so it never
    // lingers as a zombie. A group with a watchdog ends here (see
    // SpawnOptions::end_with_parent).
    void reap_in_background();
    // What the watchdog could not end once the group was killed, as wait()
    // heard it.
    const std::vector<LeftProcess>& left_running() const { return left_; }

private:
    friend Result<Child> spawn(const SpawnOptions&);
    pid_t pid_ = -1;
    std::string program_;
    pid_t pgid_ = -1;
    bool guarded_ = false;    // started by a watchdog (end_with_parent)
    pid_t watchdog_ = -1;     // unreaped watchdog leading pgid_, the child's parent
    int watchdog_fd_ = -1;    // the write end that keeps it waiting
    int report_fd_ = -1;      // where it says how the child ended
    bool group_killed_ = false;
    std::chrono::steady_clock::time_point end_deadline_;  // once group_killed_
    std::vector<LeftProcess> left_;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::optional<ExitStatus> status_;
    void close_fds();
    void close_watchdog_fds();
    // Lets go of the guard and wakes a stopped watchdog: it ends the group.
    void let_go_of_guard();
    // Once the group was killed: hears the watchdog out until it ends or
    // end_deadline_ passes, and reaps it (on a detached thread when late).
    Status settle_killed_group();
    // Lets go of the watchdog: its group ends, and it is reaped on a
    // detached thread.
    void release_watchdog();
    // The child's status from its watchdog, waiting until `deadline`
    // (nullopt: without limit); nullopt when it is still running.
    Result<std::optional<ExitStatus>> watchdog_report(std::optional<std::chrono::steady_clock::time_point> deadline);
};

Result<Child> spawn(const SpawnOptions& options);

// Where the watchdog's image is copied, once and checked before each use,
// when memory files may not be run here (vm.memfd_noexec=2, or a policy to
// the same effect): a folder of the user's own, made private (0700) when
// missing. Unset, a watchdog cannot start on such a machine.
void set_watchdog_folder(const std::filesystem::path& folder);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs a program to its end with standard output and error captured. With a
// limit the program runs in a group of its own, and when the limit passes the
// group is killed, left to a background reaper (a process stuck in the
// kernel may take its time to go) and the call fails with
// "did not finish within {} ms".
Result<Output> run_to_completion(SpawnOptions options,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Finds a program the way a shell would, in the given PATH text.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_env);

}  // namespace lumevra
