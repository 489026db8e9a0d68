#include "context/settings.hpp"

#include <charconv>

#include <fmt/format.h>

namespace lumevra {

const std::array<std::string_view, 2> kUpdateEndpoints = {
    "https://lumevra-updates-204857.eu-central-1.objects.lumevra.app/updates/latest.json",
    "https://code.lumevra.app/quenwick/lumevra-desktop/releases/latest/download/latest.json",
};

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc() || next == p) return Error(fmt::format("invalid version {}", text));
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return Error(fmt::format("invalid version {}", text));
            ++p;
        }
    }
    // A pre-release or build suffix is allowed after the patch number.
    if (p != end && *p != '-' && *p != '+') return Error(fmt::format("invalid version {}", text));
    return v;
}

Result<AppContext> build_app_context(const EmbeddedAssets& assets) {
    AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version_text = std::string(kAppVersion);
    auto version = parse_semver(kAppVersion);
    if (!version) return std::move(version).error();
    ctx.version = *version;
    ctx.identifier = std::string(APP_IDENTIFIER);
    ctx.package_name = std::string(kPackageName);
    ctx.description = std::string(kPackageDescription);
    ctx.authors = {std::string(kPackageAuthor)};
    ctx.updater.endpoints.assign(kUpdateEndpoints.begin(), kUpdateEndpoints.end());
    ctx.updater.pubkey = std::string(generated::kUpdatePubkey);
    auto grants = resolve_grants(generated::kCapabilitiesJson, generated::kManifestsJson);
    if (!grants) return std::move(grants).error();
    ctx.grants = std::move(grants).value();
    ctx.assets = assets;
    ctx.csp_script_hash = std::string(assets.csp_script_hash);
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns"};
    ctx.services = {{"shell"}, {"dialog"}, {"opener"}, {"updater"}, {"process"}, {"log"}};
    return ctx;
}

}  // namespace lumevra
