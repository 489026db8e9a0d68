// The host under the user's file-size limit (ulimit -f; 50 KiB here, or a
// little more than the watchdog's image where a sanitizer build makes it
// larger). A write past the limit never ends the launcher (SIGXFSZ): a server
// whose start plan does not fit fails with "File too large" in its cause and
// the rest goes on, and the user's files keep their content whole.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;

size_t file_size_limit() {
    const auto image = static_cast<size_t>(stdfs::file_size(WATCHDOG_IMAGE));
    return std::max<size_t>(50 * 1024, (image / 1024 + 8) * 1024);
}

// Variables holding twice the limit in all, each value at most 60 KB (exec
// takes no single text over 128 KiB).
std::vector<std::pair<std::string, std::string>> big_environment() {
    std::vector<std::pair<std::string, std::string>> vars;
    for (size_t held = 0, i = 0; held < 2 * file_size_limit(); held += 60000, ++i)
        vars.emplace_back(fmt::format("LUMEVRA_TEST_BIG_{}", i), std::string(60000, 'x'));
    return vars;
}

HeadlessOptions limited(const TempHome& home, const HomeFixture& fx) {
    HeadlessOptions options{home.path(), {}, {}, false, {}};
    options.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    options.wrapper = {"/usr/bin/prlimit", fmt::format("--fsize={}", file_size_limit()), "--"};
    return options;
}

bool has(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// The companion's plan does not fit: it is reported with its cause, and the
// host goes on with its backend, answering calls.
TEST(FileSizeLimit, AServerThatCannotStartIsReportedAndTheHostGoesOn) {
    PortsCleanup cleanup;
    TempHome home;
    std::string env_local;
    for (const auto& [name, value] : big_environment()) env_local += name + "=" + value + "\n";
    HomeFixture fx(home.path() / "work", {.cloud = true, .env_local = env_local});
    Headless host(limited(home, fx));
    ASSERT_TRUE(host.read_line(30s).has_value()) << "no start-up event: " << host.stderr_text();
    fixtures::wait_for_json(fx.backend_record());
    ASSERT_TRUE(fixtures::wait_port_listening(5679));
    Answer config = host.call("get_user_config");
    EXPECT_TRUE(config.ok()) << config.err();
    Answer ready = host.wait_answer(host.send("check_ready"), 15s);
    ASSERT_TRUE(ready.ok()) << ready.err();
    EXPECT_EQ(ready.value()["backend"], true);
    const auto messages = log_messages(host.stderr_text());
    EXPECT_TRUE(has(messages, "[cloud] spawn failed (non-fatal): spawn cloud-server: process group watchdog: "
                              "File too large (os error 27)"))
        << ::testing::PrintToString(messages);
    EXPECT_FALSE(stdfs::exists(fx.cloud_record()));
    expect_clean_exit(host);
}

// The backend's plan does not fit: start-up ends in an orderly stop that
// gives the cause, not in the signal.
TEST(FileSizeLimit, ABackendThatCannotStartEndsStartUpWithItsCause) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    HeadlessOptions options = limited(home, fx);
    for (const auto& [name, value] : big_environment()) options.env[name] = value;
    Headless host(options);
    auto exit = host.wait_exit(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, 1);
    const std::string err = host.stderr_text();
    EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: spawn bundled-node backend failed\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(has(log_messages(err), "[setup] start-up failed: spawn bundled-node backend failed: spawn bundled "
                                       "node: process group watchdog: File too large (os error 27)"))
        << err;
    EXPECT_FALSE(stdfs::exists(fx.backend_record()));
}

// Names in a folder that are not `kept`: leftovers of a write.
std::vector<std::string> others(const stdfs::path& dir, const std::vector<std::string>& kept) {
    std::vector<std::string> out;
    for (const std::string& name : list_dir(dir))
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) out.push_back(name);
    return out;
}

// Settings and database snapshots past the limit: the write fails, and the
// files keep what they held.
TEST(FileSizeLimit, TheUsersFilesKeepTheirContentWhole) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    const stdfs::path data = home.app_folder() / "data";
    stdfs::create_directories(data / "backups");
    const std::string config = "{\n  \"channel\": \"beta\"\n}";
    write_bytes(home.config_path(), config);
    const std::string db(file_size_limit() + 10000, 'd');
    write_bytes(data / "zelvor_vidad.db", db);
    write_bytes(data / "backups" / "zelvor_vidad_0000000001.db", "an older snapshot");

    Headless host(limited(home, fx));
    ASSERT_TRUE(host.read_line(30s).has_value()) << "no start-up event: " << host.stderr_text();
    Answer set = host.call("set_user_config_key", json{{"key", "big"}, {"value", std::string(file_size_limit(), 'v')}});
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.err().find("File too large (os error 27)"), std::string::npos) << set.err();
    expect_clean_exit(host);

    EXPECT_EQ(read_bytes(home.config_path()), config);
    EXPECT_EQ(read_bytes(data / "zelvor_vidad.db"), db);
    EXPECT_EQ(list_dir(data / "backups"), std::vector<std::string>{"zelvor_vidad_0000000001.db"});
    EXPECT_EQ(read_bytes(data / "backups" / "zelvor_vidad_0000000001.db"), "an older snapshot");
    EXPECT_EQ(others(home.app_folder(), {"config.json", "data", "webview"}), std::vector<std::string>{});
    EXPECT_EQ(others(data, {"backups", "static", "zelvor_vidad.db"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace lumevra::integration
