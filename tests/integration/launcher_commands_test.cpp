// The folder, link, storage-root and restart commands through the real host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

// A stand-in opener first in PATH: writes each argument on a line of its own.
struct Opener {
    // bin is the folder put first in PATH so this xdg-open is found before any other; out is the
    // file the script writes the arguments it received to.
    stdfs::path bin, out;
    explicit Opener(const stdfs::path& dir) : bin(dir / "opener-bin"), out(dir / "opener-args") {
        stdfs::create_directories(bin);
        // The script appends to out.part and then renames it to out, so wait_args only sees the
        // file once every argument is in it. An address that a shell had split would show up as
        // several lines.
        write_bytes(bin / "xdg-open",
                    "#!/bin/sh\nn=0\nfor a in \"$@\"; do n=$((n+1)); printf '%s\\n' \"$a\" >> " + out.string() +
                        ".part; done\nmv " + out.string() + ".part " + out.string() + "\n");
        stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
    }
    std::string path_env() const { return bin.string() + ":" + std::getenv("PATH"); }
    std::string wait_args() const {
        // Polls for up to 250 × 20 ms = 5 s for the opener to run.
        for (int i = 0; i < 250 && !stdfs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // "(never ran)" can never equal an expected argument list, so a missing run fails the
        // comparison with a readable message.
        return stdfs::exists(out) ? read_bytes(out) : std::string("(never ran)");
    }
};

// A zombie child has exited but has not been waited on by pid.
bool has_zombie_child(int pid) {
    for (int child : fixtures::children_of(pid))
        if (fixtures::is_zombie(child)) return true;
    return false;
}

TEST(LauncherCommands, OpenExternalPassesTheAddressAsOneArgumentAndReapsTheOpener) {
    TempHome home;
    // These hold blanks, quotes, command substitution and a semicolon. If any of them reached a
    // shell, the touch would create the file checked after the loop.
    const std::string tricky[] = {"https://example.org/a b?q=\"x\"&y='z'", "$(touch /tmp/pwned-lumevra) `id` ; ls",
                                  "/no/such/path with blanks"};
    for (const auto& url : tricky) {
        // &url - tricky is the index (0, 1, 2), so each address gets its own folder o0, o1, o2,
        // and no output file carries over from the run before.
        Opener opener(home.path() / fmt::format("o{}", &url - tricky));
        HeadlessOptions o{home.path(), {{"PATH", opener.path_env()}}, {}, true, {}};
        Headless host(o);
        Answer a = host.call("open_external", json{{"url", url}});
        // An "ok" of null means success with no value. The "missing" default keeps an absent key
        // from also reading as null.
        EXPECT_EQ(a.line.value("ok", json("missing")), nullptr) << a.line.dump();
        EXPECT_EQ(opener.wait_args(), url + "\n");
        bool zombie = true;
        // Gives the host up to 100 × 20 ms = 2 s to reap the opener.
        for (int i = 0; i < 100 && zombie; ++i) {
            zombie = has_zombie_child(host.pid());
            if (zombie) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(zombie) << "the opener was left unreaped";
        expect_clean_exit(host);
    }
    EXPECT_FALSE(stdfs::exists("/tmp/pwned-lumevra"));
}

TEST(LauncherCommands, OpenExternalWithoutUrlStartsNothing) {
    TempHome home;
    Opener opener(home.path());
    HeadlessOptions o{home.path(), {{"PATH", opener.path_env()}}, {}, true, {}};
    Headless host(o);
    Answer a = host.call("open_external", json::object());
    EXPECT_EQ(a.err(), "invalid args `url` for command `open_external`: command open_external missing required key url");
    // Leaves an opener that was started by mistake 200 ms to write its file before its absence is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stdfs::exists(opener.out));
    expect_clean_exit(host);
}

TEST(LauncherCommands, OpenerThatCannotStartIsTheSystemText) {
    TempHome home;
    // PATH names only a folder with no xdg-open in it, so starting the opener fails and the
    // system's own error text is passed back.
    HeadlessOptions o{home.path(), {{"PATH", (home.path() / "empty").string()}}, {}, true, {}};
    Headless host(o);
    EXPECT_EQ(host.call("open_external", json{{"url", "https://example.org"}}).err(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(host.call("open_zelvor_folder").err(), "No such file or directory (os error 2)");
    expect_clean_exit(host);
}

TEST(LauncherCommands, OpenZelvorFolderOpensTheHome) {
    TempHome home;
    Opener opener(home.path());
    HeadlessOptions o{home.path(), {{"PATH", opener.path_env()}}, {}, true, {}};
    Headless host(o);
    EXPECT_EQ(host.call("open_zelvor_folder").line.value("ok", json("missing")), nullptr);
    // canonical resolves links, because the opener is handed the resolved path of the backend's
    // home.
    EXPECT_EQ(opener.wait_args(), stdfs::canonical(home.path() / "stub-backend" / "zelvor-vidad").string() + "\n");
    expect_clean_exit(host);
}

TEST(LauncherCommands, StorageRootIsMadeAndAnsweredWithoutASnapshot) {
    TempHome home;
    Headless host(home.path());
    const auto data = home.app_folder() / "data";
    // Once this call succeeds, the database written next cannot be one that start-up itself
    // handles.
    ASSERT_TRUE(host.call("get_user_config").ok());  // start-up is over
    // A database the running backend may be writing.
    write_bytes(data / "zelvor_vidad.db", "db");
    ASSERT_FALSE(stdfs::exists(data / "backups"));
    // The second call finds the folder already made and must give the same answer, still without a
    // snapshot.
    for (int i = 0; i < 2; ++i) {
        Answer a = host.call("app_storage_root");
        ASSERT_TRUE(a.ok()) << a.err();
        EXPECT_EQ(a.value(), (data / "static").string());
    }
    EXPECT_TRUE(stdfs::is_directory(data / "static"));
    EXPECT_FALSE(stdfs::exists(data / "backups")) << "a snapshot was taken under the running backend";
    expect_clean_exit(host);
}

TEST(LauncherCommands, RestartReplacesTheBackendAndKeepsTheRing) {
    PortsCleanup cleanup;
    TempHome home;
    fixtures::HomeFixture fx(home.path() / "work");
    // The first backend starts a grandchild, which must be gone after the restart along with it.
    fx.configure_backend({{"grandchild", true}, {"stdout", {"run one\n"}}, {"listen", false}});
    HeadlessOptions o{home.path(), {{"ZELVOR_VIDAD_HOME", fx.home().string()}}, {}, false, {}};
    Headless host(o);
    auto first = fixtures::wait_for_json(fx.backend_record());
    // Removing the record makes the next wait_for_json wait for the new backend's record instead
    // of reading the old one.
    stdfs::remove(fx.backend_record());
    fx.configure_backend({{"stdout", {"run two\n"}}, {"listen", false}});
    EXPECT_EQ(host.call("restart_servers").line.value("ok", json("missing")), nullptr);
    auto second = fixtures::wait_for_json(fx.backend_record());
    EXPECT_NE(second["pid"], first["pid"]);
    EXPECT_TRUE(fixtures::wait_gone(first["pid"]));
    EXPECT_TRUE(fixtures::wait_gone(first["grandchild"]));
    std::vector<std::string> logs;
    // Polls for up to 2 s until both runs' lines are in the log ring.
    for (int i = 0; i < 100; ++i) {
        Answer a = host.call("get_backend_logs");
        logs = a.value().get<std::vector<std::string>>();
        if (logs.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Both lines in one list show that the restart kept the ring of the backend it replaced.
    EXPECT_EQ(logs, (std::vector<std::string>{"[backend] run one", "[backend] run two"}));
    expect_clean_exit(host);
    EXPECT_TRUE(fixtures::wait_gone(second["pid"]));
}

TEST(LauncherCommands, RestartThatCannotSpawnAnswersTheOuterTextAndLeavesNothing) {
    PortsCleanup cleanup;
    TempHome home;
    fixtures::HomeFixture fx(home.path() / "work");
    fx.configure_backend({{"listen", false}});
    HeadlessOptions o{home.path(), {{"ZELVOR_VIDAD_HOME", fx.home().string()}}, {}, false, {}};
    Headless host(o);
    auto first = fixtures::wait_for_json(fx.backend_record());
    // The runtime is no longer runnable.
    stdfs::remove(fx.backend() / ".runtime" / "node");
    write_bytes(fx.backend() / ".runtime" / "node", "text\n");
    EXPECT_EQ(host.call("restart_servers").err(), "spawn bundled-node backend failed");
    // The old backend is stopped before the spawn is tried, so it is gone even though no new one
    // started.
    EXPECT_TRUE(fixtures::wait_gone(first["pid"]));
    // After the failed spawn, the host still reports the bundled-node mode, but with no backend
    // running.
    Answer ready = host.call("check_ready");
    EXPECT_EQ(ready.value()["mode"], "BundledNode");
    EXPECT_EQ(ready.value()["backend"], false);
    expect_clean_exit(host);
}

}  // namespace
}  // namespace lumevra::integration
