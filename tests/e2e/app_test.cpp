// The real `lumevra` binary in a real window.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sys/process.hpp"
#include "window_harness.hpp"

using namespace lumevra;

namespace {

// Reads the whole file afresh on each call, so repeated calls see lines the running child has
// appended since the last read.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls every 20 ms until the deadline, rereading the whole file each time; true as soon as any
// line starts with `prefix`, false once `limit_ms` passes without one.
bool wait_for_file_line(const std::filesystem::path& p, const std::string& prefix, int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream lines(slurp(p));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(App, OpensWindowMainCentredWithTheLauncherAndExitsOnTerm) {
    lumevra::testing::TempHome home;
    auto trace = home.path() / "trace.txt";
    SpawnOptions o;
    o.program = LUMEVRA_APP;
    o.env["LUMEVRA_TRACE_FILE"] = trace.string();
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Null;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    // Waits up to 20 s for the app to write a line beginning "load-finished " before the X server
    // is asked about its window; on failure the trace so far is printed.
    ASSERT_TRUE(wait_for_file_line(trace, "load-finished ", 20000)) << slurp(trace);

    // The window as the X server sees it: its title, size and centred place on the 1920x1080 screen.
    auto info = run_to_completion({.program = "xwininfo", .args = {"-name", "Lumevra"}});
    ASSERT_TRUE(info.ok());
    const std::string& text = info->out;
    EXPECT_NE(text.find("Width: 1440"), std::string::npos) << text;
    EXPECT_NE(text.find("Height: 900"), std::string::npos) << text;
    // Centring on 1920x1080 gives X = (1920 - 1440) / 2 = 240 and Y = (1080 - 900) / 2 = 90.
    EXPECT_NE(text.find("Absolute upper-left X:  240"), std::string::npos) << text;
    EXPECT_NE(text.find("Absolute upper-left Y:  90"), std::string::npos) << text;
    auto hints = run_to_completion({.program = "xprop", .args = {"-name", "Lumevra", "WM_NORMAL_HINTS"}});
    ASSERT_TRUE(hints.ok());
    EXPECT_NE(hints->out.find("program specified minimum size: 1024 by 700"), std::string::npos) << hints->out;

    ASSERT_TRUE(child->kill(SIGTERM).ok());
    auto status = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status.ok());
    // The inner optional is empty when wait_for ran out of time rather than seeing the child end.
    ASSERT_TRUE(status->has_value()) << "still running 10 s after SIGTERM";
    EXPECT_TRUE((*status)->success()) << "exit " << (*status)->code;
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Library/Logs/site.kavro.veverudurud/Lumevra.log"));
}

TEST(App, LogFolderThatCannotBeMadeIsAnOrderlyStop) {
    lumevra::testing::TempHome home;
    // A plain file where the log folder's parent should be.
    std::ofstream(home.path() / "Library") << "not a folder";
    SpawnOptions o;
    o.program = LUMEVRA_APP;
    auto out = run_to_completion(o);
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->status.success());
    // rfind at position 0 requires stderr to begin with this prefix, not merely contain it.
    EXPECT_EQ(out->err.rfind("error while building the application: ", 0), 0u) << out->err;
    EXPECT_NE(out->err.find("(os error"), std::string::npos) << out->err;
    // The failure names the folder it could not make, and keeps the system's reason.
    const auto log_dir = home.path() / "Library/Logs/site.kavro.veverudurud";
    EXPECT_NE(out->err.find("cannot create the log folder " + log_dir.string() + ": Not a directory (os error 20)"),
              std::string::npos)
        << out->err;
}
