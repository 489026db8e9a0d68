// An update whose new program cannot start, end to end in the real window:
// the launcher page's gate finds it, downloads it and asks for the relaunch,
// which really tries to replace this process. Whatever stops it, the
// launcher keeps running with its servers, and the page shows its failure
// panel with the button that enters the application anyway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "../fixtures/home_fixture.hpp"
#include "../fixtures/minisign_tool.hpp"
#include "../fixtures/update_packages.hpp"
#include "../fixtures/update_server.hpp"
#include "../integration/media_support.hpp"
#include "app/app.hpp"
#include "sys/http.hpp"
#include "sys/signature.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;
using namespace std::chrono_literals;

const bool curl_ready = (http_global_init(), true);

struct FailureCase {
    const char* name;
    const char* program;  // what the release holds
    mode_t installed_mode;
    // The failure panel's text after "自动更新失败："; "{}" stands for the installed program's path.
    std::string reason;
    bool installed;         // the package replaced the program
    bool servers_stopped;   // the exit path ran before the failure showed
    bool hold_open = false;  // the new program is held open for writing once it is in place
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RelaunchFailure : public ::testing::TestWithParam<FailureCase> {};

// Opens the installed program for writing in the first turn of the main loop
// that finds the new one in its place. The page learns that the install is
// done only in a later turn, so the relaunch it then asks for always meets a
// file open for writing, which exec refuses (ETXTBSY).
class HoldNewProgramOpen {
public:
    explicit HoldNewProgramOpen(std::filesystem::path target) : target_(std::move(target)) {
        struct stat st {};
        ::stat(target_.c_str(), &st);
        old_inode_ = st.st_ino;
        static GSourceFuncs funcs = {&prepare, nullptr, &dispatch, nullptr, nullptr, nullptr};
        source_ = g_source_new(&funcs, sizeof(Source));
        reinterpret_cast<Source*>(source_)->self = this;
        g_source_attach(source_, nullptr);
    }
    ~HoldNewProgramOpen() {
        g_source_destroy(source_);
        g_source_unref(source_);
        if (fd_ >= 0) ::close(fd_);
    }
    HoldNewProgramOpen(const HoldNewProgramOpen&) = delete;
    HoldNewProgramOpen& operator=(const HoldNewProgramOpen&) = delete;

    bool holding() const { return fd_ >= 0; }

private:
    struct Source {
        GSource base;
        HoldNewProgramOpen* self;
    };
    // Called in every turn of the loop, before anything of that turn runs.
    static gboolean prepare(GSource* source, gint* timeout) {
        HoldNewProgramOpen& self = *reinterpret_cast<Source*>(source)->self;
        *timeout = -1;
        struct stat st {};
        if (self.fd_ < 0 && ::stat(self.target_.c_str(), &st) == 0 && st.st_ino != self.old_inode_)
            self.fd_ = ::open(self.target_.c_str(), O_WRONLY | O_CLOEXEC);
        return FALSE;
    }
    static gboolean dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

    std::filesystem::path target_;
    ino_t old_inode_ = 0;
    int fd_ = -1;
    GSource* source_ = nullptr;
};

std::string with_target(std::string text, const std::string& target) {
    auto at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, target);
    return text;
}

