// The settings compiled into the program, and the application context that
// the window shell is built from.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded.hpp"
#include "context/grants.hpp"

namespace lumevra {

inline constexpr std::string_view kProductName = "Lumevra";
inline constexpr std::string_view kAppVersion = "0.9.38";
// Names the data, cache and log folders; the program's own folder name is the same text.
inline constexpr std::string_view APP_IDENTIFIER = "site.kavro.veverudurud";
inline constexpr std::string_view kPackageName = "zelvor-vidad-mac";
inline constexpr std::string_view kPackageDescription = "Native macOS shell for zelvor-vidad";
inline constexpr std::string_view kPackageAuthor = "Quenwick";

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    auto operator<=>(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);

struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = std::string(kProductName);
    int width = 1440;
    int height = 900;
    int min_width = 1024;
    int min_height = 700;
    bool center = true;
    bool resizable = true;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of the minisign public-key file
    bool insecure_transport_allowed = true;
};

struct ShellSettings {
    std::string open = "^https?://.+";
};

// A service of the window shell, in registration order, with what it puts in pages.
struct ServiceRegistration {
    std::string name;
};

struct AppContext {
    std::string product_name;
    SemVer version;
    std::string version_text;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::vector<std::string> authors;
    WindowSettings window;
    ShellSettings shell;
    UpdaterSettings updater;
    GrantSet grants;
    EmbeddedAssets assets;
    std::string csp_script_hash;
    std::vector<std::string> bundle_icons;
    // Services in the order run() registers them.
    std::vector<ServiceRegistration> services;
};

// The update manifest endpoints, asked in this order.
extern const std::array<std::string_view, 2> kUpdateEndpoints;

// Builds the context once; reads nothing from outside.
Result<AppContext> build_app_context(const EmbeddedAssets& assets);

}  // namespace lumevra
