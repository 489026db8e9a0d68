// Errors keep their causes: the page is answered the outermost text, every
// logged error shows its whole chain, and a failure the program goes on
// without is consumed by a named call that logs it.
#include <algorithm>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "backend/provider.hpp"
#include "backend/ready.hpp"
#include "context/grants.hpp"
#include "sys/http.hpp"
#include "sys/log.hpp"
#include "sys/os_error.hpp"
#include "test_support.hpp"

namespace {

using lumevra::Error;
using lumevra::LogLevel;
using lumevra::Status;
using lumevra::testing_support::LogCapture;
using Lines = std::vector<std::string>;

// A loopback port that nothing listens on: bound, read, and let go.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, sin_port is 0, so bind lets the kernel pick a free port, which getsockname
    // then reads back; listen is never called and the socket is closed, so nothing answers on that
    // port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // fd < 0 is tested first, so bind and getsockname never run on a failed socket.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no loopback port");
    ::close(fd);
    // getsockname gives the port in network byte order.
    return ntohs(addr.sin_port);
}

bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An Error starts from the innermost text and each context call wraps it. message() returns only
// the outermost text, while describe() joins every text with ": ", outermost first, so the third
// row reads "preset: error sending ...: Couldn't connect to server". A single empty text describes
// as empty.
TEST(ErrorChain, DescribeJoinsTheWholeChainOutermostFirst) {
    struct Case {
        std::vector<std::string> inner_to_outer;
        const char* message;
        const char* described;
    };
    const Case cases[] = {
        {{"No such file or directory (os error 2)"}, "No such file or directory (os error 2)",
         "No such file or directory (os error 2)"},
        {{"spawn bundled node: Permission denied (os error 13)", "spawn bundled-node backend failed"},
         "spawn bundled-node backend failed",
         "spawn bundled-node backend failed: spawn bundled node: Permission denied (os error 13)"},
        {{"Couldn't connect to server", "error sending request for url (http://127.0.0.1:9/x)", "preset"},
         "preset", "preset: error sending request for url (http://127.0.0.1:9/x): Couldn't connect to server"},
        {{""}, "", ""},
    };
    for (const auto& c : cases) {
        Error e(c.inner_to_outer.front());
        for (size_t i = 1; i < c.inner_to_outer.size(); ++i) e = std::move(e).context(c.inner_to_outer[i]);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.describe(), c.described);
        // Converting to Status keeps the chain, and context on a Status adds one more outer level.
        Status st = e;
        EXPECT_EQ(std::move(st).context("outer").error().describe(), std::string("outer: ") + c.described);
    }
}

// consume_or_log writes at the level it is given, fills "{}" from its arguments and appends ": "
// and the whole chain; drop_fallback writes at DEBUG. Successful inputs produce no line.
TEST(ErrorChain, ConsumeOrLogWritesTheChainAtItsLevelAndNothingOnSuccess) {
    LogCapture log(LogLevel::Debug);
    const Status failed = Error("Permission denied (os error 13)").context("spawn sidecar backend failed");
    lumevra::consume_or_log(failed, LogLevel::Warn, "t", "[backend] restart of {} failed", "x");
    lumevra::consume_or_log(Status(), LogLevel::Warn, "t", "[backend] never written");
    lumevra::drop_fallback(lumevra::Result<int>(lumevra::os_error(ENOENT)), "t", "[thumb] cannot read {}", "/c/a.f32");
    lumevra::drop_fallback(lumevra::Result<int>(3), "t", "[thumb] never written");
    EXPECT_EQ(log.lines(),
              (Lines{"[t][WARN] [backend] restart of x failed: spawn sidecar backend failed: Permission denied (os error 13)",
                     "[t][DEBUG] [thumb] cannot read /c/a.f32: No such file or directory (os error 2)"}));
}

// With the capture at Info, the debug lines from drop_fallback and from consume_or_log at Debug
// are both filtered out.
TEST(ErrorChain, AFallBackDropIsSilentAtTheLogsOwnLevel) {
    LogCapture log(LogLevel::Info);
    lumevra::drop_fallback(Status(Error("Read-only file system (os error 30)")), "t", "[waveform] cannot write {}", "/c");
    lumevra::consume_or_log(Status(Error("gone")), LogLevel::Debug, "t", "[backend] kill");
    EXPECT_TRUE(log.lines().empty());
}

// Truncated JSON makes resolve_grants fail with its own text on the outside and the reader's
// reason inside, a chain of exactly two.
TEST(ErrorChain, GrantsThatDoNotLoadKeepTheReadersReason) {
    const std::string manifests = R"({"window": {"operations": ["close"]}})";
    auto r = lumevra::resolve_grants("{\"windows\": [", manifests);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "capabilities are not valid");
    ASSERT_EQ(r.error().chain().size(), 2u);
    const std::string described = r.error().describe();
    // rfind from position 0 is a prefix test, because it can only match at the start.
    EXPECT_EQ(described.rfind("capabilities are not valid: ", 0), 0u) << described;
    EXPECT_NE(described.find(" at line 1 column "), std::string::npos) << described;
}

