// The window's service grants and the gate that decides every page call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra {

struct Grant {
    bool local = true;                     // the program's embedded content
    std::vector<std::string> remote_urls;  // address patterns when not local
    std::vector<std::string> windows;      // window label patterns
    std::vector<std::string> webviews;     // web-view label patterns
    std::optional<std::string> scope;      // a scope of the grant's own
};

struct Scope {
    std::vector<json> allow;
    std::vector<json> deny;
};

struct GrantSet {
    // Operation name ("window:toggle_maximize") to the grants that cover it.
    std::map<std::string, std::vector<Grant>> main_window_grants;
    std::map<std::string, std::vector<Grant>> denials;
    std::map<std::string, Scope> service_scopes;  // by service name
    // Every operation that a service manifest names, granted or not.
    std::set<std::string> operations;
};

// Works the declaration out against the service manifests.
Result<GrantSet> resolve_grants(std::string_view capabilities_json, std::string_view manifests_json);

enum class Origin { Local, Remote };
enum class Route { Command, Service };

inline constexpr const char* kAclRefusal = "Command {} not allowed by ACL";

// Decides a call named `name` from a page of the given origin in the window
// labelled `window_label`: a program command, a granted service operation, or
// the refusal "Command {} not allowed by ACL".
Result<Route> decide_call(const GrantSet& set, Origin origin, std::string_view window_label,
                          std::string_view name);

// "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's service-wide scope; refuses with "Not allowed to open url {}{}".
Status opener_may_open(const GrantSet& set, std::string_view url,
                       const std::optional<std::string>& with);

// The shell service's open rule (a regular expression over the whole target).
Status shell_may_open(std::string_view pattern, std::string_view target);

}  // namespace lumevra
