// Child processes: one options struct, one spawn, a Child that owns its pid.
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

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
    std::string program;             // a path, or a name looked up in PATH
    std::vector<std::string> args;   // not counting argv[0], which is `program`
    std::optional<std::filesystem::path> cwd;
    // Changes on top of the inherited environment: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;          // start from an empty environment instead
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    bool new_process_group = false;  // the child leads a group of its own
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
    bool leads_group() const { return group_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    int stdin_fd() const { return in_fd_; }
    // Hands a pipe's descriptor to the caller, who then closes it.
    int take_stdout();
    int take_stderr();
    int take_stdin();

    // Sends a signal to the child, or to its whole group when it leads one.
    Status kill(int signo);
    // Waits for the child once; later calls answer the same status.
    Result<ExitStatus> wait();
    // Waits with a limit; nullopt when the child is still running.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    bool waited() const { return status_.has_value(); }
    // Gives up ownership; a detached thread waits for the child so it never
    // lingers as a zombie.
    void reap_in_background();

private:
    friend Result<Child> spawn(const SpawnOptions&);
    pid_t pid_ = -1;
    bool group_ = false;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::optional<ExitStatus> status_;
    void close_fds();
};

Result<Child> spawn(const SpawnOptions& options);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs a program to its end with standard output and error captured.
Result<Output> run_to_completion(SpawnOptions options);

// Finds a program the way a shell would, in the given PATH text.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_env);

}  // namespace lumevra
