// The application menu's own items and the restart, in process with real servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../unit/test_support.hpp"
#include "app/app.hpp"
#include "app/menu.hpp"
#include "app/startup.hpp"
#include "backend/server_state.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

using namespace testing_support;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The model is flattened into three lists so each can be checked with one comparison: submenu
// titles, the ids of Custom items only, and every item's text in order, with each separator
// written as "-" so its position is checked too.
TEST(Menu, ModelHasTheFourSubmenusInOrder) {
    MenuBar menu = app_menu_model();
    ASSERT_EQ(menu.size(), 4u);
    std::vector<std::string> titles, custom_ids, texts;
    for (const auto& sub : menu) {
        titles.push_back(sub.title);
        for (const auto& item : sub.items) {
            texts.push_back(item.kind == MenuItem::Kind::Separator ? "-" : item.text);
            if (item.kind == MenuItem::Kind::Custom) custom_ids.push_back(item.id);
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Lumevra", "应用", "编辑", "窗口"}));
    // Only items of kind Custom add an id here; the standard items add their text to the third
    // list but no id.
    EXPECT_EQ(custom_ids, (std::vector<std::string>{"restart_servers", "open_folder", "view_logs"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"关于 Lumevra", "-", "隐藏 Lumevra", "隐藏其他", "全部显示", "-",
                                               "退出 Lumevra", "重启后端服务", "打开源码目录", "查看日志", "撤销",
                                               "重做", "-", "剪切", "复制", "粘贴", "全选", "最小化", "最大化", "-",
                                               "关闭窗口"}));
}

// Runs the start-up hook in this process on a generated home.
struct Started {
    // Members are built top to bottom, so the temporary folder exists before HOME points at it,
    // the fixture home is created inside it, and the backend home variable is set from the fixture
    // before App exists; destruction runs in reverse, so App ends before the variables are
    // restored.
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    fixtures::HomeFixture fx{dir.path() / "work", {.cloud = false}};
    ScopedEnv backend_home{"ZELVOR_VIDAD_HOME", fx.home().string()};
    TestShell shell;
    App app{shell};
    // Before the hook runs, the fixture backend is set to start a grandchild and print one line,
    // so the first server tree has a process below the child and a known log line. A failed hook
    // is only reported here, so tests check state() before going on.
    Started() {
        fx.configure_backend({{"grandchild", true}, {"stdout", {"first run\n"}}});
        auto st = setup_hook(app);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    }
    // The exit run event is sent first, so the server tree started by the hook ends while the app,
    // the shell and the environment still exist.
    ~Started() { on_run_event(app, RunEvent{RunEventKind::Exit}); }
    // Returns an empty pointer when the hook stored no server state, which is why the tests assert
    // on it first.
    std::shared_ptr<backend::ServerState> state() { return app.state().get<backend::ServerState>(); }
};

TEST(Menu, RestartReplacesTheServerTreeAndKeepsTheRing) {
    PortsCleanup cleanup;
    Started s;
    ASSERT_TRUE(s.state());
    EXPECT_EQ(s.shell.menu.size(), 4u);  // installed by the hook
    // The fixture backend writes this record when it starts; its pid and grandchild fields
    // identify the first tree for the checks after the restart.
    auto first = fixtures::wait_for_json(s.fx.backend_record());
    // The ring pointer is kept across the restart, so the later check shows that the same ring
    // object received the lines of both runs.
    auto ring = s.state()->servers->logs;
    // Polls at most 200 times 20 ms, about 4 s, for the first line to reach the ring.
    for (int i = 0; i < 200 && ring->size() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(ring->last(1), std::vector<std::string>{"[backend] first run"});

    // The old record is removed so that the next wait_for_json can only return the record written
    // by the restarted backend.
    stdfs::remove(s.fx.backend_record());
    s.fx.configure_backend({{"grandchild", true}, {"stdout", {"second run\n"}}});
    s.shell.menu_handler("restart_servers");
    auto second = fixtures::wait_for_json(s.fx.backend_record());
    EXPECT_NE(second["pid"], first["pid"]);
    // Both the old child and its grandchild must be gone, which shows the restart ends the whole
    // tree and not only the direct child.
    EXPECT_TRUE(fixtures::wait_gone(first["pid"]));
    EXPECT_TRUE(fixtures::wait_gone(first["grandchild"]));
    for (int i = 0; i < 200 && ring->size() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ring->last(2), (std::vector<std::string>{"[backend] first run", "[backend] second run"}));
    {
        // The children list is read under the state's mutex because the restart changes it on
        // another thread; a size of one means the old child was removed and not kept beside the
        // new one.
        std::lock_guard lock(s.state()->mu);
        EXPECT_EQ(s.state()->servers->children.size(), 1u);
    }
    // The window-close handler ends the new tree.
    on_window_event(s.app, WindowEvent{"main", WindowEventKind::CloseRequested});
    EXPECT_TRUE(fixtures::wait_gone(second["pid"]));
    EXPECT_TRUE(fixtures::wait_gone(second["grandchild"]));
    // Passes when this process has no children left, or when none of those left is a zombie, that
    // is, every child that ended was reaped.
    EXPECT_TRUE(fixtures::children_of(::getpid()).empty() ||
                [] {
                    for (int pid : fixtures::children_of(::getpid()))
                        if (fixtures::is_zombie(pid)) return false;
                    return true;
                }());
}

// Nobody waits for the menu's restart: when it fails, the log says so, with
// the whole chain of the failed start.
TEST(Menu, FailedRestartIsLoggedWithItsCauses) {
    PortsCleanup cleanup;
    Started s;
    ASSERT_TRUE(s.state());
    auto first = fixtures::wait_for_json(s.fx.backend_record());
    // The runtime is replaced by a file that cannot be run.
    const auto node = s.fx.backend() / ".runtime" / "node";
    // The file is removed before the new one is written so it cannot keep an execute bit; with
    // only owner read and write set, starting it fails with EACCES.
    stdfs::remove(node);
    spit(node, "not a program\n");
    stdfs::permissions(node, stdfs::perms::owner_read | stdfs::perms::owner_write);

    LogCapture log(LogLevel::Info);
    // The expected line holds each cause of the failed start, outermost first, joined by colons.
    const std::string want =
        "[zelvor_vidad_mac_lib::backend][WARN] [backend] restart from the menu failed: spawn bundled-node backend "
        "failed: spawn bundled node: Permission denied (os error 13)";
    s.shell.menu_handler("restart_servers");
    bool logged = false;
    // Polls at most 1500 times 20 ms, about 30 s, because nothing waits for the menu restart to
    // finish.
    for (int i = 0; i < 1500 && !logged; ++i) {
        for (const auto& line : log.lines()) logged |= line == want;
        if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged) << ::testing::PrintToString(log.lines());
    // The old backend is ended even though the new one could not start, so afterwards there are no
    // children at all.
    EXPECT_TRUE(fixtures::wait_gone(first["pid"]));
    std::lock_guard lock(s.state()->mu);
    EXPECT_TRUE(s.state()->servers->children.empty());
}

TEST(Menu, OpenerThatCannotStartIsLoggedWithTheSystemsReason) {
    PortsCleanup cleanup;
    Started s;
    ASSERT_TRUE(s.state());
    const auto empty = s.dir.path() / "empty-bin";
    stdfs::create_directories(empty);
    // With PATH set to an empty folder, xdg-open cannot be found; the log is read right after the
    // handler returns and must already hold the warning with the system's ENOENT text.
    ScopedEnv path("PATH", empty.string());
    LogCapture log(LogLevel::Info);
    s.shell.menu_handler("open_folder");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[zelvor_vidad_mac_lib][WARN] [menu] cannot open " +
                                                     s.state()->home.string() +
                                                     " with xdg-open: No such file or directory (os error 2)"}));
}

