// The window's service grants as the build works them out, and the gate that
// decides each page call, the opener's scope and the shell's open rule.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "context/embedded.hpp"
#include "context/grants.hpp"
#include "context/settings.hpp"

namespace {

using lumevra::GrantSet;
using lumevra::Origin;
using lumevra::Route;

// Resolves the generated capability and manifest JSON once, on first use, into a function-local
// static that every test shares. A failed resolve throws, so each test that calls this fails with
// the resolver's own message.
const GrantSet& grants() {
    static const GrantSet set = [] {
        auto r = lumevra::resolve_grants(lumevra::generated::kCapabilitiesJson,
                                         lumevra::generated::kManifestsJson);
        // gtest's ASSERT macros only work in functions returning void, so a failure here is raised
        // as an exception instead.
        if (!r) throw std::runtime_error(r.error().message());
        return std::move(r).value();
    }();
    return set;
}

// Takes the text before the first colon, so "window:close" gives "window". A name without a colon
// yields npos, and substr then returns the whole name.
std::string service_of(const std::string& op) { return op.substr(0, op.find(':')); }

// Each granted operation must hold exactly one or two grants; any other count is reported by name.
// 53 doubled plus 55 single equals the 108 operations.
TEST(Grants, OneHundredAndEightOperations) {
    EXPECT_EQ(grants().main_window_grants.size(), 108u);
    size_t doubled = 0, single = 0;
    for (const auto& [op, list] : grants().main_window_grants) {
        if (list.size() == 2) ++doubled;
        else if (list.size() == 1) ++single;
        else ADD_FAILURE() << op << " holds " << list.size() << " grants";
    }
    EXPECT_EQ(doubled, 53u);
    EXPECT_EQ(single, 55u);
    EXPECT_TRUE(grants().denials.empty());
}

// The rows below add up to 108 operations and 53 doubled. This matches the totals of the previous
// test, broken down by service.
TEST(Grants, PerServiceCountsAndWhichHoldTwo) {
    struct Row {
        size_t ops;
        size_t doubled;
    };
    // Declared twice: the default sets of app, event, path, webview and window,
    // and the shell's open; close, set focus and set title only once.
    const std::map<std::string, Row> expected = {
        {"app", {8, 8}},     {"dialog", {3, 0}}, {"event", {4, 4}},     {"image", {5, 0}},
        {"log", {1, 0}},     {"menu", {22, 0}},  {"opener", {2, 0}},    {"path", {8, 8}},
        {"process", {2, 0}}, {"resources", {1, 0}}, {"shell", {1, 1}},  {"tray", {12, 0}},
        {"updater", {4, 0}}, {"webview", {4, 4}},  {"window", {31, 28}},
    };
    std::map<std::string, Row> got;
    for (const auto& [op, list] : grants().main_window_grants) {
        // map::operator[] value-initialises a new Row, so both counters of a service start at
        // zero.
        auto& row = got[service_of(op)];
        ++row.ops;
        if (list.size() == 2) ++row.doubled;
    }
    // Comparing sizes first catches a service that is granted but not expected. Such a service
    // would never be visited by the loop over expected.
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [service, row] : expected) {
        EXPECT_EQ(got[service].ops, row.ops) << service;
        EXPECT_EQ(got[service].doubled, row.doubled) << service;
    }
}

// Each grant must be exactly local, for the single window "main", with no remote addresses, no
// webview and no scope. If any field widens, this test fails.
TEST(Grants, EveryGrantIsLocalForWindowMainOnly) {
    for (const auto& [op, list] : grants().main_window_grants) {
        for (const auto& g : list) {
            EXPECT_TRUE(g.local) << op;
            EXPECT_TRUE(g.remote_urls.empty()) << op;
            EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << op;
            EXPECT_TRUE(g.webviews.empty()) << op;
            EXPECT_FALSE(g.scope.has_value()) << op;
        }
    }
}

