// The provider commands against the stand-in backend on the real port: the
// bytes and headers that arrive, the answers to each status, transport
// failures with the address they name, and redirects.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "../unit/test_support.hpp"
#include "backend/provider.hpp"
#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/process.hpp"

namespace lumevra::integration {
namespace {

using namespace testing_support;
using backend::ProviderConfig;

// The stand-in backend on port 5679, recording each request whole.
struct StandIn {
    // Declared before server, so this path is already set when server's constructor reads it
    // through with_bodies.
    stdfs::path bodies;
    fixtures::StandInBackend server;
    StandIn(const stdfs::path& dir, fixtures::fjson config)
        : bodies(dir / "bodies.jsonl"), server(dir, with_bodies(std::move(config), bodies)) {}
    // The config is taken by value and the bodies path is added to that copy, so the caller's
    // value is left as it was.
    static fixtures::fjson with_bodies(fixtures::fjson config, const stdfs::path& bodies) {
        config["bodies"] = bodies.string();
        return config;
    }

    struct Seen {
        std::string method, url, body;
        std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    };
    // Reads the whole file on each call, so the result holds every request recorded up to that
    // moment. Headers are stored as one flat array of name, value, name, value; pairs are rebuilt
    // in that order, and an unpaired last entry is dropped.
    std::vector<Seen> seen() const {
        std::vector<Seen> out;
        std::ifstream in(bodies);
        for (std::string line; std::getline(in, line);) {
            auto j = fixtures::fjson::parse(line);
            Seen s{j["method"], j["url"], base64_decode(j["body"]), {}};
            const auto& raw = j["headers"];
            for (size_t i = 0; i + 1 < raw.size(); i += 2) s.headers.emplace_back(raw[i], raw[i + 1]);
            out.push_back(std::move(s));
        }
        return out;
    }

    static std::string base64_decode(const std::string& text) {
        // The input length is enough room, because decoding gives at most three bytes for every
        // four characters.
        std::string out(text.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        if (n < 0) throw std::runtime_error("bad base64");
        size_t pad = 0;
        // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' is removed
        // from the length: a block of four characters ending in two '=' gives 3 bytes, of which 1
        // is kept.
        for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
        out.resize(static_cast<size_t>(n) - pad);
        return out;
    }
};

// A route for the fixture server: one status and a body, empty by default.
fixtures::fjson route(int status, const std::string& body = "") { return {{"status", status}, {"body", body}}; }

// Each char is cast to unsigned char first, so std::tolower gets a valid value for bytes above
// 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The request carries exactly these headers: no user-agent, no Expect, no
// compression, nothing of our own beyond them.
void expect_headers(const StandIn::Seen& s, size_t body_size) {
    // Names are lowered and the pairs sorted, so the check ignores the case and order of headers
    // but still fails on a missing, duplicated or extra header.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, v] : s.headers) got.emplace_back(lower(k), v);
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::string, std::string>> want = {{"accept", "*/*"},
                                                             {"content-length", std::to_string(body_size)},
                                                             {"content-type", "application/json"},
                                                             {"host", "127.0.0.1:5679"}};
    EXPECT_EQ(got, want);
}

// The fields are, in order, service_type, provider, base_url, api_key and model. The body puts
// keys in sorted order, sends the model as a one-element array, builds name as provider, hyphen,
// service_type, and fixes priority at 80.
const ProviderConfig kConfig{"text", "openai", "https://api.example.com/v1", "sk-abc", "gpt-x"};
constexpr const char* kConfigBody =
    R"({"api_key":"sk-abc","base_url":"https://api.example.com/v1","model":["gpt-x"],"name":"openai-text",)"
    R"("priority":80,"provider":"openai","service_type":"text"})";

TEST(ProviderPost, BodiesAndHeadersArriveExactly) {
    PortsCleanup cleanup;
    TempDir dir;
    StandIn backend(dir.path(), {{"routes", {{"/api/v1/ai-configs", route(201)}}}});
    const ProviderConfig table[] = {
        kConfig,
        {"", "", "", "", ""},
        {"t\"q\"", "p\\b", "u\b\t\n\f\r", std::string("k\x00\x01\x1f\x7f", 5), "模型é😀"},
        {" text ", " openai", "", "  key  ", "m\u2028"},
    };
    for (const auto& c : table) ASSERT_TRUE(backend::apply_provider_config(c)) << c.api_key;
    auto seen = backend.seen();
    ASSERT_EQ(seen.size(), std::size(table));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].url, "/api/v1/ai-configs");
        // Each body is first compared with provider_config_body's own output; the checks that
        // follow fix the exact text of each body.
        EXPECT_EQ(seen[i].body, backend::provider_config_body(table[i]));
        expect_headers(seen[i], seen[i].body.size());
    }
    EXPECT_EQ(seen[0].body, kConfigBody);
    // Even with every field empty, name keeps its hyphen, and model is a one-element array holding
    // an empty string.
    EXPECT_EQ(seen[1].body,
              R"({"api_key":"","base_url":"","model":[""],"name":"-","priority":80,"provider":"","service_type":""})");
    EXPECT_EQ(seen[2].body,
              "{\"api_key\":\"k\\u0000\\u0001\\u001f\x7f\",\"base_url\":\"u\\b\\t\\n\\f\\r\",\"model\":[\"模型é😀\"],"
              "\"name\":\"p\\\\b-t\\\"q\\\"\",\"priority\":80,\"provider\":\"p\\\\b\",\"service_type\":\"t\\\"q\\\"\"}");
    EXPECT_EQ(seen[3].body,
              "{\"api_key\":\"  key  \",\"base_url\":\"\",\"model\":[\"m\u2028\"],\"name\":\" openai- text \","
              "\"priority\":80,\"provider\":\" openai\",\"service_type\":\" text \"}");
}

