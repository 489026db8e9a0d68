// Starting the backend server (and the cloud companion beside it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/ports.hpp"
#include "backend/server_state.hpp"
#include "sys/error.hpp"

namespace lumevra::backend {

inline const std::vector<std::string> BASE_PATH_DIRS = {
    "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
inline const std::vector<std::string> NPM_CANDIDATES = {
    "/opt/homebrew/bin/npm", "/usr/local/bin/npm", "/usr/bin/npm"};
inline constexpr const char* CLOUD_BASE_URL = "https://ai.lumevra.app/v1";
inline constexpr const char* kNpmNotFound = "未找到 npm。请先 brew install node";
// Why a start under way starts nothing more (see Servers::ending).
inline constexpr const char* kEnding = "the application is ending";
inline constexpr const char* kNotStartedEnding = "no server started: the application is ending";

// The system programs the supervisor relies on; fixed per platform.
struct SupervisorTools {
    PortTools ports;
    std::vector<std::string> npm_candidates = NPM_CANDIDATES;
    std::string which = "/usr/bin/which";
};

// The base folders, then the inherited PATH's pieces not already listed.
std::string child_path_env();

Result<std::filesystem::path> find_npm(const SupervisorTools& tools = SupervisorTools{});

// The first launch mode that applies.
BackendMode choose_mode(const std::filesystem::path& home, const std::optional<std::filesystem::path>& sidecar);

// Starts the backend in the first mode that applies, then the companion.
// Fails only when the chosen mode's spawn fails, or npm is missing for it,
// or when the application began to end before the backend was started.
Status start_servers(Servers& servers, const std::filesystem::path& home,
                     const std::optional<std::filesystem::path>& sidecar,
                     const SupervisorTools& tools = SupervisorTools{});

}  // namespace lumevra::backend
