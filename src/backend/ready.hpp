// The readiness query: is the backend answering, and does it hold AI configs.
#pragma once

#include "backend/server_state.hpp"
#include "sys/json.hpp"

namespace lumevra::backend {

inline constexpr const char* BACKEND_BASE_URL = "http://127.0.0.1:5679";
inline constexpr long HEALTH_TIMEOUT_MS = 800;
inline constexpr long CONFIGS_TIMEOUT_MS = 3000;

struct ReadyStatus {
    bool backend = false;
    bool has_configs = false;
    bool cloud = true;
    std::string target_url;
    std::string zelvor_home;
    std::string mode;
    json to_json() const;
};

bool probe_health(const std::string& base_url);
bool probe_configs(const std::string& base_url);
// Whether an answer body of the configs route holds a non-empty list.
bool configs_body_has_list(std::string_view body);

ReadyStatus check_ready(ServerState& state, const std::string& base_url = BACKEND_BASE_URL);

}  // namespace lumevra::backend