TEST(ProviderPost, PresetKeyIsTrimmedOfUnicodeWhiteSpace) {
    PortsCleanup cleanup;
    TempDir dir;
    StandIn backend(dir.path(), {{"routes", {{"/api/v1/ai-configs/velkaris-preset", route(200, "{}")}}}});
    // Ideographic space, no-break space, em space, NEL, line and paragraph separators, narrow
    // no-break space, medium mathematical space, ogham space mark, VT and FF are all trimmed from
    // both ends, while spaces inside the key stay.
    const std::pair<std::string, std::string> table[] = {
        {" \t\r\n abc \n", "abc"},
        {"\u3000\u00a0ab c\u2003\u0085", "ab c"},
        {"\u2028\u2029\u202f\u205f\u1680\u000b\u000ckey", "key"},
        {"\u200bkey\u200b", "\u200bkey\u200b"},  // a zero-width space is not white space
        {"密钥", "密钥"},
    };
    for (const auto& [given, sent] : table) ASSERT_TRUE(backend::apply_velkaris_preset(given)) << given;
    // Blank keys send nothing at all.
    for (const char* blank : {"", "   ", "\u3000\t"})
        EXPECT_EQ(backend::apply_velkaris_preset(blank).error().message(), "API Key 不能为空");
    // A blank key returns its error before any request is made, so only the five table entries are
    // recorded.
    auto seen = backend.seen();
    ASSERT_EQ(seen.size(), std::size(table));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].url, "/api/v1/ai-configs/velkaris-preset");
        EXPECT_EQ(seen[i].body, backend::preset_body(table[i].second));
        expect_headers(seen[i], seen[i].body.size());
    }
    EXPECT_EQ(seen[0].body, R"({"api_key":"abc"})");
}

// Both commands are sent to routes that behave the same way; their failure texts differ only in
// the prefix before the status.
struct AnswerCase {
    const char* label;
    fixtures::fjson route;
    const char* config_error;  // nullptr: success
    const char* preset_error;
};

// gtest prints only the label, so a failure names the case instead of dumping the struct's bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

class ProviderAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ProviderAnswers, StatusDecidesAndTheBodyIsQuoted) {
    PortsCleanup cleanup;
    TempDir dir;
    const AnswerCase& c = GetParam();
    StandIn backend(dir.path(),
                    {{"routes", {{"/api/v1/ai-configs", c.route}, {"/api/v1/ai-configs/velkaris-preset", c.route}}}});
    // Each command is called exactly once per case, and the answer is checked against the case's
    // two expected texts.
    auto config = backend::apply_provider_config(kConfig);
    auto preset = backend::apply_velkaris_preset("k");
    if (!c.config_error) {
        EXPECT_TRUE(config) << config.error().message();
        EXPECT_TRUE(preset) << preset.error().message();
    } else {
        ASSERT_FALSE(config);
        ASSERT_FALSE(preset);
        EXPECT_EQ(config.error().message(), c.config_error);
        EXPECT_EQ(preset.error().message(), c.preset_error);
    }
    EXPECT_EQ(backend.seen().size(), 2u);  // one request each, never retried
}

