// The real `lumevra` window and SIGXFSZ: the launcher catches it, so a write
// of its own past the user's file-size limit (ulimit -f) fails with "File
// too large" and the launcher goes on, while the processes its libraries
// start (the web view's) get default handling back at exec.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../fixtures/home_fixture.hpp"
#include "sys/process.hpp"
#include "window_harness.hpp"

namespace lumevra::testing {
namespace {

namespace fx = lumevra::fixtures;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kFileSizeBit = uint64_t{1} << (SIGXFSZ - 1);

// A signal mask of /proc/PID/status ("SigIgn", "SigCgt"); nullopt when the
// process is gone.
std::optional<uint64_t> signal_mask(int pid, const std::string& field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":\t", 0) == 0) return std::stoull(line.substr(field.size() + 2), nullptr, 16);
    return std::nullopt;
}

// The program a process runs, by the name of its file ("WebKitWebProcess").
std::string program_of(int pid) {
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::string arg0;
    std::getline(in, arg0, '\0');
    return stdfs::path(arg0).filename().string();
}

// Waits until `file` holds `text` while the launcher runs; "" once it does,
// else what happened instead.
std::string wait_for_text(Child& app, const stdfs::path& file, const std::string& text,
                          std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_all(file).find(text) == std::string::npos) {
        auto status = app.wait_for(0ms);
        if (status.ok() && status->has_value())
            return fmt::format("the launcher ended ({} {})", (*status)->exited ? "exit" : "signal", (*status)->code);
        if (std::chrono::steady_clock::now() > deadline) return "not written within the limit: " + read_all(file);
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

SpawnOptions launcher(const TempHome& home, std::vector<std::string> wrapper = {}) {
    SpawnOptions o;
    o.program = LUMEVRA_APP;
    if (!wrapper.empty()) {
        o.program = wrapper.front();
        o.args.assign(wrapper.begin() + 1, wrapper.end());
        o.args.push_back(LUMEVRA_APP);
    }
    o.env["LUMEVRA_TRACE_FILE"] = (home.path() / "trace.txt").string();
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    return o;
}

// Ends the launcher with SIGTERM: it must still be running, and exit cleanly.
void expect_clean_end(Child& app) {
    ASSERT_TRUE(app.kill(SIGTERM).ok());
    auto status = app.wait_for(10s);
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->has_value()) << "still running 10 s after SIGTERM";
    EXPECT_TRUE((*status)->exited) << "ended by signal " << (*status)->code;
    EXPECT_TRUE((*status)->success()) << "exit " << (*status)->code;
}

TEST(FileSizeSignal, CaughtByTheLauncherAndLeftAtTheDefaultInTheWebViewsProcesses) {
    fx::free_server_ports();
    TempHome home;
    auto app = spawn(launcher(home));
    ASSERT_TRUE(app.ok()) << app.error().message();
    ASSERT_EQ(wait_for_text(*app, home.path() / "trace.txt", "load-finished "), "");

    EXPECT_EQ(signal_mask(app->pid(), "SigCgt").value_or(0) & kFileSizeBit, kFileSizeBit);
    EXPECT_EQ(signal_mask(app->pid(), "SigIgn").value_or(kFileSizeBit) & kFileSizeBit, 0u);

    // Everything below the launcher in its own process group: the web view's
    // processes and whatever else the libraries started (the servers are in
    // groups of their own, led by their watchdogs).
    const int group = fx::pgid_of(app->pid());
    std::map<std::string, int> seen;
    for (int pid : fx::descendants_of(app->pid())) {
        if (fx::pgid_of(pid) != group) continue;
        const std::string name = program_of(pid);
        auto ignored = signal_mask(pid, "SigIgn");
        auto caught = signal_mask(pid, "SigCgt");
        if (!ignored || !caught) continue;  // ended meanwhile
        ++seen[name];
        EXPECT_EQ(*ignored & kFileSizeBit, 0u) << name << " " << pid << " ignores SIGXFSZ";
        EXPECT_EQ(*caught & kFileSizeBit, 0u) << name << " " << pid << " catches SIGXFSZ";
    }
    for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"})
        EXPECT_GE(seen[name], 1) << name << " not found below the launcher";

    expect_clean_end(*app);
    fx::free_server_ports();
}

// The database snapshot of start-up does not fit under the limit: it fails
// with "File too large" and is logged, and the launcher shows its page and
// ends cleanly, never killed by the signal.
TEST(FileSizeSignal, AWritePastTheFileSizeLimitFailsAndTheLauncherGoesOn) {
    fx::free_server_ports();
    TempHome home;
    // Room for the servers' watchdog image, written out at each spawn, and
    // for the web view's shared memory (its process sizes a window's worth
    // with ftruncate, which the limit bounds too, and is ended past it).
    const uintmax_t limit = std::max<uintmax_t>(64 << 20, stdfs::file_size(WATCHDOG_IMAGE) + (1 << 20));
    const auto data = home.path() / "Library/Application Support/site.kavro.veverudurud/data";
    stdfs::create_directories(data);
    const auto db = data / "zelvor_vidad.db";
    std::ofstream(db, std::ios::binary) << "a database larger than the limit";
    stdfs::resize_file(db, limit + (1 << 20));  // sparse: no room taken

    auto app = spawn(launcher(home, {"/usr/bin/prlimit", fmt::format("--fsize={}", limit), "--"}));
    ASSERT_TRUE(app.ok()) << app.error().message();
    ASSERT_EQ(wait_for_text(*app, home.path() / "trace.txt", "load-finished "), "");
    const auto log = home.path() / "Library/Logs/site.kavro.veverudurud/Lumevra.log";
    ASSERT_EQ(wait_for_text(*app, log, "[backup] no snapshot of " + db.string()), "");
    std::istringstream lines(read_all(log));
    std::string failure;
    for (std::string line; std::getline(lines, line);)
        if (line.find("[backup] no snapshot of ") != std::string::npos) failure = line;
    EXPECT_NE(failure.find("File too large (os error 27)"), std::string::npos) << failure;
    // The limit holds for the launcher itself.
    auto limits = run_to_completion({.program = "/usr/bin/prlimit",
                                     .args = {"--fsize", "--noheadings", "--output=SOFT", "--pid",
                                              std::to_string(app->pid())}});
    ASSERT_TRUE(limits.ok());
    EXPECT_EQ(std::stoull(limits->out), limit);
    EXPECT_EQ(stdfs::file_size(db), limit + (1 << 20));

    expect_clean_end(*app);
    fx::free_server_ports();
}

}  // namespace
}  // namespace lumevra::testing
