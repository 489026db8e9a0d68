// The update check against scripted loopback servers: endpoints in order,
// which answers pass over to the next endpoint and which end the check, and
// the version comparison.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../fixtures/update_server.hpp"
#include "context/updater.hpp"
#include "sys/http.hpp"

namespace lumevra {
namespace {

namespace fx = lumevra::fixtures;

// The comma expression runs http_global_init once during static initialization, before any test
// sends a request.
const bool curl_ready = (http_global_init(), true);

// Dereferenced without a check, so the literal must always parse.
const SemVer kCurrent = *parse_semver("0.9.38");

// Builds the manifest text the fake servers send. With with_platform false, only the linux-x86_64
// entry is left out, so `platforms` is still an object but has no package for this platform. The
// package URLs point at port 1 and are never fetched; tests only compare them.
std::string manifest(const std::string& version, bool with_platform = true) {
    json m = json::object();
    m["version"] = version;
    m["notes"] = "修复若干问题";
    m["pub_date"] = "2026-12-20T08:00:00Z";
    m["platforms"] = json::object();
    if (with_platform)
        m["platforms"]["linux-x86_64"] = json{{"url", "http://127.0.0.1:1/pkg"}, {"signature", "c2ln"}};
    m["platforms"]["darwin-aarch64"] = json{{"url", "http://127.0.0.1:1/mac"}, {"signature", "bWFj"}};
    return m.dump();
}

// The current version is passed both parsed and as text; the tests expect current_version in the
// result to echo that text.
Result<std::optional<UpdateInfo>> check(const std::vector<std::string>& endpoints,
                                        CheckLimits limits = {}) {
    return check_for_update(endpoints, kCurrent, "0.9.38", limits);
}

// An address where nothing listens: the port of a server that has gone.
std::string dead_endpoint() {
    // The server is destroyed when the function returns, after its URL has been taken.
    fx::UpdateServer gone;
    return gone.url("/latest.json");
}

// A refused connection passes the check on to the next endpoint. Every field then comes from the
// second manifest, and url and signature come from its linux-x86_64 entry rather than the darwin
// one.
TEST(UpdateCheck, FirstEndpointDownSecondNewer) {
    fx::UpdateServer second;
    second.set("/latest.json", fx::Canned::ok(manifest("0.9.39")));
    auto r = check({dead_endpoint(), second.url("/latest.json")});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, "0.9.39");
    EXPECT_EQ((*r)->current_version, "0.9.38");
    EXPECT_EQ((*r)->notes, "修复若干问题");
    EXPECT_EQ((*r)->date, "2026-12-20T08:00:00Z");
    EXPECT_EQ((*r)->url, "http://127.0.0.1:1/pkg");
    EXPECT_EQ((*r)->signature, "c2ln");
}

// A 204 is a final answer meaning "no update". The result is a success with an empty optional, and
// the second endpoint receives no request at all.
TEST(UpdateCheck, NoContentEndsTheCheckWithoutAskingFurther) {
    fx::UpdateServer first, second;
    first.set("/latest.json", fx::Canned::status_only(204, "No Content"));
    second.set("/latest.json", fx::Canned::ok(manifest("0.9.39")));
    auto r = check({first.url("/latest.json"), second.url("/latest.json")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(first.count("/latest.json"), 1u);
    EXPECT_EQ(second.requests().size(), 0u);
}

// Each reply is either an error status or a body that is not a valid manifest: HTML, an object
// without `version`, an unparsable version, or an array. Each of these moves on to the second
// endpoint. Fresh servers per case keep the request counts at zero.
TEST(UpdateCheck, FailingOrNonManifestFirstEndpointPassesToTheSecond) {
    const fx::Canned firsts[] = {
        fx::Canned::status_only(500, "Internal Server Error"),
        fx::Canned::status_only(404, "Not Found"),
        fx::Canned::ok("<html>maintenance</html>", "text/html"),
        fx::Canned::ok("{\"message\": \"bucket is empty\"}"),
        fx::Canned::ok(manifest("not-a-version")),
        fx::Canned::ok("[1, 2, 3]"),
    };
    for (const auto& first_reply : firsts) {
        fx::UpdateServer first, second;
        first.set("/latest.json", first_reply);
        second.set("/latest.json", fx::Canned::ok(manifest("0.9.40")));
        auto r = check({first.url("/latest.json"), second.url("/latest.json")});
        ASSERT_TRUE(r) << r.error().message();
        // The failing case's body is printed so the row that broke is visible.
        ASSERT_TRUE(r->has_value()) << *first_reply.body;
        EXPECT_EQ((*r)->version, "0.9.40");
        EXPECT_EQ(second.count("/latest.json"), 1u);
    }
}

// The versions are compared by precedence. A pre-release of the same core version is older
// (0.9.38-rc.1), and build metadata does not count (0.9.38+linux.2 equals 0.9.38). Numeric parts
// compare as numbers, so 0.10.0 is newer than 0.9.38. The second server offers 9.9.9, so a request
// reaching it would show that the first answer failed to end the search.
TEST(UpdateCheck, OnlyANewerVersionIsAnUpdate) {
    const std::pair<const char*, bool> versions[] = {
        {"0.9.38", false}, {"0.9.37", false}, {"0.9.38-rc.1", false}, {"0.9.38+linux.2", false},
        {"0.1.0", false},  {"0.9.39-rc.1", true}, {"0.10.0", true},  {"0.9.39", true}, {"1.0.0-alpha", true},
    };
    for (const auto& [version, newer] : versions) {
        fx::UpdateServer first, second;
        first.set("/latest.json", fx::Canned::ok(manifest(version)));
        second.set("/latest.json", fx::Canned::ok(manifest("9.9.9")));
        auto r = check({first.url("/latest.json"), second.url("/latest.json")});
        ASSERT_TRUE(r) << version << ": " << r.error().message();
        EXPECT_EQ(r->has_value(), newer) << version;
        if (newer) {
            EXPECT_EQ((*r)->version, version);
        }
        // The first manifest ends the search, newer or not.
        EXPECT_EQ(second.requests().size(), 0u) << version;
    }
}

// When every endpoint fails, the error starts with a fixed prefix and then gives each endpoint's
// own reason. A refused connection carries the transfer library's message; an HTTP failure carries
// its status line.
TEST(UpdateCheck, NoManifestAnywhereFailsNamingEachEndpoint) {
    fx::UpdateServer second;
    second.set("/latest.json", fx::Canned::status_only(503, "Service Unavailable"));
    const std::string first_url = dead_endpoint();
    auto r = check({first_url, second.url("/latest.json")});
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    EXPECT_EQ(text.rfind("no update manifest found: ", 0), 0u) << text;
    EXPECT_NE(text.find(fmt::format("error sending request for url ({}): ", first_url)), std::string::npos) << text;
    EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("{}: answered 503 Service Unavailable", second.url("/latest.json"))),
              std::string::npos)
        << text;
}

// With a single endpoint, the manifest parser's reason is nested after the endpoint URL in the
// final error.
TEST(UpdateCheck, NotAManifestIsNamedWithItsReason) {
    fx::UpdateServer only;
    only.set("/latest.json", fx::Canned::ok("{\"version\": \"0.9.39\"}"));
    auto r = check({only.url("/latest.json")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("no update manifest found: {}: not an update manifest: "
                                               "`platforms` is missing or not an object",
                                               only.url("/latest.json")));
}

// The 3xx answer is followed to the mirror, which must be asked exactly once.
TEST(UpdateCheck, RedirectIsFollowed) {
    fx::UpdateServer first, mirror;
    mirror.set("/real/latest.json", fx::Canned::ok(manifest("0.9.41")));
    first.set("/latest.json", fx::Canned::redirect(mirror.url("/real/latest.json")));
    auto r = check({first.url("/latest.json")});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, "0.9.41");
    EXPECT_EQ(mirror.count("/real/latest.json"), 1u);
}

// A newer manifest without this platform's package is an error, not a reason to try the next
// endpoint. The second server is never asked.
TEST(UpdateCheck, NewerVersionWithoutThisPlatformFails) {
    fx::UpdateServer first, second;
    first.set("/latest.json", fx::Canned::ok(manifest("0.9.39", /*with_platform=*/false)));
    second.set("/latest.json", fx::Canned::ok(manifest("0.9.39")));
    auto r = check({first.url("/latest.json"), second.url("/latest.json")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("the update manifest at {} has no package for linux-x86_64",
                                               first.url("/latest.json")));
    EXPECT_EQ(second.requests().size(), 0u);
}

// Neither the stalled reply nor the body of over 3 MiB yields an answer, although 0.9.50 and
// 0.9.51 would be newer. The result therefore comes from the third endpoint. The stall limit is
// lowered to 1500 ms so the test does not wait on the default.
TEST(UpdateCheck, StalledOrOversizedEndpointPassesToTheNext) {
    fx::UpdateServer first, second;
    fx::Canned stalled = fx::Canned::ok(manifest("0.9.50"));
    stalled.stall_after = 5;
    first.set("/stall.json", stalled);
    first.set("/huge.json", fx::Canned::ok(std::string(3 * 1024 * 1024, ' ') + manifest("0.9.51")));
    second.set("/latest.json", fx::Canned::ok(manifest("0.9.39")));
    CheckLimits limits;
    limits.stall = std::chrono::milliseconds(1500);
    auto r = check({first.url("/stall.json"), first.url("/huge.json"), second.url("/latest.json")}, limits);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, "0.9.39");
}

// The rows show the order of checks. JSON syntax errors pass through with the JSON library's text,
// then the object check runs, then the `version` type, then its validity (a leading "v" is
// rejected), then `platforms`, then the optional texts, and finally this platform's entry.
TEST(UpdateManifest, ParseTable) {
    const std::pair<std::string, std::string> bad[] = {
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"[]", "not a JSON object"},
        {"{}", "`version` is missing or not a text"},
        {R"({"version": 39})", "`version` is missing or not a text"},
        {R"({"version": "v0.9.39", "platforms": {}})", "invalid version v0.9.39"},
        {R"({"version": "0.9.39"})", "`platforms` is missing or not an object"},
        {R"({"version": "0.9.39", "platforms": []})", "`platforms` is missing or not an object"},
        {R"({"version": "0.9.39", "notes": 5, "platforms": {}})", "`notes` is not a text"},
        {R"({"version": "0.9.39", "pub_date": {}, "platforms": {}})", "`pub_date` is not a text"},
        {R"({"version": "0.9.39", "platforms": {"linux-x86_64": {"url": "http://x"}}})",
         "`platforms.linux-x86_64` needs the texts `url` and `signature`"},
        {R"({"version": "0.9.39", "platforms": {"linux-x86_64": "http://x"}})",
         "`platforms.linux-x86_64` needs the texts `url` and `signature`"},
    };
    for (const auto& [text, reason] : bad) {
        auto m = parse_update_manifest(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().message(), reason) << text;
    }
    // A null `notes` and a missing `pub_date` are both accepted and become empty texts.
    auto m = parse_update_manifest(
        R"({"version": "0.10.0-rc.2", "notes": null, "platforms": {"linux-x86_64": {"url": "https://u/p", "signature": "c2ln"}}})");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "0.10.0-rc.2");
    EXPECT_EQ(m->notes, "");
    EXPECT_EQ(m->pub_date, "");
    EXPECT_EQ(m->url, std::optional<std::string>("https://u/p"));
    EXPECT_EQ(m->signature, std::optional<std::string>("c2ln"));
    // Entries for other platforms are not validated. Without a linux-x86_64 entry, parsing
    // succeeds with no url, and only the update check turns that into an error.
    auto other = parse_update_manifest(R"({"version": "0.9.39", "platforms": {"windows-x86_64": {}}})");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->url);
}

}  // namespace
}  // namespace lumevra
