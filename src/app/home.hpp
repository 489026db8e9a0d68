// Finding the backend home and checking that the backend is installed there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.hpp"

namespace lumevra {

inline constexpr const char* kSetupTarget = "zelvor_vidad_mac_lib::setup";
inline constexpr const char* kAppTarget = "zelvor_vidad_mac_lib";

struct HomeCandidate {
    std::string label;
    std::filesystem::path path;
    // Found by walking up from the working folder, where anyone may have left
    // a folder of that name: used only when this user or root owns it and not
    // every user may write in it.
    bool checked_owner = false;
};

// Where the candidates come from; a missing source leaves its candidates out.
struct HomeSources {
    std::optional<std::string> env_home;          // ZELVOR_VIDAD_HOME, when valid UTF-8
    std::optional<std::filesystem::path> app_data;  // the resolver's data folder
    std::optional<std::filesystem::path> exe;       // the running executable
    std::optional<std::filesystem::path> cwd;
    static HomeSources from_process(const Result<std::filesystem::path>& app_data_dir);
};

std::vector<HomeCandidate> home_candidates(const HomeSources& sources);

std::string home_not_found_message(const std::vector<HomeCandidate>& candidates);

// The first candidate holding backend/package.json and frontend/package.json.
Result<std::filesystem::path> resolve_zelvor_home(const HomeSources& sources);

// Dependencies installed, front end built, configs/config.yaml present (made
// from its example when missing).
Status check_install(const std::filesystem::path& home);

// A path as text, with bytes that are not UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace lumevra
