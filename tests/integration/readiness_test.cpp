// check_ready against the stand-in backend on the real port.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../unit/test_support.hpp"
#include "backend/ready.hpp"
#include "supervisor_support.hpp"
#include "sys/json.hpp"
#include "sys/process.hpp"

namespace lumevra::integration {
namespace {

using namespace testing_support;
namespace stdfs = std::filesystem;

using namespace std::chrono_literals;

// Builds a state around a fresh Servers whose only set field is the given mode, plus the given
// home path. Each test reads check_ready's answer back from it: mode comes out as the enumerator's
// name, and home comes out as the path.
std::shared_ptr<backend::ServerState> state_for(const stdfs::path& home, backend::BackendMode mode) {
    auto servers = std::make_unique<backend::Servers>();
    servers->mode = mode;
    return std::make_shared<backend::ServerState>(std::move(servers), home, std::nullopt);
}

TEST(Readiness, DownAnswersFalseFlagsAndTheExactRecord) {
    PortsCleanup cleanup;
    auto state = state_for("/srv/zelvor-vidad", backend::BackendMode::BundledNode);
    auto start = std::chrono::steady_clock::now();
    auto status = backend::check_ready(*state);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);  // refused, not timed out
    EXPECT_EQ(json_compact(status.to_json()),
              R"({"backend":false,"has_configs":false,"cloud":true,"target_url":"http://127.0.0.1:5679/",)"
              R"("zelvor_home":"/srv/zelvor-vidad","mode":"BundledNode"})");
}

// The home holds the byte 0xFF, which is not valid UTF-8. The status keeps "/srv/z" and shows that
// byte as U+FFFD, which is the three bytes EF BF BD.
TEST(Readiness, HomeThatIsNotUtf8IsShownWithReplacement) {
    PortsCleanup cleanup;
    auto state = state_for(std::string("/srv/z\xff"), backend::BackendMode::NpmSource);
    auto status = backend::check_ready(*state);
    EXPECT_EQ(status.zelvor_home, "/srv/z\xEF\xBF\xBD");
    EXPECT_EQ(status.mode, "NpmSource");
}

struct ReadyCase {
    const char* name;
    fixtures::fjson routes;
    bool backend;
    bool has_configs;
};

class ReadyCases : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyCases, FlagsFollowTheRoutes) {
    PortsCleanup cleanup;
    TempDir dir;
    const ReadyCase& c = GetParam();
    fixtures::StandInBackend server(dir.path(), {{"routes", c.routes}, {"requests", (dir.path() / "requests.log").string()}});
    auto state = state_for(dir.path(), backend::BackendMode::Sidecar);
    auto status = backend::check_ready(*state);
    EXPECT_EQ(status.backend, c.backend);
    EXPECT_EQ(status.has_configs, c.has_configs);
    EXPECT_TRUE(status.cloud);
    EXPECT_EQ(status.mode, "Sidecar");
    // The configs route is asked only when the backend is up.
    std::string requests = slurp(dir.path() / "requests.log");
    EXPECT_EQ(requests.find("GET /api/v1/ai-configs") != std::string::npos, c.backend) << requests;
}

fixtures::fjson configs(int status, const std::string& body) {
    return {{"/api/v1/ai-configs", {{"status", status}, {"body", body}}}};
}

// Takes routes by value, so adding or replacing the health entry leaves the caller's table as it
// was.
fixtures::fjson with_health(fixtures::fjson routes, fixtures::fjson health) {
    routes["/api/v1/health"] = std::move(health);
    return routes;
}

