/*
 * Builds the application's folder paths under the user's home, found from $HOME or else the user
 * database. The resolve_* functions fail without a home, while app_support_folder falls back to
 * the current folder. The download folder is parsed from user-dirs.dirs and compared with the home
 * folder after normalizing both.
 */
#include "sys/paths.hpp"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "sys/fs.hpp"
#include "sys/os_error.hpp"

namespace lumevra {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no size, and 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with found null when the uid has no entry, so both are checked, and an
    // empty pw_dir also counts as no home.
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

// For example, {"Library", "Caches"} with "x" gives "<home>/Library/Caches/x".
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
    // The ".." part is kept as it is, not resolved.
    return exe.parent_path() / ".." / "Resources";
}

namespace {

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A folder's path without "." and ".." parts or a trailing separator, through
// its links where it exists.
fs::path plain_folder(const fs::path& p) {
    std::error_code ec;
    // Links are resolved only along the part of the path that exists; on error only lexical
    // normalization is done, so links are not followed.
    fs::path out = fs::weakly_canonical(p, ec);
    if (ec) out = p.lexically_normal();
    while (!out.has_filename() && out.has_parent_path() && out.parent_path() != out) out = out.parent_path();
    return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // equivalent reports an error and false when either path does not exist, so the normalized
    // forms are compared then.
    if (fs::equivalent(a, b, ec)) return true;
    return plain_folder(a) == plain_folder(b);
}

}  // namespace

std::optional<fs::path> xdg_download_dir_in(std::string_view user_dirs, const fs::path& home) {
    static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
    std::optional<fs::path> found;
    while (!user_dirs.empty()) {
        size_t nl = user_dirs.find('\n');
        std::string_view line = user_dirs.substr(0, nl);
        // A last line without a newline consumes the rest, which ends the loop.
        user_dirs.remove_prefix(nl == std::string_view::npos ? user_dirs.size() : nl + 1);
        // KEY = "$HOME/relative" or KEY = "/absolute", blanks around "=".
        line = skip_blanks(line);
        if (!line.starts_with(kKey)) continue;
        line = skip_blanks(line.substr(kKey.size()));
        // A longer key such as XDG_DOWNLOAD_DIRS fails here, since its next character is not "=".
        if (!line.starts_with('=')) continue;
        line = skip_blanks(line.substr(1));
        if (!line.starts_with('"')) continue;
        line.remove_prefix(1);
        bool relative = line.starts_with("$HOME");
        if (relative) line.remove_prefix(5);
        else if (!line.starts_with('/')) continue;
        // The value ends at the line's last quote.
        size_t quote = line.rfind('"');
        if (quote == std::string_view::npos) continue;
        std::string_view value = line.substr(0, quote);
        if (!relative) {
            found = fs::path(value);
            continue;
        }
        while (value.starts_with('/')) value.remove_prefix(1);
        found = value.empty() ? home : home / value;
    }
    return found;
}

Result<fs::path> user_download_dir() {
    auto home = home_dir();
    if (!home) return Error("no home folder is known");
    fs::path config = *home / ".config";
    // XDG_CONFIG_HOME counts only when it is an absolute path.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
    if (auto text = read_file(config / "user-dirs.dirs")) {
        // Set to the home folder itself means "no download folder".
        if (auto dir = xdg_download_dir_in(*text, *home); dir && !same_folder(*dir, *home)) return *dir;
    }
    return *home / "Downloads";
}

}  // namespace lumevra