TEST_P(RelaunchFailure, LauncherKeepsRunningWithItsServersAndThePageOffersToEnter) {
    const FailureCase& c = GetParam();
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work");
    fixture.configure_backend({{"requests", fixture.requests_log().string()}});
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);

    std::filesystem::path keys = home.path() / "keys";
    std::filesystem::create_directories(keys);
    auto key = fx::make_minisign_key(keys, "release");
    const std::string package = fx::read_whole(c.program);
    fx::write_whole(keys / "package", package);
    std::string signature = base64_encode(fx::minisign_sign(key, keys / "package", "lumevra 0.9.39"));
    fx::UpdateServer server;
    server.set("/latest.json",
               fx::Canned::ok(json{{"version", "0.9.39"},
                                   {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", signature}}}}}}
                                  .dump()));
    server.set("/pkg", fx::Canned::bytes(std::make_shared<const std::string>(package)));

    const std::filesystem::path target = home.path() / "install" / "lumevra";
    std::filesystem::create_directories(target.parent_path());
    fx::write_whole(target, "old program");
    ::chmod(target.c_str(), c.installed_mode);

    struct sigaction pipe_before {}, pipe_after {};
    fx::fjson first_backend, second_backend;
    std::string panel, button, entered;
    bool first_alive = false, first_gone = false, held = false;
    auto prepare = [&](AppContext& context, GtkShell& shell) {
        context.updater.endpoints = {server.url("/latest.json")};
        context.updater.pubkey = key.pub_base64();
        // No relaunch override: the relaunch really tries to replace this process.
        shell.set_install_target(target);
    };
    run_in_window(prepare, [&](GtkShell& shell) {
        std::optional<HoldNewProgramOpen> hold;
        if (c.hold_open) hold.emplace(target);
        first_backend = fx::wait_for_json(fixture.backend_record());
        std::filesystem::remove(fixture.backend_record());
        // As the window set it up: a relaunch that fails must leave it so.
        ::sigaction(SIGPIPE, nullptr, &pipe_before);
        // The gate waits its 5 s for Escape, then downloads and installs.
        pump_until(
            [&] {
                panel = eval_page(shell.web_view(),
                                  "return document.getElementById('error-panel').classList.contains('hidden')"
                                  " ? '' : document.getElementById('error-message').textContent;");
                return panel != "\"\"";
            },
            60000);
        button = eval_page(shell.web_view(),
                           "const b = document.getElementById('btn-enter-anyway'); return b ? b.textContent : null;");
        ::sigaction(SIGPIPE, nullptr, &pipe_after);
        held = hold && hold->holding();
        if (c.servers_stopped) {
            // The page was answered once the servers had started again.
            first_gone = fx::wait_gone(first_backend["pid"], 1s);
            if (pump_until([&] { return std::filesystem::exists(fixture.backend_record()); }, 15000))
                second_backend = fx::wait_for_json(fixture.backend_record());
        } else {
            pump_for(1500);
            first_alive = fx::process_alive(first_backend["pid"]);
        }
        // Entering anyway reaches the backend.
        eval_page(shell.web_view(), "document.getElementById('btn-enter-anyway').click(); return true;");
        entered = pump_until([&] { return read_all(fixture.requests_log()).find("GET /\n") != std::string::npos; },
                             15000)
                      ? "yes"
                      : "no";
    }, 120);

    const std::string text = "自动更新失败：" + with_target(c.reason, target.string()) +
                             "\n\n请检查网络后重启重试，或到 GitHub Releases 手动下载最新版安装。";
    EXPECT_EQ(panel, json(text).dump());
    EXPECT_EQ(button, "\"暂时进入应用\"");
    EXPECT_EQ(entered, "yes");
    EXPECT_EQ(held, c.hold_open);
    EXPECT_EQ(pipe_after.sa_handler, pipe_before.sa_handler);
    if (c.servers_stopped) {
        EXPECT_TRUE(first_gone);
        ASSERT_TRUE(second_backend.is_object()) << "the servers did not start again";
        EXPECT_NE(second_backend["pid"], first_backend["pid"]);
        // The exit at the end ran the exit path again.
        EXPECT_TRUE(fx::wait_gone(second_backend["pid"]));
    } else {
        EXPECT_TRUE(first_alive) << "the servers were stopped";
        EXPECT_TRUE(fx::wait_gone(first_backend["pid"]));
    }
    EXPECT_EQ(read_all(target), c.installed ? package : std::string("old program"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    std::string log = read_all(home.path() / "Library/Logs/site.kavro.veverudurud/Lumevra.log");
    EXPECT_NE(log.find(c.servers_stopped ? "; starting the servers again" : "[updater] "), std::string::npos) << log;
    fx::free_server_ports();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelaunchFailure,
    ::testing::Values(
        // Never installed: the next start would fail the same way.
        FailureCase{"LoaderMissing", TEST_PROGRAM_NO_LOADER, 0755,
                    "the package is not a program for this machine", false, false},
        // Exec would refuse it only once begun: it is refused before it is installed.
        FailureCase{"LoaderIsAScript", TEST_PROGRAM_SCRIPT_LOADER, 0755,
                    "the package is not a program for this machine", false, false},
        // Installed, but the program may not be executed: found before the exit path.
        FailureCase{"NotExecutable", TEST_PROGRAM, 0644, "cannot relaunch {}: Permission denied (os error 13)", true,
                    false},
        // Only exec itself can tell: the exit path has run, and the servers start again.
        FailureCase{"BusyProgramRefusedByExec", TEST_PROGRAM, 0755,
                    "cannot relaunch {}: Text file busy (os error 26)", true, true, true}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

// A relaunch stops the media engines before exec; when exec fails, the
// request whose run it ended has been answered, and the engines make
// thumbnails again.
TEST(RelaunchFailureMedia, TheEnginesMakeThumbnailsAgain) {
    fx::free_server_ports();
    TempHome home;
    fx::HomeFixture fixture(home.path() / "work", {.sleeper = true});
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);
    media_testing::tearing_ffmpeg(fixture.backend() / ".runtime" / "ffmpeg");
    const std::filesystem::path playlist = media_testing::live_playlist(home.path() / "live");
    const std::filesystem::path thumbs = home.path() / "Library/Caches/site.kavro.veverudurud/thumbs";
    fx::UpdateServer server;
    server.set("/latest.json", fx::Canned::status_only(204, "No Content"));
    // A program exec refuses only once it tries: it is open for writing.
    const std::filesystem::path target = home.path() / "install" / "lumevra";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(TEST_PROGRAM, target);
    ::chmod(target.c_str(), 0755);
    const int busy = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);

    auto start_thumb = [](WebKitWebView* view, const std::string& src) {
        eval_page(view, "window.__thumb = null; window.__LUMEVRA__.core.invoke('thumb_extract_one', {src: " +
                            json(src).dump() +
                            ", tsMs: 0}).then(v => { window.__thumb = 'ok:' + v; },"
                            " e => { window.__thumb = 'err:' + e; }); return true;");
    };
    auto answer_of = [](WebKitWebView* view, const char* name) {
        std::string answer;
        pump_until([&] { return (answer = eval_page(view, fmt::format("return window.{};", name))) != "null"; },
                   15000);
        return answer;
    };
    size_t running_before = 0;
    std::string relaunch, stopped_thumb, thumb;
    std::vector<pid_t> running_after{-1};
    std::vector<std::string> partial_after{"not looked at"};
    auto prepare = [&](AppContext& context, GtkShell& shell) {
        context.updater.endpoints = {server.url("/latest.json")};
        shell.set_install_target(target);
    };
    run_in_window(prepare, [&](GtkShell& shell) {
        WebKitWebView* view = shell.web_view();
        start_thumb(view, playlist.string());
        pump_until(
            [&] {
                running_before = media_testing::ffmpeg_processes(home.path().string()).size();
                // One: while the stand-in writes its partial file, a child it
                // forked (still named after it) shows for a moment too.
                return running_before == 1 && !media_testing::hidden_files(thumbs).empty();
            },
            20000);
        eval_page(view, "window.__relaunch = null; window.__LUMEVRA__.process.relaunch().then("
                        "v => { window.__relaunch = 'ok'; }, e => { window.__relaunch = 'err:' + e; }); return true;");
        relaunch = answer_of(view, "__relaunch");
        stopped_thumb = answer_of(view, "__thumb");
        running_after = media_testing::ffmpeg_processes(home.path().string());
        partial_after = media_testing::hidden_files(thumbs);
        start_thumb(view, media_testing::Media::video().string());
        thumb = answer_of(view, "__thumb");
    });
    ::close(busy);
    ASSERT_EQ(running_before, 1u) << "the thumbnail run never started";
    EXPECT_EQ(relaunch, json("err:cannot relaunch " + target.string() + ": Text file busy (os error 26)").dump());
    EXPECT_EQ(stopped_thumb, "\"err:the launcher is exiting\"");
    EXPECT_EQ(running_after, std::vector<pid_t>{});
    EXPECT_EQ(partial_after, std::vector<std::string>{});
    const std::string prefix = "\"ok:file://";
    ASSERT_EQ(thumb.rfind(prefix, 0), 0u) << thumb;
    const std::string image = thumb.substr(prefix.size(), thumb.size() - prefix.size() - 1);
    EXPECT_TRUE(media::is_complete_webp(std::filesystem::path(image))) << image;
    fx::free_server_ports();
}

}  // namespace
}  // namespace lumevra::testing
