// Downloads in the real window, on a stand-in backend whose page loads
// attachments in hidden frames: each lands in the user's download folder under
// a safe name that is not yet taken, no file of the user's is ever replaced or
// removed, and a download that fails or is cut short leaves nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../fixtures/home_fixture.hpp"
#include "loopback_server.hpp"
#include "sys/process.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;
namespace stdfs = std::filesystem;

void spit(const stdfs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A route of the stand-in backend that offers `body` as an attachment named `name`.
fx::fjson attachment(const std::string& name, const std::string& body, fx::fjson extra = fx::fjson::object()) {
    fx::fjson route = {{"headers",
                        {{"content-type", "application/octet-stream"},
                         {"content-disposition", "attachment; filename=\"" + name + "\""}}},
                       {"body", body}};
    route.update(extra);
    return route;
}

// The backend's page: one hidden frame for each address.
std::string page_loading(const std::vector<std::string>& addresses) {
    std::string page = "<!doctype html><title>backend</title><script>for (const src of [";
    for (const auto& a : addresses) page += "'" + a + "',";
    page += "]) { const f = document.createElement('iframe'); f.style.display = 'none'; f.src = src; "
            "document.documentElement.appendChild(f); }</script>";
    return page;
}

std::string log_text(const TempHome& home) {
    return read_all(home.path() / "Library" / "Logs" / "site.kavro.veverudurud" / "Lumevra.log");
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Every entry of a folder with its bytes, hidden ones included.
std::map<std::string, std::string> contents(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec))
        out[e.path().filename()] = e.is_regular_file() ? read_all(e.path()) : "<not a file>";
    return out;
}

std::vector<std::string> files_at_top(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path().filename());
    return out;
}

bool at_backend(GtkShell& shell) {
    const char* uri = webkit_web_view_get_uri(shell.web_view());
    return uri && std::string(uri) == "http://127.0.0.1:5679/";
}

struct FolderCase {
    const char* label;
    std::optional<std::string> user_dirs;  // ~/.config/user-dirs.dirs
    std::string folder;                    // where downloads land, in the home folder
    bool folder_exists;                    // with files of the user's in it
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

class WindowDownloads : public ::testing::TestWithParam<FolderCase> {};

TEST_P(WindowDownloads, AttachmentsLandInTheDownloadFolderAndReplaceNothing) {
    const FolderCase& c = GetParam();
    fx::free_server_ports();
    TempHome home;
    const stdfs::path folder = home.path() / c.folder;
    if (c.user_dirs) {
        stdfs::create_directories(home.path() / ".config");
        spit(home.path() / ".config" / "user-dirs.dirs", *c.user_dirs);
    }
    // The user's own files, in the home folder itself and in the download folder.
    spit(home.path() / "thesis.odt", "the user's thesis, at home");
    std::map<std::string, std::string> expected;
    if (c.folder_exists) {
        stdfs::create_directories(folder);
        spit(folder / "thesis.odt", "the user's thesis");
        spit(folder / "thesis (1).odt", "the user's first copy");
        expected = {{"thesis.odt", "the user's thesis"}, {"thesis (1).odt", "the user's first copy"}};
    }
    const std::string thesis = c.folder_exists ? "thesis (2).odt" : "thesis.odt";
    expected[thesis] = "the page's thesis";
    expected["escape.txt"] = "escaped";
    expected["bashrc"] = "dotted";

    fx::HomeFixture fixture(home.path() / "work");
    fixture.configure_backend(
        {{"page", page_loading({"/thesis", "/escape", "/dotted", "/broken"})},
         {"routes",
          {{"/thesis", attachment("thesis.odt", "the page's thesis")},
           {"/escape", attachment("../../escape.txt", "escaped")},
           {"/dotted", attachment(".bashrc", "dotted")},
           // Promises more than it sends, then drops the connection.
           {"/broken", attachment("broken.bin", std::string(65536, 'b'), {{"cut", true}})}}}});
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);
    run_in_window([&](GtkShell& shell) {
        ASSERT_TRUE(pump_until([&] { return at_backend(shell); }, 20000));
        ASSERT_TRUE(pump_until(
            [&] {
                std::string log = log_text(home);
                return count_of(log, "[download] saved ") == 3 && count_of(log, " failed, nothing was kept: ") == 1;
            },
            15000))
            << log_text(home);
    });

