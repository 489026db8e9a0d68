// Updates end to end in the real window. First the launcher page's gate with
// the real bridge and updater in this process: the found version, the
// download percentage and the install text, then the relaunch after the exit
// path. Then the real program, installed in a folder of its own, replacing
// itself and starting afresh.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../fixtures/home_fixture.hpp"
#include "../fixtures/minisign_tool.hpp"
#include "../fixtures/update_packages.hpp"
#include "../fixtures/update_server.hpp"
#include "../integration/media_support.hpp"
#include "app/app.hpp"
#include "sys/http.hpp"
#include "sys/process.hpp"
#include "sys/signature.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool curl_ready = (http_global_init(), true);

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return json{{"version", version},
                {"notes", ""},
                {"pub_date", "2026-12-20T08:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

// Every process whose process group is `pgid`.
std::vector<int> members_of_group(int pgid) {
    std::vector<int> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0, group = 0;
        rest >> state >> ppid >> group;
        if (group == pgid && state != "Z") out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

bool wait_group_empty(int pgid, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (!members_of_group(pgid).empty()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(UpdateGate, PageShowsVersionProgressAndInstallThenRelaunchesAfterTheExitPath) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work");
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);

    // A signed package served in pieces, so the page sees it come in.
    std::filesystem::path keys = home.path() / "keys";
    std::filesystem::create_directories(keys);
    auto key = fx::make_minisign_key(keys, "release");
    std::string bytes = fx::program_package(1 << 20, 3);
    auto package = std::make_shared<const std::string>(bytes);
    fx::write_whole(keys / "package", bytes);
    std::string signature = base64_encode(fx::minisign_sign(key, keys / "package", "lumevra 0.9.39"));
    fx::UpdateServer server;
    server.set("/latest.json", fx::Canned::ok(manifest("0.9.39", server.url("/pkg"), signature)));
    fx::Canned slow = fx::Canned::bytes(package);
    slow.piece = 128 * 1024;
    slow.pause = 250ms;
    server.set("/pkg", slow);

    std::filesystem::path target = home.path() / "install" / "lumevra";
    std::filesystem::create_directories(target.parent_path());
    fx::write_whole(target, "old program");
    ::chmod(target.c_str(), 0755);

    bool relaunched = false;
    fx::fjson backend;
    bool backend_gone_first = false;
    std::string hints;
    std::string installed_at_relaunch;
    auto prepare = [&](AppContext& context, GtkShell& shell) {
        context.updater.endpoints = {server.url("/latest.json")};
        context.updater.pubkey = key.pub_base64();
        shell.set_install_target(target);
        shell.set_relaunch_override([&] {
            relaunched = true;
            // The exit path ran before the relaunch: the servers are gone.
            backend_gone_first = !backend.is_null() && fx::wait_gone(backend["pid"], 1s);
        });
    };
    run_in_window(prepare, [&](GtkShell& shell) {
        // Every text the configs row shows, in order.
        eval_page(shell.web_view(),
                  "window.__hints = [];"
                  "new MutationObserver(() => window.__hints.push("
                  "document.getElementById('hint-configs').textContent))"
                  ".observe(document.getElementById('hint-configs'), {childList: true, characterData: true, subtree: true});"
                  "return true;");
        backend = fx::wait_for_json(fixture.backend_record());
        pump_until([&] { return relaunched; }, 40000);
        installed_at_relaunch = read_all(target);
        hints = eval_page(shell.web_view(), "return window.__hints;");
    }, 90);

    ASSERT_TRUE(relaunched) << hints;
    EXPECT_TRUE(backend_gone_first);
    EXPECT_EQ(installed_at_relaunch, bytes);
    auto seen = json::parse(hints, nullptr, false);
    ASSERT_TRUE(seen.is_array()) << hints;
    std::vector<std::string> texts;
    for (const auto& t : seen) texts.push_back(t.get<std::string>());
    auto at = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) - texts.begin(); };
    auto found = at("发现新版本 v0.9.39（5 秒后开始下载…按 ESC 跳过本次）");
    auto installing = at("更新已下载，正在安装并重启…");
    ASSERT_LT(found, static_cast<long>(texts.size())) << hints;
    ASSERT_LT(installing, static_cast<long>(texts.size())) << hints;
    // Percentages between the two, rising, several of them before 100.
    std::vector<int> percents;
    for (auto i = found + 1; i < installing; ++i) {
        const std::string prefix = "正在下载更新 v0.9.39 … ";
        ASSERT_EQ(texts[i].rfind(prefix, 0), 0u) << texts[i];
        percents.push_back(std::stoi(texts[i].substr(prefix.size())));
    }
    ASSERT_GE(percents.size(), 3u) << hints;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << hints;
    EXPECT_LT(percents.front(), 50) << hints;
    EXPECT_EQ(percents.back(), 100) << hints;
    fx::free_server_ports();
}

// A relaunch ends the media engines' runs before the program is replaced:
// the new program keeps the pid, so neither an ffmpeg that the kernel would
// kill with the old image nor a partial file named after the pid is left.
TEST(UpdateGate, TheRelaunchLeavesNoFfmpegRunAndNoPartialFile) {
    fx::free_server_ports();
    TempHome home;
    // A backend that never listens keeps the launcher page shown.
    fx::HomeFixture fixture(home.path() / "work", {.sleeper = true});
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);
    // Thumbnail runs leave the start of an image, then wait for ever.
    media_testing::tearing_ffmpeg(fixture.backend() / ".runtime" / "ffmpeg");
    const std::filesystem::path playlist = media_testing::live_playlist(home.path() / "live");
    const std::filesystem::path thumbs = home.path() / "Library/Caches/site.kavro.veverudurud/thumbs";
    fx::UpdateServer server;
    server.set("/latest.json", fx::Canned::status_only(204, "No Content"));

    bool relaunched = false;
    std::vector<pid_t> running_before, running_at_relaunch{-1};
    std::vector<std::string> partial_before, partial_at_relaunch{"not looked at"};
    std::string thumb;
    auto prepare = [&](AppContext& context, GtkShell& shell) {
        context.updater.endpoints = {server.url("/latest.json")};
        shell.set_relaunch_override([&] {
            relaunched = true;
            running_at_relaunch = media_testing::ffmpeg_processes(home.path().string());
            partial_at_relaunch = media_testing::hidden_files(thumbs);
        });
    };
    run_in_window(prepare, [&](GtkShell& shell) {
        eval_page(shell.web_view(),
                  "window.__thumb = null; window.__LUMEVRA__.core.invoke('thumb_extract_one', {src: " +
                      json(playlist.string()).dump() +
                      ", tsMs: 0}).then(v => { window.__thumb = 'ok:' + v; }, e => { window.__thumb = 'err:' + e; });"
                      "return true;");
        pump_until(
            [&] {
                running_before = media_testing::ffmpeg_processes(home.path().string());
                partial_before = media_testing::hidden_files(thumbs);
                // One: while the stand-in writes its partial file, a child it
                // forked (still named after it) shows for a moment too.
                return running_before.size() == 1 && !partial_before.empty();
            },
            20000);
        eval_page(shell.web_view(), "window.__LUMEVRA__.process.relaunch(); return true;");
        pump_until([&] { return relaunched; }, 20000);
        pump_until([&] { return (thumb = eval_page(shell.web_view(), "return window.__thumb;")) != "null"; }, 10000);
    });
    ASSERT_EQ(running_before.size(), 1u) << "the thumbnail run never started";
    ASSERT_EQ(partial_before.size(), 1u);
    ASSERT_TRUE(relaunched);
    EXPECT_EQ(running_at_relaunch, std::vector<pid_t>{});
    EXPECT_EQ(partial_at_relaunch, std::vector<std::string>{});
    // The request that was running is answered.
    EXPECT_EQ(thumb, "\"err:the launcher is exiting\"");
    fx::free_server_ports();
}

