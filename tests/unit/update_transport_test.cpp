// How the updater's requests travel: redirects never take them from https
// to anything else, and they go through the proxy the standard variables
// name (https through a tunnel), while the requests to the backend never do.
#include <gtest/gtest.h>

#include "../fixtures/connect_proxy.hpp"
#include "../fixtures/update_server.hpp"
#include "sys/download.hpp"
#include "sys/http.hpp"
#include "test_support.hpp"

namespace lumevra {
namespace {

namespace fx = lumevra::fixtures;
using testing_support::only_proxy_variables;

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

// Redirects are judged on the address libcurl goes to, whatever the header
// looks like: white space of any kind, the scheme's case, more than one
// Location header (libcurl follows the first).
TEST(UpdateTransport, RedirectsNeverLeaveHttps) {
    fx::UpdateServer secure(0, fx::Transport::Https);
    fx::UpdateServer plain;
    ASSERT_TRUE(secure.listening() && plain.listening());
    const auto two_locations = [](const std::string& first, const std::string& second) {
        fx::Canned r = fx::Canned::status_only(302, "Found");
        r.headers = {{"Location", first}, {"Location", second}};
        return r;
    };
    const std::string plain_manifest = plain.url("/latest.json");
    secure.set("/latest.json", fx::Canned::ok("secure manifest"));
    plain.set("/latest.json", fx::Canned::ok("plain manifest"));
    secure.set("/to-plain", fx::Canned::redirect(plain_manifest));
    secure.set("/to-plain-after-tab", fx::Canned::redirect("\v " + plain_manifest));
    secure.set("/to-plain-first", two_locations(plain_manifest, secure.url("/latest.json")));
    secure.set("/to-secure-first", two_locations(secure.url("/latest.json"), plain_manifest));
    secure.set("/to-plain-upper", fx::Canned::redirect("HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/latest.json"));
    secure.set("/to-secure", fx::Canned::redirect(secure.url("/latest.json")));
    secure.set("/relative", fx::Canned::redirect("/latest.json"));
    plain.set("/up-then-down", fx::Canned::redirect(secure.url("/to-plain")));
    plain.set("/up-then-tab", fx::Canned::redirect(secure.url("/to-plain-after-tab")));
    plain.set("/up-then-first", fx::Canned::redirect(secure.url("/to-plain-first")));
    plain.set("/up-then-up", fx::Canned::redirect(secure.url("/to-secure")));
    plain.set("/to-plain", fx::Canned::redirect(plain_manifest));

    // Named: the https address that redirected, and where libcurl was about to go.
    const auto refused = [&](const std::string& from) {
        return "error sending request for url (" + secure.url(from) + "): refused a redirect from https to " +
               plain_manifest;
    };
    const struct {
        std::string url;
        std::string expect;
    } cases[] = {
        {secure.url("/to-plain"), refused("/to-plain")},
        {secure.url("/to-plain-after-tab"), refused("/to-plain-after-tab")},
        {secure.url("/to-plain-first"), refused("/to-plain-first")},
        {secure.url("/to-plain-upper"), refused("/to-plain-upper")},
        // Once on https, a later step cannot go back, wherever the chain began.
        {plain.url("/up-then-down"), refused("/to-plain")},
        {plain.url("/up-then-tab"), refused("/to-plain-after-tab")},
        {plain.url("/up-then-first"), refused("/to-plain-first")},
        {secure.url("/latest.json"), "secure manifest"},
        {secure.url("/to-secure"), "secure manifest"},
        {secure.url("/relative"), "secure manifest"},
        {secure.url("/to-secure-first"), "secure manifest"},
        {plain.url("/up-then-up"), "secure manifest"},
        // An endpoint configured as http keeps working.
        {plain.url("/to-plain"), "plain manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(fetch(c.url, secure.ca_file()), c.expect);
    }
    // Only the chain that stayed on http asked the plain server for anything.
    EXPECT_EQ(plain.count("/latest.json"), 1u);
}

// An unknown certificate still fails: the test's own is trusted only where asked.
TEST(UpdateTransport, CertificatesAreChecked) {
    fx::UpdateServer secure(0, fx::Transport::Https);
    secure.set("/latest.json", fx::Canned::ok("secure manifest"));
    std::string failed = fetch(secure.url("/latest.json"));
    EXPECT_EQ(failed.rfind("error sending request for url (" + secure.url("/latest.json") + "): ", 0), 0u) << failed;
    EXPECT_EQ(secure.count("/latest.json"), 0u);
}

// The proxy variables as libcurl reads them: https through a tunnel, http
// handed to the proxy whole; the backend's requests never use a proxy.
TEST(UpdateTransport, UpdatesGoThroughTheProxyAndTheBackendNever) {
    fx::UpdateServer secure(0, fx::Transport::Https);
    fx::UpdateServer plain;
    fx::ConnectProxy proxy;
    ASSERT_TRUE(secure.listening() && plain.listening() && proxy.listening());
    secure.set("/latest.json", fx::Canned::ok("secure manifest"));
    plain.set("/latest.json", fx::Canned::ok("plain manifest"));
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(secure.port());
    const std::string handed = "GET " + plain.url("/latest.json");

    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        bool secure;
        std::string through;  // the proxy's record of the request; empty: asked directly
    } cases[] = {
        {{{"https_proxy", proxy.url()}}, true, tunnel},
        {{{"HTTPS_PROXY", proxy.url()}}, true, tunnel},
        {{{"all_proxy", proxy.url()}}, true, tunnel},
        {{{"ALL_PROXY", proxy.url()}}, true, tunnel},
        {{{"http_proxy", proxy.url()}}, false, handed},
        {{{"all_proxy", proxy.url()}}, false, handed},
        {{{"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, true, ""},
        {{{"http_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false, ""},
        // Each scheme has its own variable; the upper-case one for http is not read.
        {{{"http_proxy", proxy.url()}}, true, ""},
        {{{"https_proxy", proxy.url()}}, false, ""},
        {{{"HTTP_PROXY", proxy.url()}}, false, ""},
        {{}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.env.empty() ? std::string("no proxy variables") : c.env.front().first) +
                     (c.secure ? " to https" : " to http"));
        auto env = only_proxy_variables(c.env);
        const size_t before = proxy.requests().size();
        EXPECT_EQ(fetch((c.secure ? secure : plain).url("/latest.json"), secure.ca_file()),
                  c.secure ? "secure manifest" : "plain manifest");
        // The backend's requests go straight to it whatever the variables say.
        auto backend = http_request({.url = plain.url("/latest.json"), .timeout_ms = 5000});
        ASSERT_TRUE(backend) << backend.error().message();
        EXPECT_EQ(backend->body, "plain manifest");
        auto after = proxy.requests();
        after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(after, c.through.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.through});
    }
}

// A proxy that will not open the tunnel is named as the one that refused,
// with its status; the server is never reached.
TEST(UpdateTransport, ProxyRefusingTheTunnelIsNamedWithItsStatus) {
    fx::UpdateServer secure(0, fx::Transport::Https);
    ASSERT_TRUE(secure.listening());
    secure.set("/latest.json", fx::Canned::ok("secure manifest"));
    const struct {
        int status;
        const char* reason;
    } cases[] = {{407, "Proxy Authentication Required"}, {502, "Bad Gateway"}, {403, "Forbidden"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fx::ConnectProxy proxy(c.status, c.reason);
        auto env = only_proxy_variables({{"https_proxy", proxy.url()}});
        EXPECT_EQ(fetch(secure.url("/latest.json"), secure.ca_file()),
                  "error sending request for url (" + secure.url("/latest.json") + "): the proxy refused the tunnel: " +
                      std::to_string(c.status) + " " + c.reason);
        EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(secure.port())});
    }
    EXPECT_EQ(secure.count("/latest.json"), 0u);
}

}  // namespace
}  // namespace lumevra
