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

// Sets one top-level key (taken literally) and rewrites the file whole, as
// one read-modify-write under a lock that other launchers honour.
Status set_user_config_key(const std::string& key, const json& value);

// Removes the temporary files that writes of the file cut short left beside
// it (".config.json.tmp-<pid>-<n>"), and nothing else.
void remove_interrupted_config_writes();

}  // namespace lumevra
