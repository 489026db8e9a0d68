// The supervisor through the real headless host: launch modes as the server
// saw them, the companion, captured output, and no process left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <fmt/format.h>

#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;
using fixtures::HomeOptions;

// Directories the launcher is expected to put ahead of the caller's own PATH entries; a caller
// entry that is already in this list, repeated or empty is expected to be dropped, which is why
// the host's PATH from host_options reduces to this list plus a single /custom/bin.
const std::vector<std::string> kBasePath = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                            "/usr/bin",          "/bin",               "/usr/sbin",
                                            "/sbin"};

// Joins with colons and adds no leading or trailing separator, so {"/usr/bin", "/bin"} gives
// "/usr/bin:/bin" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ":" : "") + parts[i];
    return out;
}

// Gives the host an environment the launcher must not pass through unchanged: a PATH with a
// duplicate and an empty entry, plus PORT 1234 and NODE_ENV development, which the tests expect
// the server to see replaced by its own port and production.
HeadlessOptions host_options(const TempHome& home, const HomeFixture& fx) {
    HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    o.env["PATH"] = "/usr/bin:/custom/bin::/custom/bin:/sbin";
    o.env["PORT"] = "1234";
    o.env["NODE_ENV"] = "development";
    return o;
}

// Fails, naming the pid, when that process is still present once fixtures::wait_gone gives up.
void expect_gone(int pid) { EXPECT_TRUE(fixtures::wait_gone(pid)) << "pid " << pid << " survived"; }

// Bundled-node mode: the server's own record shows node running tsx's CLI on src/index.js from the
// backend folder, with a PATH led by the backend's .runtime and with data variables pointing into
// the app folder.
TEST(Supervisor, BundledNodeModeAsTheServerSawIt) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    fx.configure_backend({{"grandchild", true}});
    Headless host(host_options(home, fx));
    auto rec = fixtures::wait_for_json(fx.backend_record());
    // Canonical, so the comparison with the record's resolved cwd and argv holds even when the
    // fixture path is not already resolved.
    const auto backend = stdfs::canonical(fx.backend());
    EXPECT_EQ(rec["argv"], (fixtures::fjson{fixtures::node_path().string(),
                                             (backend / "node_modules/tsx/dist/cli.mjs").string(),
                                             "src/index.js"}));
    EXPECT_EQ(rec["cwd"], backend.string());
    const auto& env = rec["env"];
    std::vector<std::string> path = kBasePath;
    path.push_back("/custom/bin");
    // Expected PATH: .runtime first, then the base list, then /custom/bin once; the caller's
    // /usr/bin and /sbin are already in the base list.
    EXPECT_EQ(env["PATH"], (backend / ".runtime").string() + ":" + joined(path));
    EXPECT_EQ(env["NODE_ENV"], "production");
    EXPECT_EQ(env["PORT"], "5679");
    EXPECT_EQ(env["FORCE_COLOR"], "0");
    const auto data = home.app_folder() / "data";
    EXPECT_EQ(env["DB_PATH"], (data / "zelvor_vidad.db").string());
    EXPECT_EQ(env["STORAGE_PATH"], (data / "static").string());
    EXPECT_EQ(env["AI_CLOUD_PROXY"], "1");
    EXPECT_TRUE(env["CLOUD_BASE_URL"].get<std::string>().starts_with("https://"));
    EXPECT_TRUE(env["CLOUD_BASE_URL"].get<std::string>().ends_with("/v1"));
    EXPECT_TRUE(stdfs::is_directory(data / "static"));
    // The server runs in a process group of its own, led by its watchdog,
    // the host's child and the server's parent.
    EXPECT_NE(rec["pgid"], rec["pid"]);
    // The group also differs from the host's, and its leader is both one of the host's children
    // and the server's parent, so a watchdog sits between the host and the server.
    EXPECT_NE(rec["pgid"].get<int>(), fixtures::pgid_of(host.pid()));
    const auto kids = fixtures::children_of(host.pid());
    EXPECT_NE(std::find(kids.begin(), kids.end(), rec["pgid"].get<int>()), kids.end());
    EXPECT_EQ(fixtures::parent_of(rec["pid"]), rec["pgid"].get<int>());

    // check_ready is asked only once the port listens, so a false backend flag could not come from
    // a slow start.
    ASSERT_TRUE(fixtures::wait_port_listening(5679));
    Answer ready = host.call("check_ready");
    ASSERT_TRUE(ready.ok()) << ready.err();
    EXPECT_EQ(ready.value()["backend"], true);
    EXPECT_EQ(ready.value()["mode"], "BundledNode");
    EXPECT_EQ(ready.value()["zelvor_home"], stdfs::canonical(fx.home()).string());

    // The pids are taken from the record before the host exits, because both processes must be
    // gone afterwards.
    int pid = rec["pid"], grandchild = rec["grandchild"];
    expect_clean_exit(host);
    expect_gone(pid);
    expect_gone(grandchild);
    EXPECT_TRUE(fixtures::wait_port_free(5679));
    auto msgs = log_messages(host.stderr_text());
    // in_order checks a subsequence, so other messages may come between these; the last one must
    // name the pid that the record gave.
    EXPECT_TRUE(in_order(msgs, {"[backend] port 5679 free",
                                fmt::format("[backend] bundled-node mode: node={} cwd={} data={}",
                                            (backend / ".runtime/node").string(), backend.string(), data.string()),
                                "[cloud] no cloud-server sibling directory found — skipping",
                                "[shutdown] app exit requested", fmt::format("[backend] killed pid {}", pid)}))
        << host.stderr_text();
}

