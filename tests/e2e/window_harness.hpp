// Runs the real window shell with the real context and launcher page, and
// lets a test drive the page once the first load has finished.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/gtk/gtk_shell.hpp"
#include "sys/process.hpp"

namespace lumevra::testing {

// A fresh HOME for one test, removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path config_file() const;

private:
    std::filesystem::path path_;
    std::string old_home_;
    std::optional<std::string> old_backend_home_;
};

// A file's bytes; empty when it cannot be read (not written yet).
std::string read_all(const std::filesystem::path& path);

// Iterates the main loop until `done` holds or the limit passes.
bool pump_until(const std::function<bool()>& done, int limit_ms);
void pump_for(int ms);

// Runs an async function body in the page's main world; answers its result
// as JSON text, or "exception: ..." when it threw.
std::string eval_page(WebKitWebView* view, const std::string& body, int limit_ms = 10000);

// The page's answer to invoke(name, args): "ok:<json>" or "err:<text>".
std::string invoke_from_page(WebKitWebView* view, const std::string& name, const std::string& args_js = "undefined");

// Shows `url` as the window's document and waits until it has committed and
// finished loading.
bool show_page(GtkShell& shell, const std::string& url, int limit_ms = 10000);

// The key that the bridge of the document shown puts in its messages, seen
// by wrapping the message channel for one call; "" when it puts none.
std::string bridge_key_of_page(WebKitWebView* view);

// Builds the application as run() does, opens window `main`, waits for the
// launcher page, runs `body`, then exits the loop.
// `limit_s` ends a stuck run.
void run_in_window(const std::function<void(GtkShell&)>& body, unsigned limit_s = 60);
// The same, with `prepare` changing the context and the shell before it is
// built (the updater's endpoints and key, the install target, a relaunch
// override).
void run_in_window(const std::function<void(AppContext&, GtkShell&)>& prepare,
                   const std::function<void(GtkShell&)>& body, unsigned limit_s = 60);

// A private session bus for one test (dbus-daemon), so the program under test
// holds the single instance there; ended with the object.
struct SessionBus {
    Child daemon;
    std::string address;  // as the daemon printed it, for DBUS_SESSION_BUS_ADDRESS
    SessionBus();
    ~SessionBus();
};

}  // namespace lumevra::testing