    EXPECT_EQ(contents(folder), expected);
    EXPECT_EQ(read_all(home.path() / "thesis.odt"), "the user's thesis, at home");
    EXPECT_EQ(files_at_top(home.path()), std::vector<std::string>{"thesis.odt"});
    // Each saved download is logged with its address and its path.
    std::string log = log_text(home);
    for (const auto& [route, name] : std::vector<std::pair<std::string, std::string>>{
             {"thesis", thesis}, {"escape", "escape.txt"}, {"dotted", "bashrc"}})
        EXPECT_NE(log.find("[download] saved http://127.0.0.1:5679/" + route + " as " + (folder / name).string() + "\n"),
                  std::string::npos)
            << log;
    EXPECT_NE(log.find("[download] http://127.0.0.1:5679/broken failed, nothing was kept: "), std::string::npos) << log;
    // The backend's page itself was shown, and its frames were all asked for.
    std::string requests = read_all(fixture.requests_log());
    for (const char* line : {"GET /\n", "GET /thesis\n", "GET /escape\n", "GET /dotted\n", "GET /broken\n"})
        EXPECT_NE(requests.find(line), std::string::npos) << line << requests;
    fx::free_server_ports();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, WindowDownloads,
    ::testing::Values(FolderCase{"xdg_download_dir", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", "Incoming", true},
                      FolderCase{"none_configured", std::nullopt, "Downloads", true},
                      // A download folder set to the home itself means none: ~/Downloads is made.
                      FolderCase{"configured_as_the_home", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads", false}),
    [](const ::testing::TestParamInfo<FolderCase>& p) { return std::string(p.param.label); });

// Waits, without a main loop of this process, until `done` holds.
bool wait_until(const std::function<bool()>& done, int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(WindowDownloadsRunning, ANameTakenMeanwhileIsKeptAndAQuitLeavesNothing) {
    fx::free_server_ports();
    TempHome home;
    const stdfs::path folder = home.path() / "Downloads";
    // The web view takes a download once it has the first few hundred bytes
    // (what it sniffs the type from), so both send a kilobyte or more at once.
    // A download that never ends, from a server that outlives the program.
    LoopbackServer stalling;
    stalling.stall("/stalled", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Disposition: attachment; filename=\"stalled.bin\"\r\n"
                               "Content-Length: 1000000\r\n\r\n" + std::string(4096, 's'));
    const std::string report = std::string(1024, 'r') + " the page's report";
    fx::HomeFixture fixture(home.path() / "work");
    fixture.configure_backend(
        {{"page", page_loading({"/slow", stalling.url("/stalled")})},
         {"routes", {{"/slow", attachment("report.pdf", report, {{"body_delay_ms", 2000}, {"first_bytes", 1024}})}}}});
    ::setenv("ZELVOR_VIDAD_HOME", fixture.home().c_str(), 1);
    auto parts = [&] {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : contents(folder))
            if (name.starts_with(".") && name.ends_with(".part")) names.push_back(name);
        return names;
    };
    // The program itself, which ends as a user's does.
    auto app = spawn({.program = LUMEVRA_APP, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(app.ok()) << app.error().describe();
    // While they run, both write into hidden files of their own.
    EXPECT_TRUE(wait_until([&] { return parts().size() == 2; }, 30000)) << ::testing::PrintToString(parts());
    EXPECT_TRUE(parts().size() == 2 && (parts()[0].starts_with(".report.pdf.") || parts()[1].starts_with(".report.pdf.")))
        << ::testing::PrintToString(parts());
    // The user saves a file of that name meanwhile.
    spit(folder / "report.pdf", "saved by the user meanwhile");
    EXPECT_TRUE(wait_until([&] { return log_text(home).find("[download] saved ") != std::string::npos; }, 10000));
    EXPECT_NE(log_text(home).find("[download] saved http://127.0.0.1:5679/slow as " +
                                  (folder / "report (1).pdf").string() + "\n"),
              std::string::npos)
        << log_text(home);
    EXPECT_EQ(parts().size(), 1u);
    // The program quits while the other still runs.
    ASSERT_TRUE(app->kill(SIGTERM).ok());
    auto status = app->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status.ok() && status->has_value()) << "still running 10 s after SIGTERM";
    EXPECT_EQ(contents(folder), (std::map<std::string, std::string>{{"report.pdf", "saved by the user meanwhile"},
                                                                    {"report (1).pdf", report}}));
    EXPECT_EQ(log_text(home).find("stalled"), std::string::npos) << log_text(home);
    fx::free_server_ports();
}

}  // namespace
}  // namespace lumevra::testing
