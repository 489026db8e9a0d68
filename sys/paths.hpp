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

// The folder that XDG_DOWNLOAD_DIR names in the text of a user-dirs.dirs
// file, "$HOME" standing for `home`; the last such line counts. nullopt
// when no line sets it.
std::optional<std::filesystem::path> xdg_download_dir_in(std::string_view user_dirs,
                                                         const std::filesystem::path& home);
// The user's download folder: the XDG download folder of user-dirs.dirs (in
// $XDG_CONFIG_HOME, else ~/.config), or ~/Downloads where none is set or the
// one set is the home folder itself. Fails when no home folder is known.
// Nothing is created here.
Result<std::filesystem::path> user_download_dir();

}  // namespace lumevra
