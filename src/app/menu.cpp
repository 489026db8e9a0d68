/*
 * Describes the menu bar as data and wires its three custom items to actions. build_app_menu hands
 * the model to the window shell with a callback into on_menu_event, which shows the logs page by
 * script, opens the home folder, or spawns a restart on the task pool. restart_servers holds the
 * ServerState mutex while it kills and starts the servers, so a restart from the menu and one from
 * the restart_servers command run one after the other.
 */
#include "app/menu.hpp"

#include "app/app.hpp"
#include "app/home.hpp"
#include "app/opener.hpp"
#include "backend/start.hpp"
#include "context/settings.hpp"
#include "sys/log.hpp"

namespace lumevra {

MenuBar app_menu_model() {
    using S = StandardItem;
    const std::string product(kProductName);
    return {
        {product,
         {MenuItem::make_standard(S::About, "关于 " + product), MenuItem::separator(),
          MenuItem::make_standard(S::Hide, "隐藏 " + product), MenuItem::make_standard(S::HideOthers, "隐藏其他"),
          MenuItem::make_standard(S::ShowAll, "全部显示"), MenuItem::separator(),
          MenuItem::make_standard(S::Quit, "退出 " + product)}},
        {"应用",
         {MenuItem::custom("restart_servers", "重启后端服务"), MenuItem::custom("open_folder", "打开源码目录"),
          MenuItem::custom("view_logs", "查看日志")}},
        {"编辑",
         {MenuItem::make_standard(S::Undo, "撤销"), MenuItem::make_standard(S::Redo, "重做"), MenuItem::separator(),
          MenuItem::make_standard(S::Cut, "剪切"), MenuItem::make_standard(S::Copy, "复制"),
          MenuItem::make_standard(S::Paste, "粘贴"), MenuItem::make_standard(S::SelectAll, "全选")}},
        {"窗口",
         {MenuItem::make_standard(S::Minimize, "最小化"), MenuItem::make_standard(S::Maximize, "最大化"),
          MenuItem::separator(), MenuItem::make_standard(S::CloseWindow, "关闭窗口")}},
    };
}

Status build_app_menu(App& app) {
    // The callback captures `app` by reference, so the App must outlive the installed menu.
    return app.shell().set_menu(app_menu_model(), [&app](const std::string& id) { on_menu_event(app, id); });
}

Status restart_servers(backend::ServerState& state) {
    std::lock_guard lock(state.mu);
    // Kill comes before start under the same lock, so no other restart can start servers between
    // the two steps.
    backend::kill_all(*state.servers);
    return backend::start_servers(*state.servers, state.home, state.sidecar);
}

void restart_servers_task(App& app) {
    auto state = app.state().get<backend::ServerState>();
    // Without a managed ServerState the restart is skipped silently.
    if (!state) return;
    // Nobody waits for the menu's answer: the log is where a failure shows.
    consume_or_log(restart_servers(*state), LogLevel::Warn, backend::kBackendTarget,
                   "[backend] restart from the menu failed");
}

void on_menu_event(App& app, const std::string& id) {
    if (id == "view_logs") {
        // Moves the page in the window labelled "main" to its #logs route by changing the location
        // hash.
        app.shell().eval_script("main", "window.location.hash = '#logs'");
    } else if (id == "open_folder") {
        auto state = app.state().get<backend::ServerState>();
        // Without a managed ServerState there is no home folder to open, so the item does nothing.
        if (!state) return;
        consume_or_log(open_with_desktop(state->home.string()), LogLevel::Warn, kAppTarget,
                       "[menu] cannot open {} with xdg-open", state->home.string());
    } else if (id == "restart_servers") {
        // Spawned so that waiting for the lock and starting the servers do not run on the thread
        // that delivered the menu event; `app` is captured by reference.
        app.tasks().spawn([&app] { restart_servers_task(app); });
    }
}

}  // namespace lumevra
