/*
 * Answers the readiness query by probing the local backend over HTTP and packing the results, with
 * the latest launch mode and the home folder, into a ReadyStatus that to_json turns into a JSON
 * object; the configs probe runs only after the health probe has passed.
 */
#include "backend/ready.hpp"

#include "sys/fs.hpp"
#include "sys/http.hpp"
#include "sys/log.hpp"

namespace lumevra::backend {

json ReadyStatus::to_json() const {
    json j = json::object();
    j["backend"] = backend;
    j["has_configs"] = has_configs;
    j["cloud"] = cloud;
    j["target_url"] = target_url;
    j["zelvor_home"] = zelvor_home;
    j["mode"] = mode;
    return j;
}

bool probe_health(const std::string& base_url) {
    HttpRequest req;
    req.url = base_url + "/api/v1/health";
    req.timeout_ms = HEALTH_TIMEOUT_MS;
    req.headers_only = true;
    auto res = http_request(req);
    // A backend that cannot be reached is simply not up yet.
    drop_fallback(res, kBackendTarget, "[backend] health probe");
    // Only headers are fetched, so any 2xx or 3xx answer counts as up.
    return res && res->status >= 200 && res->status <= 399;
}

// True for a non-empty "data" array inside an object or a non-empty top-level array: {"data":[]}
// and unparsable text give false, while [{}] gives true.
bool configs_body_has_list(std::string_view body) {
    auto doc = parse_json(body);
    if (!doc) return false;
    if (doc->is_object()) {
        auto it = doc->find("data");
        if (it != doc->end() && it->is_array()) return !it->empty();
    }
    if (doc->is_array()) return !doc->empty();
    return false;
}

bool probe_configs(const std::string& base_url) {
    HttpRequest req;
    req.url = base_url + "/api/v1/ai-configs";
    req.timeout_ms = CONFIGS_TIMEOUT_MS;
    auto res = http_request(req);
    drop_fallback(res, kBackendTarget, "[backend] configuration probe");
    if (!res || res->status < 200 || res->status > 299) return false;
    return configs_body_has_list(res->body);
}

ReadyStatus check_ready(ServerState& state, const std::string& base_url) {
    ReadyStatus r;
    r.backend = probe_health(base_url);
    // Short-circuits, so a backend that failed its health check is never asked for configs and the
    // longer configs timeout is not spent.
    r.has_configs = r.backend && probe_configs(base_url);
    {
        std::lock_guard lock(state.mu);
        // The lock is held only to read the mode of the latest start.
        r.mode = std::string(mode_name(state.servers->mode));
    }
    r.target_url = std::string(base_url) + "/";
    r.zelvor_home = to_utf8_lossy(state.home.native());
    return r;
}

}  // namespace lumevra::backend