// A page of another address reaches neither the updater nor the relaunch.
TEST(UpdateGate, PagesOfOtherAddressesAreRefused) {
    TempHome home;
    fx::UpdateServer other;
    other.set("/", fx::Canned::ok("<!doctype html><title>other</title>", "text/html"));
    std::string check, restart, install;
    run_in_window([&](GtkShell& shell) {
        // A script sent while the launcher page is being replaced may never be answered:
        // ask the new page only once its load has finished.
        ASSERT_TRUE(show_page(shell, other.url("/")));
        ASSERT_EQ(eval_page(shell.web_view(), "return document.title;"), "\"other\"");
        check = eval_page(shell.web_view(),
                          "return await window.__LUMEVRA__.updater.check().then(v => 'ok', e => e);");
        restart = eval_page(shell.web_view(),
                            "return await window.__LUMEVRA__.process.relaunch().then(v => 'ok', e => e);");
        install = invoke_from_page(shell.web_view(), "updater:download_and_install", "{rid: 1}");
    });
    EXPECT_EQ(check, "\"Command updater:check not allowed by ACL\"");
    EXPECT_EQ(restart, "\"Command process:restart not allowed by ACL\"");
    EXPECT_EQ(install, "err:Command updater:download_and_install not allowed by ACL");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string exe_of(int pid) {
    std::error_code ec;
    return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
}

TEST(UpdateRelaunch, RealProgramReplacesItselfAndStartsAfresh) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work", {.cloud = true});
    fixture.configure_backend({{"grandchild", true}, {"requests", fixture.requests_log().string()}});
    fixture.configure_cloud({{"grandchild", true}});

    // The program as installed, and a newer build of it: the same program
    // with bytes of its own at the end, signed with the key it trusts.
    std::filesystem::path program = home.path() / "Lumevra" / "bin" / "lumevra";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(LUMEVRA_APP_TESTKEY, program);
    ::chmod(program.c_str(), 0755);
    std::string newer = read_all(program) + "\nlumevra 0.9.39 build marker\n";
    fx::write_whole(home.path() / "package", newer);
    std::string signature =
        base64_encode(fx::minisign_sign(fx::build_test_key(), home.path() / "package", "lumevra 0.9.39"));

    fx::UpdateServer server(TEST_UPDATE_PORT_1);
    ASSERT_TRUE(server.listening()) << "port " << TEST_UPDATE_PORT_1 << " is taken";
    // The relaunched program finds nothing newer.
    server.set_sequence("/first/latest.json",
                        {fx::Canned::ok(manifest("0.9.39", server.url("/pkg"), signature)),
                         fx::Canned::status_only(204, "No Content")});
    server.set("/pkg", fx::Canned::bytes(std::make_shared<const std::string>(newer)));

    SessionBus bus;
    ASSERT_FALSE(bus.address.empty());
    SpawnOptions o;
    o.program = program.string();
    o.args = {"--from-test"};
    o.env["ZELVOR_VIDAD_HOME"] = fixture.home().string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    auto app = spawn(o);
    ASSERT_TRUE(app.ok()) << app.error().message();
    const int pid = app->pid();

    auto backend = fx::wait_for_json(fixture.backend_record());
    auto cloud = fx::wait_for_json(fixture.cloud_record(), 30s);
    std::filesystem::remove(fixture.backend_record());
    std::filesystem::remove(fixture.cloud_record());

    // The gate finds the update, waits its 5 s, downloads, installs and relaunches.
    ASSERT_TRUE(wait_until([&] { return read_all(program) == newer; }, 60s)) << "never installed";
    auto fresh = fx::wait_for_json(fixture.backend_record(), 30s);
    auto fresh_cloud = fx::wait_for_json(fixture.cloud_record(), 30s);

    // Nothing of either old server tree survived.
    for (const auto* rec : {&backend, &cloud}) {
        EXPECT_TRUE(fx::wait_gone((*rec)["pid"]));
        EXPECT_TRUE(fx::wait_gone((*rec)["grandchild"]));
        EXPECT_TRUE(wait_group_empty((*rec)["pgid"]));
    }
    EXPECT_NE(fresh["pid"], backend["pid"]);
    EXPECT_NE(fresh_cloud["pid"], cloud["pid"]);

    // The same process now runs the installed file, with the same arguments.
    EXPECT_TRUE(fx::process_alive(pid));
    EXPECT_EQ(exe_of(pid), program.string());
    std::string cmdline = read_all(fmt::format("/proc/{}/cmdline", pid));
    EXPECT_EQ(cmdline, program.string() + std::string(1, '\0') + "--from-test" + std::string(1, '\0'));
    // The relaunched launcher page found no update and went to the backend's page.
    EXPECT_TRUE(fx::wait_for_line(fixture.requests_log(), "GET /", 30s)) << read_all(fixture.requests_log());
    EXPECT_EQ(server.count("/pkg"), 1u);
    EXPECT_EQ(server.count("/first/latest.json"), 2u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(program.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // The replaced program's web view processes are reaped by the new one.
    EXPECT_TRUE(wait_until(
        [&] {
            for (int child : fx::children_of(pid))
                if (fx::is_zombie(child)) return false;
            return true;
        },
        15s));

    // The relaunched program holds the single instance: a second launch only
    // presents its window and starts no servers.
    std::filesystem::remove(fixture.backend_record());
    auto second = spawn(o);
    ASSERT_TRUE(second.ok());
    auto ended = second->wait_for(15s);
    ASSERT_TRUE(ended.ok() && ended->has_value()) << "the second launch kept running";
    EXPECT_TRUE((*ended)->success());
    EXPECT_FALSE(std::filesystem::exists(fixture.backend_record()));
    EXPECT_TRUE(fx::process_alive(fresh["pid"]));

    std::string log = read_all(home.path() / "Library/Logs/site.kavro.veverudurud/Lumevra.log");
    EXPECT_NE(log.find("[updater] relaunching " + program.string()), std::string::npos) << log;

    ASSERT_TRUE(app->kill(SIGTERM).ok());
    auto status = app->wait_for(15s);
    ASSERT_TRUE(status.ok() && status->has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(fx::wait_gone(fresh["pid"]));
    EXPECT_TRUE(fx::wait_gone(fresh_cloud["pid"]));
    fx::free_server_ports();
}

}  // namespace
}  // namespace lumevra::testing