// Without the bundled node the launcher runs the backend through npm, so the server sees npm's
// start variables but no DB_PATH.
TEST(Supervisor, NpmSourceModeWithoutTheRuntime) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.bundled_node = false});
    Headless host(host_options(home, fx));
    auto rec = fixtures::wait_for_json(fx.backend_record(), std::chrono::seconds(30));
    EXPECT_EQ(rec["cwd"], stdfs::canonical(fx.backend()).string());
    EXPECT_EQ(rec["env"]["PORT"], "5679");
    EXPECT_EQ(rec["env"]["NODE_ENV"], "production");
    EXPECT_EQ(rec["env"]["FORCE_COLOR"], "0");
    EXPECT_EQ(rec["env"]["npm_lifecycle_event"], "start");
    EXPECT_FALSE(rec["env"].contains("DB_PATH"));
    // Only a substring is checked, so other entries may sit around the base list and /custom/bin.
    EXPECT_NE(rec["env"]["PATH"].get<std::string>().find(joined(kBasePath) + ":/custom/bin"), std::string::npos);
    // npm runs the server through a shell: a grandchild of the launcher.
    int server = rec["pid"];
    ASSERT_TRUE(fixtures::wait_port_listening(5679));
    Answer ready = host.call("check_ready");
    EXPECT_EQ(ready.value()["mode"], "NpmSource");
    expect_clean_exit(host);
    // The server is a grandchild of the launcher here, yet it must still be gone after the host
    // exits.
    expect_gone(server);
    EXPECT_TRUE(fixtures::wait_port_free(5679));
    EXPECT_TRUE(in_order(log_messages(host.stderr_text()),
                         {"[setup] no sidecar; will use npm-source mode", "[backend] npm-source mode, npm=/usr/bin/npm",
                          fmt::format("[backend] cwd: {}", stdfs::canonical(fx.backend()).string())}));
}

