/*
 * Finds the backend home by building an ordered list of candidates from the environment variable,
 * the app data folder, folders beside the executable and folders above the working folder, then
 * taking the first that holds both package.json files. Each candidate is resolved through realpath
 * before it is checked, and those found from the working folder must also pass
 * untrusted_folder_reason. check_install then verifies dependencies, the built front end and the
 * config file, creating config.yaml from its example when it is absent. Failures carry user-facing
 * messages that list what was tried or what to run.
 */
#include "app/home.hpp"

#include <climits>
#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/os_error.hpp"
#include "sys/log.hpp"

#ifndef LUMEVRA_SETUP_SCRIPT
#define LUMEVRA_SETUP_SCRIPT "scripts/setup.sh"
#endif

namespace lumevra {

namespace {

// realpath resolves links and ".." segments; when it fails, e.g. for a missing path, the path is
// kept as given and the checks later simply find nothing there.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
    if (p.empty()) return p;
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return std::filesystem::path(buf);
    return p;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

HomeSources HomeSources::from_process(const Result<std::filesystem::path>& app_data_dir) {
    HomeSources s;
    // A value that is not valid UTF-8 is treated as unset.
    if (const char* v = std::getenv("ZELVOR_VIDAD_HOME"); v && is_valid_utf8(v)) s.env_home = v;
    if (app_data_dir) s.app_data = *app_data_dir;
    char buf[PATH_MAX];
    // readlink does not terminate its result, so the returned length n sizes the string; n of zero
    // or less leaves `exe` unset.
    if (ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1); n > 0) s.exe = std::string(buf, static_cast<size_t>(n));
    // When getcwd fails, `cwd` stays unset and its two candidates are left out.
    if (::getcwd(buf, sizeof buf)) s.cwd = std::filesystem::path(buf);
    return s;
}

std::vector<HomeCandidate> home_candidates(const HomeSources& s) {
    std::vector<HomeCandidate> list;
    // List order is priority: resolve_zelvor_home returns the first candidate that passes.
    if (s.env_home) list.push_back({"$ZELVOR_VIDAD_HOME", std::filesystem::path(*s.env_home)});
    if (s.app_data) list.push_back({"app_data_dir/zelvor-vidad", *s.app_data / "zelvor-vidad"});
    if (s.exe && s.exe->has_parent_path()) {
        // From exe/../Resources both folder names are tried, directly and under resources/, which
        // gives four candidates.
        const std::filesystem::path r = s.exe->parent_path() / ".." / "Resources";
        list.push_back({"bundle Resources", r / "velkaris"});
        list.push_back({"bundle Resources (legacy)", r / "zelvor-vidad"});
        list.push_back({"bundle Resources/resources", r / "resources" / "velkaris"});
        list.push_back({"bundle Resources/resources (legacy)", r / "resources" / "zelvor-vidad"});
    }
    if (s.cwd) {
        // The two working-folder candidates are the only ones marked checked_owner.
        list.push_back({"cwd/../zelvor-vidad", *s.cwd / ".." / "zelvor-vidad", true});
        list.push_back({"cwd/../../zelvor-vidad", *s.cwd / ".." / ".." / "zelvor-vidad", true});
    }
    return list;
}

std::string home_not_found_message(const std::vector<HomeCandidate>& candidates) {
    std::string lines;
    for (size_t i = 0; i < candidates.size(); ++i) {
        // Each candidate becomes one line such as "  - $ZELVOR_VIDAD_HOME: /opt/zv", joined by
        // newlines without a trailing one.
        if (i) lines += '\n';
        lines += fmt::format("  - {}: {}", candidates[i].label, display_path(candidates[i].path));
    }
    return fmt::format(
        "未找到 zelvor-vidad 源码目录。已尝试以下位置：\n{}\n\n请先运行 `bash scripts/setup.sh` 或设置 "
        "ZELVOR_VIDAD_HOME 环境变量。",
        lines);
}

Result<std::filesystem::path> resolve_zelvor_home(const HomeSources& sources) {
    auto candidates = home_candidates(sources);
    // Paths are canonicalized in place first, so the log lines and the not-found message show the
    // resolved paths.
    for (auto& c : candidates) c.path = canonical_or_same(c.path);
    for (const auto& c : candidates) {
        log_debug(kSetupTarget, "[setup] checking {} = {}", c.label, display_path(c.path));
        if (!is_dir_at(c.path) || !is_file_at(c.path / "backend" / "package.json") ||
            !is_file_at(c.path / "frontend" / "package.json"))
            continue;
        // The owner check runs only for checked_owner candidates; one that fails is logged as a
        // warning and skipped rather than ending the search.
        if (c.checked_owner) {
            if (auto why = untrusted_folder_reason(c.path)) {
                log_warn(kSetupTarget, "[setup] passing over {} = {}: {}", c.label, display_path(c.path), *why);
                continue;
            }
        }
        log_info(kSetupTarget, "[setup] selected source via {}", c.label);
        return c.path;
    }
    // Reached only when no candidate passed; the message lists every candidate tried, in order.
    return Error(home_not_found_message(candidates));
}

Status check_install(const std::filesystem::path& home) {
    const std::string script = LUMEVRA_SETUP_SCRIPT;
    // Checks run in order and the first missing piece is the error returned.
    if (!is_dir_at(home / "backend" / "node_modules"))
        return Error(fmt::format("后端依赖未安装。请先运行：\n  bash {}", script));
    if (!is_dir_at(home / "frontend" / "dist") || !is_file_at(home / "frontend" / "dist" / "index.html"))
        return Error(fmt::format(
            "前端未预构建。请运行：\n  cd {} && npx nuxt generate && cp -r .output/public/* dist/\n或直接：\n  bash {}",
            display_path(home / "frontend"), script));
    const std::filesystem::path config = home / "configs" / "config.yaml";
    // An existing config.yaml is left as it is.
    if (is_file_at(config)) return {};
    const std::filesystem::path example = home / "configs" / "config.example.yaml";
    if (is_file_at(example)) {
        // Something else at that name (a folder, a link to one) is never replaced.
        struct stat st_at {};
        // lstat looks at the entry itself without following a link, so a folder gives EISDIR and,
        // for example, a dangling link gives EEXIST instead of being copied over.
        if (::lstat(config.c_str(), &st_at) == 0)
            return os_error(is_dir_at(config) ? EISDIR : EEXIST).context(fmt::format("无法创建 {}", display_path(config)));
        // Into place in one step: the backend never sees a half-written file.
        if (auto st = copy_file_atomic(example, config); !st)
            return std::move(st).error().context(fmt::format("无法创建 {}", display_path(config)));
        log_info(kSetupTarget, "[setup] 已从 config.example.yaml 创建 config.yaml");
        return {};
    }
    // Neither config.yaml nor its example exists.
    return Error(fmt::format("缺少配置：{}", display_path(config)));
}

}  // namespace lumevra