// Only 2xx statuses count as success, so 304 and a redirect without a location header both fail. A
// failure text is the prefix, the code with its reason phrase or <unknown status code>, a colon
// and space, and the body as received: white space kept, empty when the body was cut off, and
// invalid UTF-8 replaced by U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ProviderAnswers,
    ::testing::Values(
        AnswerCase{"Ok", route(200, "{\"id\":1}"), nullptr, nullptr},
        AnswerCase{"Created", route(201, "{\"id\":1}"), nullptr, nullptr},
        AnswerCase{"NoContent", route(204), nullptr, nullptr},
        // A success whose body never comes is still a success: it is not read.
        AnswerCase{"SuccessWithABodyCutOff", {{"status", 200}, {"body", "{"}, {"cut", true}}, nullptr, nullptr},
        AnswerCase{"BadRequestWithABody", route(400, " {\"error\": \"bad key\"}\n"),
                   "配置失败 400 Bad Request:  {\"error\": \"bad key\"}\n",
                   "preset 失败 400 Bad Request:  {\"error\": \"bad key\"}\n"},
        AnswerCase{"NotFoundEmpty", route(404), "配置失败 404 Not Found: ", "preset 失败 404 Not Found: "},
        AnswerCase{"ServerErrorUnreadable", {{"status", 500}, {"body", "partial"}, {"cut", true}},
                   "配置失败 500 Internal Server Error: ", "preset 失败 500 Internal Server Error: "},
        AnswerCase{"UnknownStatus", route(599, "x"), "配置失败 599 <unknown status code>: x",
                   "preset 失败 599 <unknown status code>: x"},
        AnswerCase{"Teapot", route(418, "短"), "配置失败 418 I'm a teapot: 短", "preset 失败 418 I'm a teapot: 短"},
        AnswerCase{"InvalidUtf8IsReplaced",
                   {{"status", 422}, {"body_b64", "Yf9i4oI="}},  // "a", 0xFF, "b", a cut-short 3-byte sequence
                   "配置失败 422 Unprocessable Entity: a\uFFFDb\uFFFD",
                   "preset 失败 422 Unprocessable Entity: a\uFFFDb\uFFFD"},
        AnswerCase{"NotModifiedIsNotSuccess", route(304), "配置失败 304 Not Modified: ",
                   "preset 失败 304 Not Modified: "},
        AnswerCase{"RedirectWithoutLocation", route(302, "moved"), "配置失败 302 Found: moved",
                   "preset 失败 302 Found: moved"}),
    [](const auto& p) { return std::string(p.param.label); });

// With nothing listening, both calls fail within 1 s, and each text names the full URL it tried.
TEST(ProviderPost, NoListenerNamesTheAddressAtOnce) {
    PortsCleanup cleanup;
    auto start = std::chrono::steady_clock::now();
    auto config = backend::apply_provider_config(kConfig);
    auto preset = backend::apply_velkaris_preset("k");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(config.error().message(), "error sending request for url (http://127.0.0.1:5679/api/v1/ai-configs)");
    EXPECT_EQ(preset.error().message(),
              "error sending request for url (http://127.0.0.1:5679/api/v1/ai-configs/velkaris-preset)");
}

TEST(ProviderPost, RedirectedPostArrivesWithItsBody) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        // The cleanup and the fixture are made inside the loop, so each status gets a fresh server
        // and an empty record file. seen[1] is the request sent on to the location, still a POST
        // with the same body and headers, even for 301, 302 and 303.
        PortsCleanup cleanup;
        TempDir dir;
        StandIn backend(dir.path(),
                        {{"routes",
                          {{"/api/v1/ai-configs", {{"status", status}, {"headers", {{"location", "/api/v2/configs"}}}}},
                           {"/api/v2/configs", route(201)}}}});
        ASSERT_TRUE(backend::apply_provider_config(kConfig));
        auto seen = backend.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, "POST");
        EXPECT_EQ(seen[1].url, "/api/v2/configs");
        EXPECT_EQ(seen[1].body, kConfigBody);
        expect_headers(seen[1], seen[1].body.size());
    }
}