// With src/index.js missing, the runner fails at once, and its captured error tail must name
// src/index.ts.
TEST(Supervisor, MissingEntryNamesTheTypeScriptOneAndTheFailureReachesTheLogs) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.index_js = false});
    Headless host(host_options(home, fx));
    // The runner fails at once; its standard error is captured.
    std::vector<std::string> digest;
    // Polls the error tail up to 100 times, 50 ms apart (about five seconds), until it holds any
    // line.
    for (int i = 0; i < 100 && digest.empty(); ++i) {
        Answer tail = host.call("get_backend_error_tail");
        ASSERT_TRUE(tail.ok());
        for (const auto& line : tail.value()) digest.push_back(line);
        if (digest.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(digest.empty());
    bool named = false;
    for (const auto& line : digest) {
        // Each captured line carries the backend tag; the bang form is the one used for standard
        // error, as the companion's [cloud!] line shows.
        EXPECT_TRUE(line.starts_with("[backend!] ") || line.starts_with("[backend] ")) << line;
        if (line.find("src/index.ts") != std::string::npos) named = true;
    }
    EXPECT_TRUE(named);
    expect_clean_exit(host);
}

// Sidecar mode: a copy of the host placed in a bundle's bin/ finds an executable script in
// Resources/binaries and runs it as the backend.
TEST(Supervisor, SidecarFromTheResourceFolder) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.bundled_node = false});
    // A bundle of our own: bin/ with the host beside Resources/binaries/.
    const auto bundle = home.path() / "bundle";
    stdfs::create_directories(bundle / "bin");
    stdfs::create_directories(bundle / "Resources" / "binaries");
    stdfs::copy_file(LUMEVRA_HEADLESS, bundle / "bin" / "lumevra-headless");
    const auto sidecar = bundle / "Resources" / "binaries" / "zelvor-backend";
    // The sidecar is a shell script that execs node on the backend's src/index.js, so the
    // fixture's server still writes its record.
    write_bytes(sidecar, fmt::format("#!/bin/sh\nexec {} {}/src/index.js\n", fixtures::node_path().string(),
                                     fx.backend().string()));
    // owner_all makes the script executable; without it the sidecar could not be run.
    stdfs::permissions(sidecar, stdfs::perms::owner_all);
    HeadlessOptions o = host_options(home, fx);
    o.program = bundle / "bin" / "lumevra-headless";
    Headless host(o);
    auto rec = fixtures::wait_for_json(fx.backend_record());
    EXPECT_EQ(rec["env"]["ZELVOR_HOME"], stdfs::canonical(fx.home()).string());
    EXPECT_EQ(rec["env"]["PORT"], "5679");
    // In this mode FORCE_COLOR is unset and PATH has no .runtime entry, unlike bundled-node mode.
    EXPECT_FALSE(rec["env"].contains("FORCE_COLOR"));
    EXPECT_EQ(rec["env"]["PATH"], joined(kBasePath) + ":/custom/bin");
    expect_clean_exit(host);
    expect_gone(rec["pid"]);
    // The resource folder is named as the executable's folder gives it.
    const auto named = bundle / "bin" / ".." / "Resources" / "binaries" / "zelvor-backend";
    EXPECT_TRUE(in_order(log_messages(host.stderr_text()),
                         {fmt::format("[setup] sidecar binary found: {}", named.string()),
                          fmt::format("[backend] sidecar mode: {}", named.string())}))
        << host.stderr_text();
}

