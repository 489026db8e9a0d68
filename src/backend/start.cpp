/*
 * Starts the backend server in one of three launch modes, then its cloud companion. start_servers
 * clears the backend port, picks a mode with choose_mode, fills one SpawnOptions for that mode and
 * spawns it. It then attaches log pumps that feed the shared ring and register with the record's
 * Readers. The ending flag is checked between steps, so a start under way creates nothing new once
 * the application is ending.
 */
#include "backend/start.hpp"

#include <cstdlib>
#include <unordered_set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "backend/cloud.hpp"
#include "backend/data_dir.hpp"
#include "backend/log_pump.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"
#include "sys/trace.hpp"

namespace lumevra::backend {


// The base folders always come first, in their listed order; an inherited piece follows only if it
// is non-empty and not yet listed. For example, PATH "/usr/bin:/x::/x" adds only "/x" after the
// base list.
std::string child_path_env() {
    std::vector<std::string> list = BASE_PATH_DIRS;
    std::unordered_set<std::string> seen(list.begin(), list.end());
    const char* inherited = std::getenv("PATH");
    // A PATH that is not valid UTF-8 is ignored entirely, which leaves just the base folders.
    std::string_view value = inherited && is_valid_utf8(inherited) ? inherited : "";
    size_t start = 0;
    // Using <= lets the piece after the last colon be read, or the whole value when it has no
    // colon; an empty value runs once with an empty piece.
    while (start <= value.size()) {
        size_t colon = value.find(':', start);
        if (colon == std::string_view::npos) colon = value.size();
        std::string piece(value.substr(start, colon - start));
        if (!piece.empty() && seen.insert(piece).second) list.push_back(std::move(piece));
        start = colon + 1;
    }
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ':';
        out += list[i];
    }
    return out;
}

// The fixed candidates are tried first. The which tool runs only when none of them is a file, and
// both a failed run and empty trimmed output give kNpmNotFound.
Result<std::filesystem::path> find_npm(const SupervisorTools& tools) {
    for (const auto& candidate : tools.npm_candidates)
        if (is_file_at(candidate)) return std::filesystem::path(candidate);
    SpawnOptions o;
    o.program = tools.which;
    o.args = {"npm"};
    o.stdin_mode = Stdio::Null;
    auto out = run_to_completion(std::move(o));
    if (!out || !out->status.success()) return Error(kNpmNotFound);
    std::string path(trim_ws(to_utf8_lossy(out->out)));
    if (path.empty()) return Error(kNpmNotFound);
    return std::filesystem::path(path);
}

// The order sets the priority: a bundled node runtime wins over a sidecar, and npm is used when
// neither file exists.
BackendMode choose_mode(const std::filesystem::path& home, const std::optional<std::filesystem::path>& sidecar) {
    if (is_file_at(home / "backend" / ".runtime" / "node")) return BackendMode::BundledNode;
    if (sidecar && is_file_at(*sidecar)) return BackendMode::Sidecar;
    return BackendMode::NpmSource;
}

Status start_servers(Servers& servers, const std::filesystem::path& home,
                     const std::optional<std::filesystem::path>& sidecar, const SupervisorTools& tools) {
    trace_mark("start-servers");
    if (servers.ending) return Error(kNotStartedEnding);
    const std::string path_list = child_path_env();
    // A failure to clear the port is only logged, and the start carries on.
    if (auto st = clear_port(BACKEND_PORT, tools.ports); !st)
        log_warn(kBackendTarget, "[backend] clear_port({}) non-fatal: {}", BACKEND_PORT, st.error().describe());
    trace_mark("port-cleared");
    // Checked again because clearing the port can take time, and the application may begin to end
    // meanwhile.
    if (servers.ending) return Error(kNotStartedEnding);

    const BackendMode mode = choose_mode(home, sidecar);
    // The mode is recorded before the spawn, so it reflects this attempt even when the spawn
    // fails.
    servers.mode = mode;

    const std::filesystem::path cwd = home / "backend";
    SpawnOptions o;
    o.cwd = cwd;
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    // The server and everything it starts, in its group or not, are ended
    // by its watchdog: when kill_all asks, or when the launcher dies
    // without a word.
    o.end_with_parent = true;
    o.env["NODE_ENV"] = "production";
    o.env["PORT"] = std::to_string(BACKEND_PORT);

    const char* outer = "";
    const char* inner = "";
    switch (mode) {
        case BackendMode::BundledNode: {
            const std::filesystem::path data = backend_data_dir();
            const std::filesystem::path runtime = cwd / ".runtime";
            const std::filesystem::path node = runtime / "node";
            log_info(kBackendTarget, "[backend] bundled-node mode: node={} cwd={} data={}", node.string(),
                     cwd.string(), data.string());
            o.program = node.string();
            o.args = {(cwd / "node_modules" / "tsx" / "dist" / "cli.mjs").string(),
                      path_exists(cwd / "src" / "index.js") ? "src/index.js" : "src/index.ts"};
            // The runtime folder goes first, so a lookup of node on this PATH finds the bundled
            // one ahead of any other.
            o.env["PATH"] = runtime.string() + ":" + path_list;
            o.env["FORCE_COLOR"] = "0";
            o.env["DB_PATH"] = (data / "zelvor_vidad.db").string();
            o.env["STORAGE_PATH"] = (data / "static").string();
            o.env["CLOUD_BASE_URL"] = CLOUD_BASE_URL;
            o.env["AI_CLOUD_PROXY"] = "1";
            outer = "spawn bundled-node backend failed";
            inner = "spawn bundled node: {}";
            break;
        }
        case BackendMode::Sidecar:
            log_info(kBackendTarget, "[backend] sidecar mode: {}", sidecar->string());
            // choose_mode returns Sidecar only when sidecar holds a path, so it has a value here.
            o.program = sidecar->string();
            o.env["PATH"] = path_list;
            o.env["ZELVOR_HOME"] = home.string();
            outer = "spawn sidecar backend failed";
            inner = "spawn sidecar: {}";
            break;
        case BackendMode::NpmSource: {
            auto npm = find_npm(tools);
            if (!npm) return std::move(npm).error();
            log_info(kBackendTarget, "[backend] npm-source mode, npm={}", npm->string());
            log_info(kBackendTarget, "[backend] cwd: {}", cwd.string());
            o.program = npm->string();
            o.args = {"start"};
            o.env["PATH"] = path_list;
            o.env["FORCE_COLOR"] = "0";
            outer = "spawn npm backend failed";
            inner = "spawn npm start: {}";
            break;
        }
    }

    trace_mark("backend-spawn");
    auto child = spawn(o);
    if (!child) return Error(fmt::format(fmt::runtime(inner), child.error().message())).context(outer);
    trace_mark("backend-spawned");
    // The pumps register with the current Readers before the child joins the list, so the kill_all
    // that later takes these children over also waits for their output.
    spawn_log_pumps(*child, servers.logs, "backend", servers.readers);
    servers.children.push_back(std::move(*child));

    // The backend is already in children, so the ending's kill_all ends it; only the companion is
    // skipped, and the start still reports success.
    if (servers.ending) {
        log_info(kBackendTarget, "[cloud] not started: {}", kEnding);
        return {};
    }
    start_cloud_server(home, path_list, servers, tools);
    return {};
}

}  // namespace lumevra::backend
