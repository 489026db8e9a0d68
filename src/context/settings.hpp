// The settings compiled into the program, and the application context that
// the window shell is built from.
#pragma once

#include <compare>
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
// The policy that the embedded pages come with: they load no frame and no
// plugin object of any address. Their scripts are not restricted, so the
// script hash has nothing to add to it.
inline constexpr std::string_view kEmbeddedContentSecurityPolicy = "frame-src 'none'; object-src 'none'";

// A semantic version: "MAJOR.MINOR.PATCH", an optional pre-release after
// "-" and optional build metadata after "+".
struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers, in order
    std::string build;             // kept as written; never part of the order

    // Precedence: a pre-release comes before its release; numeric identifiers
    // compare as numbers, others as ASCII text, and a numeric one before any
    // other; with an equal start, more identifiers come later. Build metadata
    // is ignored, so versions that differ only in it are equal.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};
// Fails with "invalid version {}" for anything but a whole, strict version.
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
    // Sent with every embedded file the asset protocol serves.
    std::string content_security_policy;
    std::vector<std::string> bundle_icons;
    // Services in the order run() registers them.
    std::vector<ServiceRegistration> services;
};

// The update manifest endpoints, asked in this order, and the public key.
// Both are fixed when the program is built; nothing changes them at run time.
std::vector<std::string> compiled_update_endpoints();
std::string_view compiled_update_pubkey();

// Builds the context once; reads nothing from outside.
Result<AppContext> build_app_context(const EmbeddedAssets& assets);

}  // namespace lumevra