// The companion's .env.local mixes an export with a quoted value, a comment, spaces around =, and
// a line with no =; exactly two variables, API_KEY=abc and PORT=4100, are expected to load.
TEST(Supervisor, CloudCompanionWithItsEnvFile) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work",
                   {.cloud = true,
                    .env_local = "export API_KEY=\"abc\"\n# a comment\nPORT = 4100\nno equals sign\n"});
    fx.configure_cloud({{"listen", false}, {"grandchild", true}, {"stderr", {"boom\n"}}});
    Headless host(host_options(home, fx));
    auto backend_rec = fixtures::wait_for_json(fx.backend_record());
    auto cloud_rec = fixtures::wait_for_json(fx.cloud_record(), std::chrono::seconds(30));
    EXPECT_EQ(cloud_rec["env"]["API_KEY"], "abc");
    EXPECT_EQ(cloud_rec["env"]["PORT"], "4100");
    EXPECT_EQ(cloud_rec["env"]["NODE_ENV"], "production");
    EXPECT_EQ(cloud_rec["cwd"], stdfs::canonical(fx.cloud()).string());
    // The companion's PATH must not carry the backend's .runtime folder.
    EXPECT_EQ(cloud_rec["env"]["PATH"].get<std::string>().find((fx.backend() / ".runtime").string()),
              std::string::npos);

    // The companion's error output is captured under its own tag.
    bool boom = false;
    // Polls up to 200 times, 50 ms apart (about ten seconds), for the companion's standard error
    // line under its [cloud!] tag.
    for (int i = 0; i < 200 && !boom; ++i) {
        Answer logs = host.call("get_backend_logs");
        for (const auto& line : logs.value())
            if (line == "[cloud!] boom") boom = true;
        if (!boom) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(boom);

    int backend_pid = backend_rec["pid"], cloud_npm = 0;
    expect_clean_exit(host);
    expect_gone(backend_pid);
    expect_gone(cloud_rec["pid"]);
    expect_gone(cloud_rec["grandchild"]);
    auto msgs = log_messages(host.stderr_text());
    EXPECT_TRUE(in_order(msgs, {"[backend] port 4000 free", "[cloud] loaded 2 env vars from .env.local"}))
        << host.stderr_text();
    // Killed in start order: the backend, then the companion's npm.
    std::vector<std::string> killed;
    // Keeps only the killed-pid messages: two are expected, and the first must be the backend's,
    // matching start order.
    for (const auto& m : msgs)
        if (m.starts_with("[backend] killed pid ")) killed.push_back(m);
    ASSERT_EQ(killed.size(), 2u) << host.stderr_text();
    EXPECT_EQ(killed[0], fmt::format("[backend] killed pid {}", backend_pid));
    (void)cloud_npm;
}

// A .env.local that holds only comments loads nothing, so the companion keeps port 4000 and the
// launcher logs the file as empty or unreadable.
TEST(Supervisor, CompanionWithOnlyCommentsStillStartsAndWarns) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.cloud = true, .env_local = "# nothing here\n"});
    fx.configure_cloud({{"listen", false}});
    Headless host(host_options(home, fx));
    auto cloud_rec = fixtures::wait_for_json(fx.cloud_record(), std::chrono::seconds(30));
    EXPECT_EQ(cloud_rec["env"]["PORT"], "4000");
    expect_clean_exit(host);
    EXPECT_TRUE(in_order(log_messages(host.stderr_text()),
                         {fmt::format("[cloud] .env.local empty or unreadable at {}",
                                      (stdfs::canonical(fx.cloud()) / ".env.local").string())}))
        << host.stderr_text();
}

// Runs the test once for each ending signal listed in the instantiation below.
class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, NoProcessOfEitherTreeSurvives) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.cloud = true});
    // The backend ignores SIGTERM and both servers leave a grandchild, and every process of both
    // trees must still be gone after the signal.
    fx.configure_backend({{"grandchild", true}, {"ignore_term", true}});
    fx.configure_cloud({{"grandchild", true}});
    Headless host(host_options(home, fx));
    auto b = fixtures::wait_for_json(fx.backend_record());
    auto c = fixtures::wait_for_json(fx.cloud_record(), std::chrono::seconds(30));
    // A listening port 4000 shows that the companion is up before the signal is sent.
    ASSERT_TRUE(fixtures::wait_port_listening(4000));
    host.signal(GetParam());
    auto exit = host.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    // The host must exit normally with code 0 for each of SIGTERM, SIGINT and SIGHUP.
    EXPECT_EQ(exit->code, 0);
    for (const char* key : {"pid", "grandchild"}) {
        expect_gone(b[key]);
        expect_gone(c[key]);
    }
    EXPECT_TRUE(fixtures::wait_port_free(5679));
    EXPECT_TRUE(fixtures::wait_port_free(4000));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// The backend prints 5000 lines without listening; the host's log must keep only the last 200 of