TEST(Menu, ViewLogsSetsTheHashAndOtherIdsDoNothing) {
    PortsCleanup cleanup;
    Started s;
    // Only the exact id view_logs runs a script in the main window; the id that differs only in
    // case and the id quit add nothing.
    s.shell.menu_handler("view_logs");
    s.shell.menu_handler("View_Logs");
    s.shell.menu_handler("quit");
    EXPECT_EQ(s.shell.scripts,
              (std::vector<std::pair<std::string, std::string>>{{"main", "window.location.hash = '#logs'"}}));
}

TEST(Menu, OpenFolderStartsTheOpenerWithTheHomeAndReapsIt) {
    PortsCleanup cleanup;
    Started s;
    const auto bin = s.dir.path() / "bin";
    stdfs::create_directories(bin);
    const auto argv_file = s.dir.path() / "opener-argv";
    // The xdg-open script writes each argument on its own line to argv_file, so the file holds
    // exactly the home path and a newline only when it was given that one argument.
    spit(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + argv_file.string() + "\n");
    stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
    // The script folder comes first in PATH so this script is found before any other xdg-open.
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto before = fixtures::children_of(::getpid());
    s.shell.menu_handler("open_folder");
    // First waits for the file to exist and then for it to have content, because the shell's
    // redirection creates the file before printf writes to it.
    for (int i = 0; i < 200 && !stdfs::exists(argv_file); ++i) std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 100 && slurp(argv_file).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(slurp(argv_file), s.state()->home.string() + "\n");
    // No zombie is left of the opener.
    bool zombie = true;
    // Retries for at most about 2 s, because the opener may be reaped some time after it exits.
    for (int i = 0; i < 100 && zombie; ++i) {
        zombie = false;
        for (int pid : fixtures::children_of(::getpid())) zombie |= fixtures::is_zombie(pid);
        if (zombie) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(zombie);
}

}  // namespace
}  // namespace lumevra::integration