// Each listed name must be absent from the grants but present in the manifests. The gate must
// refuse it for the local main window with the ACL message, rather than treat it as a program
// command.
TEST(Grants, OperationsThatAreNotGranted) {
    const char* refused[] = {
        "shell:execute", "shell:spawn", "shell:stdin_write", "shell:kill", "opener:open_path",
        "app:hide", "app:show", "app:default_window_icon", "app:set_theme", "app:set_dock_visibility",
        "app:data_store_identifiers", "app:remove_data_store",
        "window:create", "window:destroy", "window:minimize", "window:maximize", "window:unmaximize",
        "window:show", "window:hide", "window:set_size", "window:set_position", "window:set_fullscreen",
        "window:set_always_on_top", "window:start_dragging",
        "webview:create", "webview:print", "webview:set_zoom", "webview:clear_browsing_data",
    };
    for (const char* op : refused) {
        EXPECT_EQ(grants().main_window_grants.count(op), 0u) << op;
        // Known to a manifest, so the gate treats it as a service operation.
        EXPECT_EQ(grants().operations.count(op), 1u) << op;
        auto r = lumevra::decide_call(grants(), Origin::Local, "main", op);
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error().message(), std::string("Command ") + op + " not allowed by ACL");
    }
}

// The opener is the only service with a scope. Its allow list is compared as a vector, so both the
// four patterns and their order must match.
TEST(Grants, OpenerScopeAllowsFourPatternsInOrder) {
    auto it = grants().service_scopes.find("opener");
    ASSERT_NE(it, grants().service_scopes.end());
    const std::vector<lumevra::json> allow = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    EXPECT_EQ(it->second.allow, allow);
    EXPECT_TRUE(it->second.deny.empty());
    EXPECT_EQ(grants().service_scopes.size(), 1u);
}

// The context built from the embedded assets must carry the same operations with the same number
// of grants each. Sizes are checked first, then every operation of the shared set is looked up.
TEST(Grants, ContextCarriesTheSameGrantSet) {
    auto ctx = lumevra::build_app_context(lumevra::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->grants.main_window_grants.size(), grants().main_window_grants.size());
    for (const auto& [op, list] : grants().main_window_grants) {
        auto it = ctx->grants.main_window_grants.find(op);
        ASSERT_NE(it, ctx->grants.main_window_grants.end()) << op;
        EXPECT_EQ(it->second.size(), list.size()) << op;
    }
}

// One row of the gate table; `name` becomes the test's name and its printed form.
struct DecideCase {
    const char* name;
    Origin origin;
    const char* window;
    const char* call;
    std::optional<Route> route;  // nullopt: refused
};

// Without this, gtest would print the struct's raw bytes in failure messages; here only the case
// name is shown.
void PrintTo(const DecideCase& c, std::ostream* os) { *os << c.name; }

class DecideCall : public ::testing::TestWithParam<DecideCase> {};

// A case with a route must be let through with exactly that route. A refused case must fail with
// the exact ACL message built from the call name.
TEST_P(DecideCall, RouteOrRefusal) {
    const auto& c = GetParam();
    auto r = lumevra::decide_call(grants(), c.origin, c.window, c.call);
    if (c.route) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *c.route);
    } else {
        ASSERT_FALSE(r) << "let through";
        EXPECT_EQ(r.error().message(), std::string("Command ") + c.call + " not allowed by ACL");
    }
}