// message() is the request error that names the address, and describe() adds the transport's
// reason after it.
TEST(ErrorChain, HttpRequestToAClosedPortNamesTheTransportsReason) {
    lumevra::http_global_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1/health";
    lumevra::HttpRequest req;
    req.url = url;
    req.timeout_ms = 5000;
    auto res = lumevra::http_request(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "error sending request for url (" + url + ")");
    EXPECT_EQ(res.error().describe(), "error sending request for url (" + url + "): Couldn't connect to server");
}

// The readiness probe folds the failure into "not up": silent in the log, and
// a debug logger sees why.
TEST(ErrorChain, AFailedProbeIsDroppedWithItsCause) {
    lumevra::http_global_init();
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    {
        LogCapture log(LogLevel::Info);
        // At Info the failed probe only returns false and writes nothing.
        EXPECT_FALSE(lumevra::backend::probe_health(base));
        EXPECT_TRUE(log.lines().empty());
    }
    LogCapture log(LogLevel::Debug);
    EXPECT_FALSE(lumevra::backend::probe_health(base));
    // At Debug the same probe writes one line with the whole chain under the backend target.
    EXPECT_EQ(log.lines(), (Lines{"[zelvor_vidad_mac_lib::backend][DEBUG] [backend] health probe: error sending request "
                                  "for url (" + base + "/api/v1/health): Couldn't connect to server"}));
}

// What the page sees stays the outermost text; what that leaves out goes to a
// debug logger, and the log itself stays silent about command failures.
TEST(ErrorChain, CommandAnswersTheOutermostTextAndTheDebugLogHasTheRest) {
    lumevra::http_global_init();
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    // The command runs apply_provider_config against the closed port, so it fails with a transport
    // error for the ai-configs address.
    lumevra::testing_support::TestShell shell;
    lumevra::App app(shell);
    app.dispatcher().add("apply_provider_config", lumevra::CommandKind::Sync,
                         [&base](lumevra::App&, const lumevra::ArgDecoder&) -> lumevra::Result<lumevra::json> {
                             lumevra::backend::ProviderConfig config{"chat", "p", "https://p", "k", "m"};
                             // The failed Status's error becomes the command's error result.
                             if (auto st = lumevra::backend::apply_provider_config(config, base, 5000); !st)
                                 return std::move(st).error();
                             return lumevra::json(nullptr);
                         });
    // Each call collects whatever the Reply is given, and exactly one answer per invocation is
    // expected.
    auto call = [&app] {
        std::vector<lumevra::Answer> answers;
        lumevra::Reply reply([&answers](lumevra::Answer a) { answers.push_back(std::move(a)); });
        EXPECT_TRUE(app.dispatcher().invoke_handler({"apply_provider_config", lumevra::CallArgs::of({}), reply}));
        return answers;
    };
    const std::string outer = "error sending request for url (" + base + "/api/v1/ai-configs)";
    {
        LogCapture log(LogLevel::Info);
        auto answers = call();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].ok);
        // The page gets only the outermost text, and at Info nothing is logged.
        EXPECT_EQ(answers[0].error, outer);
        EXPECT_TRUE(log.lines().empty());
    }
    LogCapture log(LogLevel::Debug);
    auto answers = call();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error, outer);
    // contains is used instead of an exact list because other debug lines may be written too; the
    // logged line adds the transport reason that the answer leaves out.
    EXPECT_TRUE(contains(log.lines(), "[zelvor_vidad_mac_lib][DEBUG] [command] apply_provider_config failed: " + outer +
                                          ": Couldn't connect to server"))
        << ::testing::PrintToString(log.lines());
}

// An error of one text only: the answer is all there is, nothing to log.
TEST(ErrorChain, ACommandErrorWithoutCausesIsNotLogged) {
    // An error with a single text is answered as it is and, since there is nothing more to show,
    // is not logged even at Debug.
    lumevra::testing_support::TestShell shell;
    lumevra::App app(shell);
    app.dispatcher().add("fails", lumevra::CommandKind::Sync,
                         [](lumevra::App&, const lumevra::ArgDecoder&) -> lumevra::Result<lumevra::json> {
                             return Error("API Key 不能为空");
                         });
    LogCapture log(LogLevel::Debug);
    std::string answered;
    lumevra::Reply reply([&answered](lumevra::Answer a) { answered = a.error; });
    ASSERT_TRUE(app.dispatcher().invoke_handler({"fails", lumevra::CallArgs::of({}), reply}));
    EXPECT_EQ(answered, "API Key 不能为空");
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
