// The window shell on GTK 3 and WebKitGTK: the application, window `main`
// with its web view, the asset protocol, the page bridge and the gate that
// decides every call a page makes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "shell/common/bridge_message.hpp"
#include "sys/task_pool.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace lumevra {

class Downloads;
class Services;

// The asset protocol's scheme and its one host, so the launcher's origin
// (and its local storage) is the same on every start.
inline constexpr const char* kAssetScheme = "lumevra";
inline constexpr const char* kAssetHost = "app";

class GtkShell final : public WindowShell {
public:
    GtkShell(int argc, char** argv);
    ~GtkShell() override;

    // Calls a method of the bridge ("__dispatch", "__channel") with the given
    // argument text in the launcher's own document, and nowhere else: not in
    // a page of another address, not in a frame.
    void call_launcher_bridge(std::string_view method, std::string args_text);
    // The script that call_launcher_bridge runs in the page shown.
    static std::string launcher_bridge_script(std::string_view method, std::string_view args_text);
    // Does what a menu item stands for, as when the user chooses it.
    void activate_menu_item(const MenuItem& item);

    // The address of an embedded file, "lumevra://app/index.html".
    static std::string asset_url(std::string_view path);

    // The window while it exists (null before the loop starts and once it is
    // destroyed); the services act on it.
    GtkWidget* window() const { return window_; }
    // Shows another address in the window, as the program's own load.
    void load_uri(const std::string& uri);

    // The relaunch after an update: runs the exit path (the servers are
    // killed, the media engines' runs ended), then replaces this process with the installed program, given
    // the same arguments. Answers only when that cannot be done.
    void relaunch(const Reply& reply);

    // For the window's tests and benchmarks, which drive the real widgets and
    // need to see what a user cannot: the web view, the menu bar, the origin
    // the gate decides by, the moment start-up is complete, and a relaunch
    // that does not replace the test process.
    WebKitWebView* web_view() const { return view_; }
    GtkWidget* menu_bar() const { return menu_bar_; }
    Origin committed_origin() const { return origin_; }
    // Runs once the first page load has finished (start-up is complete).
    void on_first_load_finished(std::function<void()> fn) { first_load_cb_ = std::move(fn); }
    // Set before build(): what a relaunch does after its exit path instead
    // of replacing the process.
    void set_relaunch_override(std::function<void()> fn) { relaunch_override_ = std::move(fn); }

    // Internal: wired to GObject signals.
    void handle_activate();
    void handle_message(void* js_value, void* reply);
    void handle_scheme_request(void* request);
    bool handle_decide_policy(void* decision, int type);
    void handle_load_changed(int event);
    bool handle_script_dialog(void* dialog);
    bool handle_delete_event();
    void handle_destroy();

private:
    Status build_impl() override;
    int run_loop_impl() override;
    void request_exit_impl() override;
    void post_to_main_impl(std::function<void()> fn) override;
    void emit_impl(std::string_view event, const json& payload) override;
    Status set_menu_impl(const MenuBar& menu) override;
    void eval_script_impl(std::string_view window_label, std::string_view script) override;

    void create_window();
    // Takes the window off the screen at once (a close or a quit under way).
    void hide_window();
    void run_bridge_call(Result<BridgeCall> decoded, const Reply& answer);

    int argc_;
    char** argv_;
    GtkApplication* gapp_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;       // the menu bar above the web view
    GtkWidget* menu_bar_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::unique_ptr<Services> services_;
    std::unique_ptr<Downloads> downloads_;
    Origin origin_ = Origin::Remote;  // of the top frame's committed document
    std::string bridge_key_;  // known to the launcher's own documents alone
    std::string program_load_uri_;  // the program's own load, until it commits
    bool activated_ = false;
    bool first_load_done_ = false;
    std::function<void()> first_load_cb_;
    std::function<void()> relaunch_override_;
    std::map<std::string, std::string> asset_cache_;  // decompressed once, main thread only
    // Calls whose messages went to the decoder and that have not run yet.
    size_t bridge_calls_decoding_ = 0;  // main thread only
    // Let go first when the shell ends, so that a decoded call coming back
    // afterwards sees it gone and never runs.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    // Decodes bridge messages one at a time, in the order they came. Last, so
    // that it is ended before anything its tasks use.
    TaskPool bridge_decoder_{1};
};

}  // namespace lumevra
