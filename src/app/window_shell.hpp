// What the program needs of a window shell. The GTK window and the headless
// line-protocol host both implement it, so every command and every handler
// runs the same way with or without a display.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/menu.hpp"
#include "context/settings.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra {

class App;

enum class WindowEventKind { CloseRequested, Destroyed, Other };
struct WindowEvent {
    std::string label;
    WindowEventKind kind = WindowEventKind::Other;
};

enum class RunEventKind { Ready, ExitRequested, Exit, Other };
struct RunEvent {
    RunEventKind kind = RunEventKind::Other;
};

// The handlers that run() registers with the window shell.
struct AppHandlers {
    std::function<bool(CommandCall)> invoke_handler;
    // Called once on the main thread when the loop has started and the window exists.
    std::function<Status(App&)> setup;
    std::function<void(App&, const WindowEvent&)> on_window_event;
    std::function<void(App&, const RunEvent&)> on_run_event;
};

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Builds the application from the context: installs the log, the services
    // and the handlers. The window itself comes when the loop starts.
    virtual Status build(const AppContext& context, AppHandlers handlers, App& app) = 0;
    // Runs the event loop on the calling (main) thread; answers the exit code.
    virtual int run_loop() = 0;
    // Asks the application to exit (runs the exit path once the loop sees it).
    virtual void request_exit(int code) = 0;

    // Thread-safe: runs `fn` on the main thread.
    virtual void post_to_main(std::function<void()> fn) = 0;
    // Emits an event to every listener of every page.
    virtual void emit(std::string_view event, const json& payload) = 0;
    // Installs the application's menu bar; chosen custom items reach `on_item`
    // on the main thread with their id.
    virtual Status set_menu(const MenuBar& menu, std::function<void(const std::string& id)> on_item) = 0;
    // Runs a script in the page of the window with the given label; the outcome is ignored.
    virtual void eval_script(std::string_view window_label, std::string_view script) = 0;

    // Folder resolver (fails when no home folder is known).
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    virtual Result<std::filesystem::path> app_cache_dir() = 0;
    virtual Result<std::filesystem::path> app_log_dir() = 0;
    virtual Result<std::filesystem::path> resource_dir() = 0;
};

}  // namespace lumevra