// From the rows: has_configs is true only for a 2xx answer whose whole body, whitespace aside, is
// a non-empty array, either bare or under "data". For example, {"data":[],"items":[1]} gives false
// because "data" is present and empty. A 404, a second JSON document, or a body slower than the
// limit also give false. For health, 204, 304 and 302 count as up; 404, 500 and a 900ms delay
// count as down.
INSTANTIATE_TEST_SUITE_P(
    Routes, ReadyCases,
    ::testing::Values(
        ReadyCase{"UpWithoutConfigs", configs(200, R"({"data":[]})"), true, false},
        ReadyCase{"DataWithOneEmptyObject", configs(200, R"({"data":[{}]})"), true, true},
        ReadyCase{"BareArrayOfOneNumber", configs(200, "[1]"), true, true},
        ReadyCase{"BareEmptyArray", configs(200, "[]"), true, false},
        ReadyCase{"EmptyDataWinsOverRoot", configs(200, R"({"data":[],"items":[1]})"), true, false},
        ReadyCase{"ListUnderAnotherKey", configs(200, R"({"items":[1]})"), true, false},
        ReadyCase{"DataIsAnObject", configs(200, R"({"data":{"a":1}})"), true, false},
        ReadyCase{"DataIsNull", configs(200, R"({"data":null})"), true, false},
        ReadyCase{"NotJson", configs(200, "<html>"), true, false},
        ReadyCase{"TwoDocuments", configs(200, "[1] [2]"), true, false},
        ReadyCase{"WhiteSpaceAround", configs(200, " \n[1]\n "), true, true},
        ReadyCase{"Created", configs(201, "[1]"), true, true},
        ReadyCase{"NotFoundWithAList", configs(404, "[1]"), true, false},
        ReadyCase{"SlowBody", {{"/api/v1/ai-configs", {{"body", "[1, 2]"}, {"body_delay_ms", 3500}}}}, true, false},
        ReadyCase{"HealthNotFound", with_health(configs(200, "[1]"), {{"status", 404}}), false, false},
        ReadyCase{"HealthServerError", with_health(configs(200, "[1]"), {{"status", 500}}), false, false},
        ReadyCase{"HealthNoContent", with_health(configs(200, "[1]"), {{"status", 204}}), true, true},
        ReadyCase{"HealthNotModified", with_health(configs(200, "[1]"), {{"status", 304}}), true, true},
        ReadyCase{"HealthRedirected",
                  with_health(configs(200, "[1]"), {{"status", 302}, {"headers", {{"location", "/"}}}}), true, true},
        ReadyCase{"HealthTooSlow", with_health(configs(200, "[1]"), {{"delay_ms", 900}}), false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The health route would wait 5000ms, but the answer comes after at least 750ms and under 2000ms,
// so the probe stops near its own limit.
TEST(Readiness, SlowHealthIsGivenUpAtItsLimit) {
    PortsCleanup cleanup;
    TempDir dir;
    fixtures::StandInBackend server(dir.path(), {{"routes", {{"/api/v1/health", {{"delay_ms", 5000}}}}}});
    auto state = state_for(dir.path(), backend::BackendMode::NpmSource);
    auto start = std::chrono::steady_clock::now();
    auto status = backend::check_ready(*state);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(status.backend);
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 2000ms);
}

// The health headers come at once while the body is held back 3000ms, and the backend still counts
// as up, so the health check goes by the status alone.
TEST(Readiness, HealthHeadersInTimeCountEvenWhenTheBodyIsSlow) {
    PortsCleanup cleanup;
    TempDir dir;
    fixtures::StandInBackend server(dir.path(),
                      {{"routes", {{"/api/v1/health", {{"body", "{\"ok\":true}"}, {"body_delay_ms", 3000}}},
                                   {"/api/v1/ai-configs", {{"body", "[1]"}}}}}});
    auto state = state_for(dir.path(), backend::BackendMode::NpmSource);
    auto status = backend::check_ready(*state);
    EXPECT_TRUE(status.backend);
    EXPECT_TRUE(status.has_configs);
}

TEST(Readiness, ModeIsReadUnderTheServersLock) {
    PortsCleanup cleanup;
    auto state = state_for("/srv/h", backend::BackendMode::NpmSource);
    std::unique_lock lock(state->mu);
    std::promise<std::string> answered;
    std::thread caller([&] { answered.set_value(backend::check_ready(*state).mode); });
    auto future = answered.get_future();
    // The probes are done while the lock is held; the answer waits for it.
    EXPECT_EQ(future.wait_for(1500ms), std::future_status::timeout);
    // Changed while the lock is still held. Getting "BundledNode" back shows the mode is read only
    // after the lock is released, not taken before waiting.
    state->servers->mode = backend::BackendMode::BundledNode;
    lock.unlock();
    EXPECT_EQ(future.get(), "BundledNode");
    caller.join();
}

}  // namespace
}  // namespace lumevra::integration