TEST(ProviderPost, RedirectToARouteThatRefusesIsAFailure) {
    PortsCleanup cleanup;
    TempDir dir;
    StandIn backend(dir.path(), {{"routes",
                                  {{"/api/v1/ai-configs", {{"status", 302}, {"headers", {{"location", "/elsewhere"}}}}},
                                   {"/elsewhere", route(405, "POST not allowed")}}}});
    // A failing status from the redirect target is reported with the config prefix, just like a
    // direct failure.
    EXPECT_EQ(backend::apply_provider_config(kConfig).error().message(), "配置失败 405 Method Not Allowed: POST not allowed");
}

TEST(ProviderPost, RedirectLoopGivesUpAfterTenNamingTheLastAddress) {
    PortsCleanup cleanup;
    TempDir dir;
    // The first hop is a 307 and twenty 302 hops follow, more than are ever followed. The request
    // and ten redirects reach the server; the eleventh redirect is refused, and the error names
    // /hop/10, the address that sent it.
    fixtures::fjson routes = {{"/api/v1/ai-configs", {{"status", 307}, {"headers", {{"location", "/hop/1"}}}}}};
    for (int i = 1; i <= 20; ++i)
        routes[fmt::format("/hop/{}", i)] = {{"status", 302}, {"headers", {{"location", fmt::format("/hop/{}", i + 1)}}}};
    StandIn backend(dir.path(), {{"routes", routes}});
    EXPECT_EQ(backend::apply_provider_config(kConfig).error().message(),
              "error following redirect for url (http://127.0.0.1:5679/hop/10)");
    auto seen = backend.seen();
    ASSERT_EQ(seen.size(), 11u);  // the request and ten redirects followed
    for (const auto& s : seen) EXPECT_EQ(s.method, "POST");
}

TEST(ProviderPost, RedirectToAnAddressWithNoListenerNamesThatAddress) {
    PortsCleanup cleanup;
    TempDir dir;
    StandIn backend(dir.path(), {{"routes",
                                  {{"/api/v1/ai-configs/velkaris-preset",
                                    {{"status", 307}, {"headers", {{"location", "http://127.0.0.1:9/x"}}}}}}}});
    // The test expects nothing to listen on loopback port 9, so the failure names the redirect
    // target and not the first address.
    EXPECT_EQ(backend::apply_velkaris_preset("k").error().message(), "error sending request for url (http://127.0.0.1:9/x)");
}

TEST(ProviderPost, TimeLimitCoversTheHeadAndAFailedStatusBody) {
    PortsCleanup cleanup;
    TempDir dir;
    StandIn backend(dir.path(), {{"routes",
                                  {{"/api/v1/ai-configs", {{"status", 201}, {"delay_ms", 1500}}},
                                   {"/api/v1/ai-configs/velkaris-preset",
                                    {{"status", 400}, {"body", "slow body"}, {"body_delay_ms", 1500}}}}}});
    auto start = std::chrono::steady_clock::now();
    // The third argument is the limit in ms. 400 ms is shorter than the 1500 ms wait before the
    // head, so the call fails after about 400 ms, which is why it must take between 350 and 1200
    // ms.
    EXPECT_EQ(backend::apply_provider_config(kConfig, backend::BACKEND_BASE_URL, 400).error().message(),
              "error sending request for url (http://127.0.0.1:5679/api/v1/ai-configs)");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 1200ms);
    // The head came in time; the body did not: the status counts, the body is empty.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(backend::apply_velkaris_preset("k", backend::BACKEND_BASE_URL, 400).error().message(),
              "preset 失败 400 Bad Request: ");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    // Within a longer limit the same answers are read whole.
    EXPECT_TRUE(backend::apply_provider_config(kConfig, backend::BACKEND_BASE_URL, 5000));
    EXPECT_EQ(backend::apply_velkaris_preset("k", backend::BACKEND_BASE_URL, 5000).error().message(),
              "preset 失败 400 Bad Request: slow body");
}

