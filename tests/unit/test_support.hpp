// Small helpers shared by the unit tests: temporary folders, environment
// changes that undo themselves, whole-file reads and writes, and a window
// shell that does nothing but run posted work at once.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/app.hpp"
#include "app/window_shell.hpp"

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

// A window shell without a window: posted work runs at once on the caller's
// thread; scripts and the menu are recorded, events go nowhere and no folder
// resolves.
class TestShell final : public WindowShell {
public:
    Status build(const AppContext&, AppHandlers, App&) override { return {}; }
    int run_loop() override { return 0; }
    void request_exit(int) override {}
    void post_to_main(std::function<void()> fn) override { fn(); }
    void emit(std::string_view, const json&) override {}
    void eval_script(std::string_view label, std::string_view script) override {
        std::lock_guard lock(mu);
        scripts.emplace_back(std::string(label), std::string(script));
    }
    Status set_menu(const MenuBar& m, std::function<void(const std::string&)> on_item) override {
        std::lock_guard lock(mu);
        menu = m;
        menu_handler = std::move(on_item);
        return {};
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> scripts;
    MenuBar menu;
    std::function<void(const std::string&)> menu_handler;
    Result<std::filesystem::path> app_data_dir() override { return Error("no data folder in unit tests"); }
    Result<std::filesystem::path> app_cache_dir() override { return Error("no cache folder in unit tests"); }
    Result<std::filesystem::path> app_log_dir() override { return Error("no log folder in unit tests"); }
    Result<std::filesystem::path> resource_dir() override { return Error("no resources in unit tests"); }
};

}  // namespace lumevra::testing_support
