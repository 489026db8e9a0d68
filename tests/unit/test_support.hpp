// Small helpers shared by the unit tests: temporary folders, environment
// changes that undo themselves, whole-file reads and writes, and a window
// shell that does nothing but run posted work at once.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/window_shell.hpp"
#include "sys/log.hpp"

namespace lumevra::testing_support {

namespace stdfs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = "/tmp/lumevra-unit-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const stdfs::path& path() const { return path_; }
    stdfs::path operator/(const std::string& rest) const { return path_ / rest; }

private:
    stdfs::path path_;
};

// Sets (or removes, with nullopt) one environment variable until the end of scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = std::string(old);
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Only the proxy variables given are set, in either case, until the end of scope.
using ProxyEnv = std::vector<std::unique_ptr<ScopedEnv>>;
inline ProxyEnv only_proxy_variables(const std::vector<std::pair<std::string, std::string>>& set) {
    ProxyEnv scope;
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"})
        scope.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : set) scope.push_back(std::make_unique<ScopedEnv>(name, value));
    return scope;
}

inline std::string slurp(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const stdfs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << bytes;
}

// Names in a folder, hidden ones included.
inline std::vector<std::string> list_dir(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

// Runs `work` in a forked child, so what it changes of the process (limits,
// signal dispositions, identity) stays there, and answers the text it returned,
// with a note when the child did not end normally.
inline std::string in_forked_child(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        const std::string report = work();
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " (the child did not end normally)";
    return report;
}

// A window shell without a window: posted work runs at once on the caller's
// thread; scripts and the menu are recorded, events go nowhere, and the
// folders do not resolve because the shell is never built.
class TestShell final : public WindowShell {
public:
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> scripts;
    MenuBar menu;
    // Chooses a custom item of the installed menu, as a user would.
    void menu_handler(const std::string& id) { menu_item_chosen(id); }

private:
    Status build_impl() override { return {}; }
    int run_loop_impl() override { return 0; }
    void request_exit_impl() override {}
    void post_to_main_impl(std::function<void()> fn) override { fn(); }
    void emit_impl(std::string_view, const json&) override {}
    void eval_script_impl(std::string_view label, std::string_view script) override {
        std::lock_guard lock(mu);
        scripts.emplace_back(std::string(label), std::string(script));
    }
    Status set_menu_impl(const MenuBar& m) override {
        std::lock_guard lock(mu);
        menu = m;
        return {};
    }
};

// Every record down to `level` goes to a file of its own while the capture
// lives; the logger that was installed before comes back at the end.
class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::Debug) : previous_(installed_logger()) {
        auto file = RotatingFile::open(dir_.path() / "capture.log", 1ull << 40);
        if (!file) throw std::runtime_error(file.error().message());
        LoggerOptions o;
        o.max_level = level;
        o.stdout_fd = -1;
        o.file = std::move(file).value();
        install_logger(std::make_shared<Logger>(std::move(o)));
    }
    ~LogCapture() { install_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "[target][LEVEL] message" of every record, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(dir_.path() / "capture.log"));
        for (std::string line; std::getline(in, line);)
            if (line.size() > kStamp) out.push_back(line.substr(kStamp));
        return out;
    }
    // Those of one target; debug records only when asked for.
    std::vector<std::string> lines(const std::string& target, bool with_debug = true) const {
        const std::string tag = "[" + target + "]";
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line.rfind(tag, 0) != 0) continue;
            if (!with_debug && line.rfind(tag + "[DEBUG]", 0) == 0) continue;
            out.push_back(std::move(line));
        }
        return out;
    }
    // The message of every record: what follows "[target][LEVEL] ".
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (auto at = line.find("] "); at != std::string::npos) out.push_back(line.substr(at + 2));
        return out;
    }

private:
    static constexpr size_t kStamp = 22;  // "[YYYY-MM-DD][HH:MM:SS]"
    TempDir dir_;
    std::shared_ptr<Logger> previous_;
};

}  // namespace lumevra::testing_support