// The commands through the real host: the dispatcher's decoding, the async
// answer and the request that reaches the backend.
TEST(ProviderCommands, HostSendsWhatThePageGave) {
    PortsCleanup cleanup;
    TempHome home;
    TempDir dir;
    Headless host(home.path());
    // Start-up clears the port; the stand-in comes once it is over.
    ASSERT_TRUE(host.call("get_user_config").ok());
    StandIn backend(dir.path(), {{"routes",
                                  {{"/api/v1/ai-configs", route(201)},
                                   {"/api/v1/ai-configs/velkaris-preset", route(400, "{\"msg\":\"无效\"}")}}}});
    // The config comes as an object with an extra field, which is ignored. Its key holds a leading
    // space, a quote and a newline; the body shows it escaped and not trimmed.
    Answer object = host.call("apply_provider_config",
                              json{{"config",
                                    {{"service_type", "image"},
                                     {"provider", "gemini"},
                                     {"base_url", "https://g.example/v1beta"},
                                     {"api_key", " k\"ey\n"},
                                     {"model", "imagen"},
                                     {"extra", 1}}}});
    // A successful command answers with ok set to null; the default "missing" tells an absent
    // field apart from a null one.
    EXPECT_EQ(object.line.value("ok", json("missing")), nullptr) << object.line.dump();
    // An array is accepted as well, read in the order service_type, provider, base_url, api_key,
    // model.
    Answer array =
        host.call("apply_provider_config", json{{"config", {"video", "volcengine", "", "密钥", "seedance"}}});
    EXPECT_EQ(array.line.value("ok", json("missing")), nullptr) << array.line.dump();
    // A config with no provider fails while its arguments are decoded, before any request, so only
    // three requests reach the server.
    Answer missing = host.call("apply_provider_config", json{{"config", {{"service_type", "text"}}}});
    EXPECT_EQ(missing.err(), "invalid args `config` for command `apply_provider_config`: missing field `provider`");
    // The apiKey argument is trimmed of the ideographic space, the space and the tab before it is
    // sent, as seen[2] shows.
    Answer preset = host.call("apply_velkaris_preset", json{{"apiKey", "\u3000 abc\t"}});
    EXPECT_EQ(preset.err(), "preset 失败 400 Bad Request: {\"msg\":\"无效\"}");
    Answer blank = host.call("apply_velkaris_preset", json{{"apiKey", " \n"}});
    EXPECT_EQ(blank.err(), "API Key 不能为空");

    auto seen = backend.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body,
              "{\"api_key\":\" k\\\"ey\\n\",\"base_url\":\"https://g.example/v1beta\",\"model\":[\"imagen\"],"
              "\"name\":\"gemini-image\",\"priority\":80,\"provider\":\"gemini\",\"service_type\":\"image\"}");
    EXPECT_EQ(seen[1].body,
              "{\"api_key\":\"密钥\",\"base_url\":\"\",\"model\":[\"seedance\"],\"name\":\"volcengine-video\","
              "\"priority\":80,\"provider\":\"volcengine\",\"service_type\":\"video\"}");
    EXPECT_EQ(seen[2].url, "/api/v1/ai-configs/velkaris-preset");
    EXPECT_EQ(seen[2].body, R"({"api_key":"abc"})");
    expect_clean_exit(host);
}

// The real limit, 15 s, for both commands at once; they run side by side.
TEST(ProviderCommands, BackendThatNeverAnswersIsGivenUpAfterFifteenSeconds) {
    PortsCleanup cleanup;
    TempHome home;
    TempDir dir;
    Headless host(home.path());
    ASSERT_TRUE(host.call("get_user_config").ok());
    StandIn backend(dir.path(), {{"routes",
                                  {{"/api/v1/ai-configs", {{"status", 201}, {"delay_ms", 30000}}},
                                   {"/api/v1/ai-configs/velkaris-preset", {{"status", 201}, {"delay_ms", 30000}}}}}});
    auto start = std::chrono::steady_clock::now();
    // send returns the call's id without waiting, so both requests are in flight at once; the
    // preset then gets only a 5 s wait, which is enough only if both calls ran side by side.
    int config_id = host.send("apply_provider_config", json{{"config", {"text", "openai", "u", "k", "m"}}});
    int preset_id = host.send("apply_velkaris_preset", json{{"apiKey", "k"}});
    Answer config = host.wait_answer(config_id, 20s);
    Answer preset = host.wait_answer(preset_id, 5s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(config.err(), "error sending request for url (http://127.0.0.1:5679/api/v1/ai-configs)");
    EXPECT_EQ(preset.err(), "error sending request for url (http://127.0.0.1:5679/api/v1/ai-configs/velkaris-preset)");
    // Both calls reach the 15 s limit; the 17 s upper bound fails a run where the two limits ran
    // one after the other.
    EXPECT_GE(took, 14900ms);
    EXPECT_LT(took, 17s);
    // An early answer with the stand-in gone means something outside the
    // test freed the port meanwhile; the command itself was not at fault.
    EXPECT_TRUE(backend.server.running()) << "the stand-in backend was ended during the test";
    expect_clean_exit(host);
}

}  // namespace
}  // namespace lumevra::integration
