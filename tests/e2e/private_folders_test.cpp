// The real `lumevra` binary under umask 022: the web view's storage folder
// (the launcher's local storage) and the backend's data folder are made for
// the user alone before anything is written in them.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sys/process.hpp"
#include "window_harness.hpp"

using namespace lumevra;

namespace {

// Rereads the trace file from its start every 20 ms until some line begins with the prefix, and
// returns false once the time limit passes without one.
bool wait_for_trace(const std::filesystem::path& trace, const std::string& prefix, int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission and special bits and drops the file-type bits so the result compares
    // directly with 0700; a failed stat is recorded as a test failure.
    return st.st_mode & 07777;
}

}  // namespace

TEST(PrivateFolders, WebViewStorageAndDataAreTheUsersAlone) {
    lumevra::testing::TempHome home;
    const auto app = home.path() / "Library/Application Support/site.kavro.veverudurud";
    const auto trace = home.path() / "trace.txt";
    SpawnOptions o;
    o.program = LUMEVRA_APP;
    o.env["LUMEVRA_TRACE_FILE"] = trace.string();
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    // The child inherits umask 022, under which a default folder comes out 0755, so 0700 shows the
    // program narrowed it itself; the test's own umask is restored at once.
    mode_t old = ::umask(022);
    auto child = spawn(o);
    ::umask(old);
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_TRUE(wait_for_trace(trace, "load-finished ", 20000));
    EXPECT_EQ(mode_of(app), 0700u);
    EXPECT_EQ(mode_of(app / "webview"), 0700u);
    EXPECT_EQ(mode_of(app / "data"), 0700u);
    // The parent folder keeps the umask's 0755.
    EXPECT_EQ(mode_of(app.parent_path()), 0755u);

    ASSERT_TRUE(child->kill(SIGTERM).ok());
    auto status = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status.ok());
    // An empty result means the child had not exited when the wait ended.
    EXPECT_TRUE(status->has_value()) << "still running 10 s after SIGTERM";
}