// The cases show the gate's rules: a remote origin is refused for every call listed, even program
// commands and event:listen. Local unknown names such as "foo:bar" go to the command dispatcher,
// and service calls need the window label "main" exactly, not "main2" or "settings". Service names
// are case-sensitive, so "Updater:check" is not the updater.
INSTANTIATE_TEST_SUITE_P(
    Gate, DecideCall,
    ::testing::Values(
        DecideCase{"local_program_command", Origin::Local, "main", "check_ready", Route::Command},
        DecideCase{"remote_program_command", Origin::Remote, "main", "check_ready", std::nullopt},
        DecideCase{"remote_token_store", Origin::Remote, "main", "auth_load_refresh_token", std::nullopt},
        DecideCase{"local_update_check", Origin::Local, "main", "updater:check", Route::Service},
        DecideCase{"remote_update_check", Origin::Remote, "main", "updater:check", std::nullopt},
        DecideCase{"local_minimize", Origin::Local, "main", "window:minimize", std::nullopt},
        DecideCase{"local_toggle_maximize", Origin::Local, "main", "window:toggle_maximize", Route::Service},
        DecideCase{"local_close_named_alone", Origin::Local, "main", "window:close", Route::Service},
        DecideCase{"local_message_dialog", Origin::Local, "main", "dialog:message", Route::Service},
        DecideCase{"local_relaunch", Origin::Local, "main", "process:restart", Route::Service},
        DecideCase{"local_event_listen", Origin::Local, "main", "event:listen", Route::Service},
        DecideCase{"remote_event_listen", Origin::Remote, "main", "event:listen", std::nullopt},
        DecideCase{"other_window_service", Origin::Local, "settings", "updater:check", std::nullopt},
        DecideCase{"window_label_is_not_a_prefix_match", Origin::Local, "main2", "window:toggle_maximize",
                   std::nullopt},
        DecideCase{"local_unknown_name_goes_to_the_dispatcher", Origin::Local, "main", "foo:bar", Route::Command},
        DecideCase{"remote_unknown_name", Origin::Remote, "main", "foo:bar", std::nullopt},
        DecideCase{"service_name_differing_in_case_is_not_the_service", Origin::Remote, "main", "Updater:check",
                   std::nullopt}),
    [](const ::testing::TestParamInfo<DecideCase>& p) { return std::string(p.param.name); });

