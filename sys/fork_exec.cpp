#include "sys/fork_exec.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/os_error.hpp"

namespace lumevra {

// Between fork and exec the child makes only system calls: this process
// has other threads, whose locks it may have copied held. Why it could not
// run the program comes back through a pipe.
Result<pid_t> fork_exec_with_death_signal(const char* path, char* const* argv, char* const* envp,
                                          const SpawnOptions& o, int in_r, int out_w, int err_w) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
    // No handler of this process may run in the child before it is reset.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto fail = [&](int err) {
            (void)!::write(report[1], &err, sizeof err);
            ::_exit(127);
        };
        if (o.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
        if (::prctl(PR_SET_PDEATHSIG, o.parent_death_signal) != 0) fail(errno);
        // The launcher ended before the request took hold: nobody is left to run it for.
        if (::getppid() != parent) ::_exit(127);
        auto set_stream = [&](Stdio mode, int target, int pipe_end, int open_flags) {
            if (mode == Stdio::Pipe) {
                if (pipe_end == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(pipe_end, target) < 0) fail(errno);
            } else if (mode == Stdio::Null) {
                const int fd = ::open("/dev/null", open_flags);
                if (fd < 0) fail(errno);
                if (fd != target) {
                    if (::dup2(fd, target) < 0) fail(errno);
                    ::close(fd);
                }
            }
        };
        set_stream(o.stdin_mode, 0, in_r, O_RDONLY);
        set_stream(o.stdout_mode, 1, out_w, O_WRONLY);
        set_stream(o.stderr_mode, 2, err_w, O_WRONLY);
        // Everything above the three streams closes at exec (the report pipe
        // only then, so that a failure can still be told).
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            rlimit nofile{};
            const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 ? std::min<rlim_t>(nofile.rlim_cur, 1 << 20) : 1024;
            for (int fd = 3; fd < static_cast<int>(top); ++fd)
                if (fd != report[1]) ::close(fd);
        }
        if (o.cwd && ::chdir(o.cwd->c_str()) != 0) fail(errno);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, argv, envp);
        fail(errno);
    }
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return os_error(fork_errno);
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
        return os_error(err);
    }
    return pid;
}

}  // namespace lumevra