// them.
TEST(Supervisor, FloodOfOutputKeepsTheLastLines) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work");
    fx.configure_backend({{"flood", 5000}, {"listen", false}});
    Headless host(host_options(home, fx));
    std::vector<std::string> logs;
    // Polls up to 200 times, 50 ms apart, until the last kept line is the 5000th.
    for (int i = 0; i < 200; ++i) {
        logs.clear();
        Answer answer = host.call("get_backend_logs");
        for (const auto& l : answer.value()) logs.push_back(l);
        if (!logs.empty() && logs.back() == "[backend] line 5000") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(logs.size(), 200u);
    EXPECT_EQ(logs.front(), "[backend] line 4801");
    EXPECT_EQ(logs.back(), "[backend] line 5000");
    expect_clean_exit(host);
}

// A .runtime/node that is not executable (mode 0644) selects bundled-node mode, the spawn fails
// with permission denied, and the host stops with code 1 before the companion starts.
TEST(Supervisor, RuntimeThatCannotRunIsAnOrderlyStopWithNothingLeft) {
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "work", {.bundled_node = false, .cloud = true});
    stdfs::create_directories(fx.backend() / ".runtime");
    write_bytes(fx.backend() / ".runtime" / "node", "not a program\n");  // mode 0644
    // A database to show the snapshot is taken before the spawn fails.
    stdfs::create_directories(home.app_folder() / "data");
    // The existing database file lets the test count the backup taken under data/backups.
    write_bytes(home.app_folder() / "data" / "zelvor_vidad.db", "db");
    Headless host(host_options(home, fx));
    host.close_stdin();
    auto exit = host.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    std::string err = host.stderr_text();
    EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: spawn bundled-node backend failed\n"),
              std::string::npos)
        << err;
    // The stop message has the outermost text only; the log keeps the causes.
    EXPECT_NE(err.find("[zelvor_vidad_mac_lib][ERROR] [setup] start-up failed: spawn bundled-node backend failed: "
                       "spawn bundled node: Permission denied (os error 13)\n"),
              std::string::npos)
        << err;
    // One backup shows that the snapshot ran before the spawn failed.
    EXPECT_EQ(list_dir(home.app_folder() / "data" / "backups").size(), 1u);
    EXPECT_FALSE(stdfs::exists(fx.cloud_record())) << "the companion must not start";
    EXPECT_TRUE(fixtures::port_free(4000));
}

// ZELVOR_VIDAD_HOME points at a missing folder and nothing else is found, so start-up fails with
// code 1 and a message listing each place searched; no server starts, so no port clean-up is
// needed.
TEST(Supervisor, NoHomeNamesEveryPlaceTried) {
    TempHome home;
    HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = (home.path() / "nowhere").string();
    Headless host(o);
    host.close_stdin();
    auto exit = host.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1);
    std::string err = host.stderr_text();
    // The message head must list the environment variable's folder, then the app data folder, then
    // the bundle's Resources, in that order; the Resources path itself is not checked.
    const std::string head =
        "Failed to setup app: error encountered during setup hook: 未找到 zelvor-vidad 源码目录。已尝试以下位置：\n"
        "  - $ZELVOR_VIDAD_HOME: " +
        (home.path() / "nowhere").string() + "\n  - app_data_dir/zelvor-vidad: " +
        (home.app_folder() / "zelvor-vidad").string() + "\n  - bundle Resources: ";
    EXPECT_NE(err.find(head), std::string::npos) << err;
    EXPECT_NE(err.find("\n\n请先运行 `bash scripts/setup.sh` 或设置 ZELVOR_VIDAD_HOME 环境变量。\n"), std::string::npos);
    // The cwd-relative place is only checked to appear somewhere in the message, not at a given
    // position.
    EXPECT_NE(err.find("  - cwd/../../zelvor-vidad: "), std::string::npos);
}

}  // namespace
}  // namespace lumevra::integration