// The refusal text quotes the address unchanged, so a leading space gives two spaces after "url".
// When an application is named, " with <name>" is appended. An empty address is refused with
// nothing after "url ".
TEST(OpenerScope, AllowedAndRefusedAddresses) {
    struct Case {
        const char* url;
        std::optional<std::string> with;
        const char* refusal;  // null: allowed
    };
    const Case cases[] = {
        {"mailto:someone@example.org", std::nullopt, nullptr},
        {"tel:+4930123", std::nullopt, nullptr},
        {"http://127.0.0.1:5679/", std::nullopt, nullptr},
        {"https://example.org/a?b=c", std::nullopt, nullptr},
        {"https://example.org/", std::string("firefox"), nullptr},
        {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
        {"file:///etc/passwd", std::string("firefox"), "Not allowed to open url file:///etc/passwd with firefox"},
        {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
        {"/etc/passwd", std::nullopt, "Not allowed to open url /etc/passwd"},
        {"ftp://example.org/", std::nullopt, "Not allowed to open url ftp://example.org/"},
        {" https://example.org/", std::nullopt, "Not allowed to open url  https://example.org/"},
        {"", std::nullopt, "Not allowed to open url "},
    };
    for (const auto& c : cases) {
        auto st = lumevra::opener_may_open(grants(), c.url, c.with);
        if (!c.refusal) {
            EXPECT_TRUE(st) << c.url << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st) << c.url;
            EXPECT_EQ(st.error().message(), c.refusal);
        }
    }
}

// A default GrantSet has no opener scope, and without one every address is refused.
TEST(OpenerScope, WithoutAScopeNothingOpens) {
    GrantSet empty;
    auto st = lumevra::opener_may_open(empty, "https://example.org/", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Not allowed to open url https://example.org/");
}

TEST(ShellOpen, OnlyHttpAndHttpsWithSomethingAfterTheSlashes) {
    auto ctx = lumevra::build_app_context(lumevra::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().message();
    const std::string& pattern = ctx->shell.open;
    ASSERT_EQ(pattern, "^https?://.+");
    struct Case {
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.org/", true}, {"http://x", true},       {"https://", false},
        {"http://", false},             {"mailto:a@b", false},    {"tel:1", false},
        {"file:///x", false},           {"/usr/bin/ls", false},   {" https://x", false},
        {"xhttps://x", false},          {"HTTPS://x", false},     {"", false},
    };
    for (const auto& c : cases) {
        auto st = lumevra::shell_may_open(pattern, c.target);
        EXPECT_EQ(static_cast<bool>(st), c.allowed) << "[" << c.target << "]";
    }
}

// '*' matches any run of characters, including none; every other character must match literally
// and case-sensitively, and the whole text must be consumed. For example, "*a" against "aaa"
// matches by letting '*' take "aa", while "a*b*c" against "acb" fails because c must come last.
TEST(GlobMatch, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"", "", true},          {"", "a", false},         {"*", "", true},
        {"*", "anything", true}, {"a", "a", true},         {"a", "ab", false},
        {"ab", "a", false},      {"a*c", "abc", true},     {"a*c", "ac", true},
        {"a*c", "abd", false},   {"*b*", "abc", true},     {"*b*", "acd", false},
        {"a*b*c", "aXbYc", true}, {"a*b*c", "acb", false}, {"**", "x", true},
        {"main", "main", true},  {"main", "Main", false},  {"main", "main2", false},
        {"http://*", "http://", true}, {"http://*", "https://x", false},
        {"*.png", "a.png.txt", false}, {"*a", "aaa", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumevra::glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

// Each bad entry makes the whole resolve fail rather than be skipped. The cases cover an operation
// missing from the service's manifest, a service with no manifest, a name that is neither "allow-"
// nor a known set, and a permission without a service part.
TEST(ResolveGrants, FaultyDeclarationsFailInsteadOfGrantingLess) {
    const std::string manifests = R"({"window": {"operations": ["close", "minimize"], "default": ["close"]}})";
    struct Case {
        const char* name;
        std::string capabilities;
        std::string manifests;
        const char* message;  // outermost text
    };
    const Case cases[] = {
        {"unknown_operation", R"({"windows": ["main"], "permissions": ["window:allow-fly"]})", manifests,
         "unknown operation in permission window:allow-fly"},
        {"unknown_service", R"({"windows": ["main"], "permissions": ["tray:default"]})", manifests,
         "unknown service in permission tray:default"},
        {"unknown_set", R"({"windows": ["main"], "permissions": ["window:everything"]})", manifests,
         "unknown permission window:everything"},
        {"no_service_part", R"({"windows": ["main"], "permissions": ["default"]})", manifests,
         "unknown permission default"},
        {"capabilities_not_json", "{", manifests, "capabilities are not valid"},
        {"manifests_not_json", R"({"permissions": []})", "[", "service manifests are not valid"},
    };
    for (const auto& c : cases) {
        auto r = lumevra::resolve_grants(c.capabilities, c.manifests);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

// "window:default" expands to title and is listed twice, so title holds two grants: repeats are
// not merged. "allow-close" adds one grant for close. Minimize appears in `operations`, which
// holds every manifest operation with its service prefix, but it is never granted.
TEST(ResolveGrants, SmallDeclarationResolves) {
    const std::string manifests =
        R"({"window": {"operations": ["close", "minimize", "title"], "default": ["title"]}})";
    const std::string caps =
        R"({"windows": ["main"], "local": true, "permissions": ["window:default", "window:allow-close", "window:default"]})";
    auto r = lumevra::resolve_grants(caps, manifests);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->operations, (std::set<std::string>{"window:close", "window:minimize", "window:title"}));
    ASSERT_EQ(r->main_window_grants.size(), 2u);
    EXPECT_EQ(r->main_window_grants.at("window:title").size(), 2u);
    EXPECT_EQ(r->main_window_grants.at("window:close").size(), 1u);
    EXPECT_EQ(r->main_window_grants.count("window:minimize"), 0u);
}

}  // namespace
