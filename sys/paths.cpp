#include "sys/paths.hpp"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "sys/os_error.hpp"

namespace lumevra {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

fs::path app_support_folder(std::string_view identifier) {
    auto home = home_dir();
    fs::path base = home ? *home / "Library" / "Application Support" : fs::path(".");
    return base / identifier;
}

namespace {

Result<fs::path> under_home(std::initializer_list<std::string_view> parts, std::string_view identifier) {
    auto home = home_dir();
    if (!home) return Error("unknown path: no home folder is known");
    fs::path p = *home;
    for (auto part : parts) p /= part;
    return p / identifier;
}

}  // namespace

Result<fs::path> resolve_app_data_dir(std::string_view identifier) {
    return under_home({"Library", "Application Support"}, identifier);
}

Result<fs::path> resolve_app_cache_dir(std::string_view identifier) {
    return under_home({"Library", "Caches"}, identifier);
}

Result<fs::path> resolve_app_log_dir(std::string_view identifier) {
    return under_home({"Library", "Logs"}, identifier);
}

Result<fs::path> resolve_resource_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return os_error(ec.value());
    return exe.parent_path() / ".." / "Resources";
}

}  // namespace lumevra
