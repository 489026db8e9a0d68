// What the program needs of a window shell, and the rules every shell keeps.
//
// WindowShell is the core: it knows no platform. Its public functions are
// not virtual; they hold what is the same for the GTK window and the headless
// line-protocol host alike (the log and the updater made at build, the
// application's folders, the exit path run once, the exit code, the start-up
// hook and its orderly stop, the fallback answer for a name that is no
// command, the menu handler). A platform derives from it and implements the
// few private `*_impl` functions below, and reports what happens on its side
// through the protected functions. So every command and every handler runs the
// same way with or without a display, and a new platform writes only what
// differs.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/menu.hpp"
#include "context/settings.hpp"
#include "context/updater.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra {

class App;

enum class WindowEventKind { CloseRequested, Destroyed, Other };
struct WindowEvent {
    std::string label;
    WindowEventKind kind = WindowEventKind::Other;
};

// Relaunch: the program is about to be replaced, after the exit path.
// Resumed: an exit path was undone (a relaunch that failed).
enum class RunEventKind { Ready, ExitRequested, Relaunch, Resumed, Exit, Other };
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

// The signals with which the system asks a desktop application to quit; each
// runs the exit path, on every platform.
inline constexpr std::array<int, 3> kExitSignals = {SIGTERM, SIGINT, SIGHUP};

class WindowShell {
public:
    virtual ~WindowShell();
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;

    // Builds the application from the context: keeps the context and the
    // handlers, installs the log in the application's log folder, makes the
    // updater, then builds the platform's part. The window itself comes when
    // the loop starts. A failure here ends the program (see run()).
    Status build(const AppContext& context, AppHandlers handlers, App& app);
    // Runs the event loop on the calling (main) thread until the application
    // exits. When it comes back the exit path has run (once) and the exit event
    // has been handed out. Answers the exit code: the last one asked for with
    // request_exit when it is not 0, else the loop's own status.
    int run_loop();
    // Asks the application to exit with `code`; from any thread. The exit path
    // runs once the loop sees the request.
    void request_exit(int code);

    // Thread-safe: runs `fn` on the main thread.
    void post_to_main(std::function<void()> fn);
    // Emits an event to the launcher page's listeners.
    void emit(std::string_view event, const json& payload);
    // Installs the application's menu bar; chosen custom items reach `on_item`
    // on the main thread with their id. When the bar cannot be installed, the
    // failure is answered and no handler is kept.
    Status set_menu(const MenuBar& menu, std::function<void(const std::string& id)> on_item);
    // Runs a script in the page of the window with the given label; the
    // outcome is ignored, and a label that names no window does nothing.
    void eval_script(std::string_view window_label, std::string_view script);

    // The application's folders under the home folder, named after the
    // context's identifier (data "~/Library/Application Support/<id>", cache
    // "~/Library/Caches/<id>", log "~/Library/Logs/<id>"), and the resource
    // folder beside the executable. Each fails when no home folder is known,
    // so the program's "unavailable" paths stay reachable, and before build().
    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_cache_dir() const;
    Result<std::filesystem::path> app_log_dir() const;
    Result<std::filesystem::path> resource_dir() const;

    // One updater operation ("check", "download", "install",
    // "download_and_install") with its arguments ({"rid": N}), run on a
    // worker because it blocks; progress goes to `on_event` while it runs. A
    // failure is answered with its outermost text.
    void call_updater(std::string_view op, const json& args, UpdateEventSink on_event, const Reply& reply);

    // Where updates are installed: this program's own file, unless another
    // is set before build() (the updater's tests and benchmark install into a
    // copy of their own).
    void set_install_target(std::filesystem::path path) { install_target_ = std::move(path); }
    const std::filesystem::path& install_target() const { return install_target_; }

    // As given to build().
    const AppContext& context() const { return context_; }
    App& app() { return *app_; }

protected:
    WindowShell() = default;

    // What a platform reports, on the main thread.

    // A page's call of one of the program's named commands: the dispatcher
    // takes it, and a name that is no command is answered "Command {} not
    // found".
    void invoke(CommandCall call);
    // Once, when the loop has started and the window exists: the start-up
    // hook, then the ready event. A hook that fails is an orderly stop: the
    // message on standard error and exit status 1, no dialog, and nothing in
    // the log beyond what the hook logged itself.
    void start_up();
    // An event of the window (close requested, destroyed).
    void window_event(WindowEventKind kind);
    // A custom menu item was chosen.
    void menu_item_chosen(const std::string& id);
    // The exit path: the exit-requested event, handed out once however many
    // ways the application is asked to exit (a signal, the last window gone,
    // quit from the menu or the page, a relaunch).
    void exit_path();
    // A relaunch's way out, right before the program is replaced: the exit
    // path, then the relaunch event, which stops what the exit stops only
    // once the loop is over (the media engines).
    void relaunch_path();
    // Undoes the exit path when the exit did not happen after all (a
    // relaunch that could not start the new program): the resumed event, a
    // later exit runs the exit path again, and the servers start again on a
    // worker, as a restart starts them (a failure is logged); `done` runs
    // there afterwards.
    void resume_after_exit_path(std::function<void()> done);

private:
    // The platform's part. Only the core calls these.

    // After the core has taken the context and installed the log.
    virtual Status build_impl() = 0;
    // Runs the loop until the application exits; answers the loop's status.
    virtual int run_loop_impl() = 0;
    // Ends the loop; called from any thread. The platform runs exit_path()
    // on the main thread before or when the loop ends.
    virtual void request_exit_impl() = 0;
    virtual void post_to_main_impl(std::function<void()> fn) = 0;
    virtual void emit_impl(std::string_view event, const json& payload) = 0;
    virtual Status set_menu_impl(const MenuBar& menu) = 0;
    virtual void eval_script_impl(std::string_view window_label, std::string_view script) = 0;

    AppContext context_;
    AppHandlers handlers_;
    App* app_ = nullptr;
    bool exiting_ = false;  // main thread only
    std::atomic<int> exit_code_{0};
    std::function<void(const std::string&)> menu_handler_;
    std::filesystem::path install_target_;
    std::unique_ptr<UpdaterService> updater_;
};

}  // namespace lumevra
