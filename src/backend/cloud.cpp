/*
 * Reads dotenv-style text into key/value pairs and starts the optional cloud server with npm start
 * in the home folder's sibling cloud-server. The server gets a fixed environment, which the pairs
 * from its .env.local extend and override. Its output is piped to log pumps, and the child is kept
 * in the servers' children. Every failure along the way is logged and the start is skipped;
 * nothing is returned to the caller.
 */
#include "backend/cloud.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "backend/log_pump.hpp"
#include "backend/ports.hpp"
#include "backend/start.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace lumevra::backend {

std::optional<EnvPair> parse_env_line(std::string_view line) {
    line = trim_ws(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    // The prefix is taken off after trimming, so only "export" followed by exactly one space is
    // removed. Any further spaces go when the key is trimmed.
    if (line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    // The key ends at the first '=', so "A=b=c" gives key A and value "b=c". A line with no '=' or
    // an empty key yields nothing.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim_ws(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    std::string_view value = trim_ws(line.substr(eq + 1));
    // Quotes are removed only when the same quote mark opens and closes the value. For example,
    // "\"x y\"" gives x y, while "\"x'" is kept whole.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    else if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    return EnvPair{std::string(key), std::string(value)};
}

std::vector<EnvPair> parse_env_file(std::string_view text) {
    std::vector<EnvPair> pairs;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A carriage return is dropped only when a newline follows, so CRLF lines parse like LF
        // lines.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto pair = parse_env_line(line)) pairs.push_back(std::move(*pair));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return pairs;
}

void start_cloud_server(const std::filesystem::path& home, const std::string& path_list, Servers& servers,
                        const SupervisorTools& tools) {
    // A home that is the root has itself as its parent, so it has no sibling and the server is
    // skipped.
    const bool has_parent = home.has_parent_path() && home.parent_path() != home;
    const std::filesystem::path dir = has_parent ? home.parent_path() / "cloud-server" : std::filesystem::path();
    if (!has_parent || !is_dir_at(dir)) {
        log_info(kBackendTarget, "[cloud] no cloud-server sibling directory found — skipping");
        return;
    }
    // The sibling of a home in a shared folder may be anyone's: never run theirs.
    if (auto why = untrusted_folder_reason(dir)) {
        log_warn(kBackendTarget, "[cloud] passing over {}: {} — skipping", dir.string(), *why);
        return;
    }
    // A port that could not be cleared is only warned about; the start goes on.
    if (auto cleared = clear_port(CLOUD_PORT, tools.ports); !cleared)
        log_warn(kBackendTarget, "[cloud] clear_port({}) non-fatal: {}", CLOUD_PORT, cleared.error().describe());
    auto npm = find_npm(tools);
    if (!npm) {
        log_warn(kBackendTarget, "[cloud] skip — npm not found: {}", npm.error().describe());
        return;
    }
    log_info(kBackendTarget, "[cloud] cwd: {}", dir.string());

    SpawnOptions o;
    o.program = npm->string();
    o.args = {"start"};
    o.cwd = dir;
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    o.end_with_parent = true;  // ended with all it starts, however the launcher ends
    // The child's PATH is the list that was passed in, which decides where npm finds node.
    o.env["PATH"] = path_list;
    o.env["NODE_ENV"] = "production";
    o.env["PORT"] = std::to_string(CLOUD_PORT);
    o.env["FORCE_COLOR"] = "0";

    const std::filesystem::path env_file = dir / ".env.local";
    std::vector<EnvPair> pairs;
    auto text = read_text_file(env_file);
    if (text) pairs = parse_env_file(*text);
    // The pairs are applied after the fixed variables, so .env.local can override PATH, NODE_ENV
    // and PORT. A missing or unreadable file warns with its cause, and a readable file with no
    // pairs warns without one; the server starts in all three cases.
    if (!pairs.empty()) {
        log_info(kBackendTarget, "[cloud] loaded {} env vars from .env.local", pairs.size());
        for (auto& [key, value] : pairs) o.env[key] = value;
    } else if (text) {
        log_warn(kBackendTarget, "[cloud] .env.local empty or unreadable at {}", env_file.string());
    } else {
        log_warn(kBackendTarget, "[cloud] .env.local empty or unreadable at {}: {}", env_file.string(),
                 text.error().describe());
    }

    auto child = spawn(o);
    if (!child) {
        log_warn(kBackendTarget, "[cloud] spawn failed (non-fatal): {}",
                 fmt::format("spawn cloud-server: {}", child.error().describe()));
        return;
    }
    // The pumps are attached while the child is still held here. After the move, the child lives
    // in servers.children with the others.
    spawn_log_pumps(*child, servers.logs, "cloud", servers.readers);
    servers.children.push_back(std::move(*child));
}

}  // namespace lumevra::backend
