/*
 * Builds the program's AppContext from compile-time constants, and provides the semantic-version
 * parser and ordering that it and the updater depend on. compiled_update_endpoints splits a
 * generated newline-separated list into endpoint strings. parse_semver checks a version text and
 * splits it into core numbers, pre-release identifiers and build metadata, and SemVer's <=> ranks
 * the results. build_app_context parses kAppVersion first, so a malformed version fails the whole
 * context. It then resolves grants from generated JSON and fills the remaining fields from
 * constants and the given assets.
 */
#include "context/settings.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace lumevra {

namespace generated {
// One address per line; made from the build's update options with the key.
extern const std::string_view kUpdateEndpointList;
}  // namespace generated

// Empty lines are skipped, so a trailing newline or a blank line adds no endpoint, and an empty
// list gives an empty vector; "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> compiled_update_endpoints() {
    std::vector<std::string> out;
    std::string_view rest = generated::kUpdateEndpointList;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty()) out.emplace_back(line);
        // The last line has no newline, so find returned npos and substr already took the rest.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view compiled_update_pubkey() { return generated::kUpdatePubkey; }

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty identifier fails, which also rejects empty dot-separated parts such as the middle one
// in "rc..1".
bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// "0" or digits without a leading zero.
bool is_number(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

// The result always has at least one part: "" gives {""} and "a." gives {"a", ""}, so callers see
// empty pieces and can reject them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// Numeric identifiers carry no leading zeros, so a longer one is larger.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // With no leading zeros, a longer number is larger: "10" against "9" is decided by size 2
        // against 1, with no conversion.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one, so "1" comes before "alpha".
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

// Fields are compared in priority order and the first difference decides: 1.2.3 against 1.10.0 is
// decided at minor, 2 < 10.
std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A release comes after every pre-release of it.
    if (pre.empty() != other.pre.empty())
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Identifiers are compared pairwise up to the shorter list. For "alpha" against "alpha.1", the
    // first pair is equal and the size check below puts "alpha" first.
    size_t n = std::min(pre.size(), other.pre.size());
    for (size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(pre[i], other.pre[i]); c != 0) return c;
    return pre.size() <=> other.pre.size();
}

// Suffixes are removed from the right: build metadata after the first '+', then the pre-release
// after the first '-' in what remains, then the three core numbers. Build goes first because its
// identifiers may contain '-'. For "1.2.3-rc.1+exp-7", build is "exp-7", pre is {"rc", "1"}, and
// the core is 1, 2, 3.
Result<SemVer> parse_semver(std::string_view text) {
    auto invalid = [&] { return Error(fmt::format("invalid version {}", text)); };
    std::string_view rest = text;
    SemVer v;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto id : split_dots(build))
            if (!is_identifier(id)) return invalid();
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (auto minus = rest.find('-'); minus != std::string_view::npos) {
        for (auto id : split_dots(rest.substr(minus + 1))) {
            // Numeric pre-release identifiers must not have leading zeros, so "01" is rejected
            // here; build identifiers have no such rule.
            if (!is_identifier(id) || (is_digits(id) && !is_number(id))) return invalid();
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, minus);
    }
    auto core = split_dots(rest);
    if (core.size() != 3) return invalid();
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    for (size_t i = 0; i < 3; ++i) {
        if (!is_number(core[i])) return invalid();
        // A value too large for unsigned passes is_number but fails here with result_out_of_range,
        // so the version is rejected.
        auto [end, ec] = std::from_chars(core[i].data(), core[i].data() + core[i].size(), *parts[i]);
        if (ec != std::errc() || end != core[i].data() + core[i].size()) return invalid();
    }
    return v;
}

Result<AppContext> build_app_context(const EmbeddedAssets& assets) {
    AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version_text = std::string(kAppVersion);
    auto version = parse_semver(kAppVersion);
    // On failure, the parse error is returned as is and no context is built.
    if (!version) return std::move(version).error();
    ctx.version = *version;
    ctx.identifier = std::string(APP_IDENTIFIER);
    ctx.package_name = std::string(kPackageName);
    ctx.description = std::string(kPackageDescription);
    ctx.authors = {std::string(kPackageAuthor)};
    ctx.updater.endpoints = compiled_update_endpoints();
    ctx.updater.pubkey = std::string(compiled_update_pubkey());
    auto grants = resolve_grants(generated::kCapabilitiesJson, generated::kManifestsJson);
    if (!grants) return std::move(grants).error();
    ctx.grants = std::move(grants).value();
    ctx.assets = assets;
    ctx.csp_script_hash = std::string(assets.csp_script_hash);
    ctx.content_security_policy = std::string(kEmbeddedContentSecurityPolicy);
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns"};
    // Listed in registration order, which the services field promises.
    ctx.services = {{"shell"}, {"dialog"}, {"opener"}, {"updater"}, {"process"}, {"log"}};
    return ctx;
}

}  // namespace lumevra
