/*
 * Turns a capabilities declaration and the service manifests into a GrantSet, then gates page
 * calls against it. resolve_grants lists every declared operation, expands each permission and
 * denial into operation names through expand, and keeps the scopes as raw JSON. decide_call and
 * opener_may_open then only read that set; shell_may_open checks a pattern directly.
 */
#include "context/grants.hpp"

#include <regex>

#include <fmt/format.h>

namespace lumevra {

namespace {

// "window:allow-set-focus" -> "window:set_focus".
std::string operation_of_permission(std::string_view service, std::string_view rest) {
    // Skips the six characters of "allow-", a prefix the caller has already checked.
    std::string op(rest.substr(6));  // after "allow-"
    for (auto& c : op) if (c == '-') c = '_';
    return fmt::format("{}:{}", service, op);
}

Status expand(const json& manifests, const std::string& permission, std::vector<std::string>& out,
              int depth) {
    // depth counts the sets entered so far, so anything reached through five nested sets fails,
    // whatever it names.
    if (depth > 4) return Error(fmt::format("permission set nests too deep: {}", permission));
    auto colon = permission.find(':');
    if (colon == std::string::npos) return Error(fmt::format("unknown permission {}", permission));
    std::string service = permission.substr(0, colon);
    std::string rest = permission.substr(colon + 1);
    auto m = manifests.find(service);
    if (m == manifests.end()) return Error(fmt::format("unknown service in permission {}", permission));
    // Three forms are tried in order: "allow-" names a single operation, a name under "sets"
    // expands each member recursively, and a key of the manifest itself lists bare operation
    // names.
    if (rest.rfind("allow-", 0) == 0) {
        std::string op = operation_of_permission(service, rest);
        const auto& ops = m->value("operations", json::array());
        // The comparison starts past the colon, which drops the service prefix: for
        // "window:allow-set-focus", "set_focus" must appear in the manifest's operations.
        if (std::find(ops.begin(), ops.end(), op.substr(colon + 1)) == ops.end())
            return Error(fmt::format("unknown operation in permission {}", permission));
        out.push_back(op);
        return {};
    }
    if (m->contains("sets") && (*m)["sets"].contains(rest)) {
        for (const auto& member : (*m)["sets"][rest]) {
            auto st = expand(manifests, member.get<std::string>(), out, depth + 1);
            if (!st) return st;
        }
        return {};
    }
    if (m->contains(rest)) {
        // These names get the service prefix but are not checked against the manifest's
        // operations.
        for (const auto& op : (*m)[rest]) out.push_back(fmt::format("{}:{}", service, op.get<std::string>()));
        return {};
    }
    return Error(fmt::format("unknown permission {}", permission));
}

}  // namespace

Result<GrantSet> resolve_grants(std::string_view capabilities_json, std::string_view manifests_json) {
    auto caps = parse_json(capabilities_json);
    if (!caps) return std::move(caps).error().context("capabilities are not valid");
    auto manifests = parse_json(manifests_json);
    if (!manifests) return std::move(manifests).error().context("service manifests are not valid");

    // Every declared operation goes into set.operations, granted or not, so decide_call can tell
    // service names from program commands.
    GrantSet set;
    try {
        for (const auto& [service, manifest] : manifests->items())
            for (const auto& op : manifest.value("operations", json::array()).get<std::vector<std::string>>())
                set.operations.insert(fmt::format("{}:{}", service, op));

        // One grant is built from the top-level fields and copied under every operation of both
        // "permissions" and "deny", so all entries share the same origin and window patterns.
        Grant grant;
        grant.local = caps->value("local", true);
        grant.remote_urls = caps->value("remote", std::vector<std::string>{});
        grant.windows = caps->value("windows", std::vector<std::string>{});
        grant.webviews = caps->value("webviews", std::vector<std::string>{});

        auto fill = [&](const char* key, std::map<std::string, std::vector<Grant>>& table) -> Status {
            const json permissions = caps->value(key, json::array());
            for (const auto& permission : permissions) {
                std::vector<std::string> ops;
                auto st = expand(*manifests, permission.get<std::string>(), ops, 0);
                if (!st) return st;
                for (auto& op : ops) table[op].push_back(grant);
            }
            return {};
        };
        if (auto st = fill("permissions", set.main_window_grants); !st) return std::move(st).error();
        if (auto st = fill("deny", set.denials); !st) return std::move(st).error();

        const json scopes = caps->value("scopes", json::object());
        for (const auto& [service, scope] : scopes.items()) {
            Scope s;
            s.allow = scope.value("allow", std::vector<json>{});
            s.deny = scope.value("deny", std::vector<json>{});
            set.service_scopes[service] = std::move(s);
        }
    } catch (const json::exception& e) {
        // Type mismatches in either document, such as a permission that is not a string, arrive
        // here as json exceptions and become a single error.
        return Error(fmt::format("capabilities are not valid: {}", e.what()));
    }
    return set;
}

// Only '*' is special, and a mismatch backtracks to the most recent star. For "a*c" against
// "abbc", the 'c' fails on each 'b' and the star absorbs one more character each time until 'c'
// meets 'c'. Trailing stars match an empty rest, so "ab*" matches "ab".
bool glob_match(std::string_view p, std::string_view t) {
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') { star = pi++; mark = ti; }
        else if (pi < p.size() && p[pi] == t[ti]) { ++pi; ++ti; }
        else if (star != std::string_view::npos) { pi = star + 1; ti = ++mark; }
        else return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

namespace {

bool grant_matches(const Grant& g, Origin origin, std::string_view window_label) {
    // A local grant never covers a remote page, and a remote grant never covers a local page; a
    // grant with no window patterns matches nothing.
    if ((origin == Origin::Local) != g.local) return false;
    for (const auto& w : g.windows)
        if (glob_match(w, window_label)) return true;
    return false;
}

bool any_matches(const std::map<std::string, std::vector<Grant>>& table, std::string_view name,
                 Origin origin, std::string_view window_label) {
    auto it = table.find(std::string(name));
    if (it == table.end()) return false;
    for (const auto& g : it->second)
        if (grant_matches(g, origin, window_label)) return true;
    return false;
}

}  // namespace

Result<Route> decide_call(const GrantSet& set, Origin origin, std::string_view window_label,
                          std::string_view name) {
    // Whether a name is a service operation depends only on the manifests' operation list, not on
    // any grant.
    bool is_service = set.operations.count(std::string(name)) > 0;
    // The program's own commands need no grant from its embedded content.
    if (!is_service && origin == Origin::Local) return Route::Command;
    // A denial for the same operation, origin and window outweighs any grant.
    if (!any_matches(set.denials, name, origin, window_label) &&
        any_matches(set.main_window_grants, name, origin, window_label))
        return is_service ? Route::Service : Route::Command;
    return Error(fmt::format(kAclRefusal, name));
}

Status opener_may_open(const GrantSet& set, std::string_view url,
                       const std::optional<std::string>& with) {
    auto refuse = [&] {
        return Error(fmt::format("Not allowed to open url {}{}", url,
                                 with ? fmt::format(" with {}", *with) : std::string()));
    };
    // Without an opener scope, every url is refused. Deny entries are checked before allow
    // entries, and entries without a string "url" are skipped. An unmatched url is refused, and
    // `with` appears only in the refusal text.
    auto it = set.service_scopes.find("opener");
    if (it == set.service_scopes.end()) return refuse();
    auto matches = [&](const json& entry) {
        return entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
               glob_match(entry["url"].get<std::string>(), url);
    };
    for (const auto& d : it->second.deny)
        if (matches(d)) return refuse();
    for (const auto& a : it->second.allow)
        if (matches(a)) return {};
    return refuse();
}

Status shell_may_open(std::string_view pattern, std::string_view target) {
    try {
        // An invalid pattern is caught and treated as no match; regex_search accepts a match
        // anywhere in the target.
        std::regex re{std::string(pattern)};
        if (std::regex_search(std::string(target), re)) return {};
    } catch (const std::regex_error&) {
    }
    return Error(fmt::format("Not allowed to open {}: the target does not match {}", target, pattern));
}

}  // namespace lumevra
