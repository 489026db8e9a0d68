// How the updater's requests travel: redirects never take them from https
// to http, and they go through the proxy the standard variables name, while
// the requests to the backend never do.
#include <gtest/gtest.h>

#include "../fixtures/update_server.hpp"
#include "sys/download.hpp"
#include "sys/http.hpp"
#include "test_support.hpp"

namespace lumevra {
namespace {

namespace fx = lumevra::fixtures;
using testing_support::ScopedEnv;

const bool curl_ready = (http_global_init(), true);

// The body, or the failure text.
std::string fetch(const std::string& url, const std::string& ca_file = {}) {
    DownloadRequest request;
    request.url = url;
    request.stall_limit = std::chrono::seconds(5);
    if (!ca_file.empty()) request.ca_file = ca_file;
    std::string body;
    DownloadSink sink;
    sink.on_data = [&](std::string_view piece) -> Status {
        body.append(piece);
        return {};
    };
    auto head = download(request, sink);
    if (!head) return head.error().message();
    return body;
}

TEST(UpdateTransport, RedirectsNeverLeaveHttps) {
    fx::UpdateServer secure(0, fx::Transport::Https);
    fx::UpdateServer plain;
    ASSERT_TRUE(secure.listening() && plain.listening());
    secure.set("/latest.json", fx::Canned::ok("secure manifest"));
    plain.set("/latest.json", fx::Canned::ok("plain manifest"));
    secure.set("/to-plain", fx::Canned::redirect(plain.url("/latest.json")));
    secure.set("/to-plain-upper", fx::Canned::redirect("HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/latest.json"));
    secure.set("/to-secure", fx::Canned::redirect(secure.url("/latest.json")));
    secure.set("/relative", fx::Canned::redirect("/latest.json"));
    plain.set("/up-then-down", fx::Canned::redirect(secure.url("/to-plain")));
    plain.set("/to-plain", fx::Canned::redirect(plain.url("/latest.json")));
    plain.set("/up", fx::Canned::redirect(secure.url("/latest.json")));

    const auto refused = [&](const std::string& from, const std::string& to) {
        return "error sending request for url (" + from + "): refused a redirect from https to " + to;
    };
    const struct {
        std::string url;
        std::string expect;
    } cases[] = {
        {secure.url("/latest.json"), "secure manifest"},
        {secure.url("/to-secure"), "secure manifest"},
        {secure.url("/relative"), "secure manifest"},
        {secure.url("/to-plain"), refused(secure.url("/to-plain"), plain.url("/latest.json"))},
        {secure.url("/to-plain-upper"),
         refused(secure.url("/to-plain-upper"), "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/latest.json")},
        // Once on https, a later hop cannot go back, wherever the chain began.
        {plain.url("/up-then-down"), refused(secure.url("/to-plain"), plain.url("/latest.json"))},
        // An endpoint configured as http keeps working, and may move up to https.
        {plain.url("/to-plain"), "plain manifest"},
        {plain.url("/up"), "secure manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(fetch(c.url, secure.ca_file()), c.expect);
    }
    EXPECT_EQ(plain.count("/latest.json"), 1u);  // only the chain that stayed on http reached it
}

// An unknown certificate still fails: the test's own is trusted only where asked.
TEST(UpdateTransport, CertificatesAreChecked) {
    fx::UpdateServer secure(0, fx::Transport::Https);
    secure.set("/latest.json", fx::Canned::ok("secure manifest"));
    std::string failed = fetch(secure.url("/latest.json"));
    EXPECT_EQ(failed.rfind("error sending request for url (" + secure.url("/latest.json") + "): ", 0), 0u) << failed;
    EXPECT_EQ(secure.count("/latest.json"), 0u);
}

TEST(UpdateTransport, UpdatesGoThroughTheProxyAndTheBackendNever) {
    fx::UpdateServer origin;
    fx::UpdateServer proxy;
    ASSERT_TRUE(origin.listening() && proxy.listening());
    origin.set("/latest.json", fx::Canned::ok("direct"));
    // A proxy is asked for the whole address.
    proxy.set(origin.url("/latest.json"), fx::Canned::ok("through the proxy"));
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());

    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::string expect;
    } cases[] = {
        {{{"http_proxy", proxy_url}}, "through the proxy"},
        {{{"all_proxy", proxy_url}}, "through the proxy"},
        {{{"ALL_PROXY", proxy_url}}, "through the proxy"},
        {{{"http_proxy", proxy_url}, {"no_proxy", "127.0.0.1"}}, "direct"},
        {{{"http_proxy", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
        {{}, "direct"},
    };
    const char* names[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.empty() ? std::string("no proxy variables") : c.env.front().first);
        std::vector<std::unique_ptr<ScopedEnv>> scope;
        for (const char* name : names) scope.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        for (const auto& [name, value] : c.env) scope.push_back(std::make_unique<ScopedEnv>(name, value));
        EXPECT_EQ(fetch(origin.url("/latest.json")), c.expect);
        // The backend's requests go straight to it whatever the variables say.
        auto backend = http_request({.url = origin.url("/latest.json"), .timeout_ms = 5000});
        ASSERT_TRUE(backend) << backend.error().message();
        EXPECT_EQ(backend->body, "direct");
    }
    for (const auto& path : proxy.requests()) EXPECT_EQ(path, origin.url("/latest.json"));
    EXPECT_EQ(proxy.count(origin.url("/latest.json")), 3u);
}

}  // namespace
}  // namespace lumevra
