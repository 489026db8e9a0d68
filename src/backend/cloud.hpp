// The cloud companion: a sibling server project started beside the backend.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/server_state.hpp"

namespace lumevra::backend {

struct SupervisorTools;

struct EnvPair {
    std::string key;
    std::string value;
    bool operator==(const EnvPair&) const = default;
};

std::optional<EnvPair> parse_env_line(std::string_view line);
std::vector<EnvPair> parse_env_file(std::string_view text);

// Starts `../cloud-server` with npm when it is there; every failure is logged
// and skipped.
void start_cloud_server(const std::filesystem::path& home, const std::string& path_list, Servers& servers,
                        const SupervisorTools& tools);

}  // namespace lumevra::backend
