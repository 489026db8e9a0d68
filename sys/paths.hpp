// The folders of the application. They keep the layout of the product's home
// platform under the user's home folder on every platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra {

// $HOME when set and not empty, else the home recorded in the user database.
std::optional<std::filesystem::path> home_dir();

// "~/Library/Application Support/<identifier>", or "./<identifier>" without a home.
std::filesystem::path app_support_folder(std::string_view identifier);

// The window shell's resolver: fails when no home folder is known.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);
Result<std::filesystem::path> resolve_app_cache_dir(std::string_view identifier);
Result<std::filesystem::path> resolve_app_log_dir(std::string_view identifier);
// The executable's folder joined with "../Resources", as inside an app bundle.
Result<std::filesystem::path> resolve_resource_dir();

}  // namespace lumevra
