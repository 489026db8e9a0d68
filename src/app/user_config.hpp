// The user's preferences file, config.json in the application folder.
#pragma once

#include <filesystem>
#include <string>

#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra {

// Computed afresh for every call, so a changed HOME is seen at once.
std::filesystem::path user_config_path();

// The file's JSON value, {} when there is no file.
Result<json> get_user_config();

// Sets one top-level key (taken literally) and rewrites the file whole.
Status set_user_config_key(const std::string& key, const json& value);

}  // namespace lumevra
