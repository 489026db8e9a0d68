/*
 * Test helpers for driving the real launcher window inside the test process. TempHome points HOME
 * and the backend home variable at a temporary directory and puts them back when it is destroyed.
 * pump_until and pump_for turn the default GLib main context, so page and bridge callbacks keep
 * running while a test waits. eval_page runs script in the web view and returns its result as JSON
 * text; invoke_from_page, show_page and bridge_key_of_page are built on it. run_in_window builds
 * the shell and the app, runs the test body once the first page has loaded, then asks the loop to
 * exit, with a timer so a stuck page cannot hang the suite. SessionBus starts a private
 * dbus-daemon and reads its address.
 */
#include "window_harness.hpp"

#include "../fixtures/home_fixture.hpp"

#include <chrono>
#include <csignal>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "sys/json.hpp"
#include "sys/log.hpp"

namespace lumevra::testing {

TempHome::TempHome() {
    char tmpl[] = "/tmp/lumevra-window-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    path_ = ::mkdtemp(tmpl);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", path_.c_str(), 1);
    // A backend home whose server only sleeps, unless the test names its own.
    if (const char* h = std::getenv("ZELVOR_VIDAD_HOME")) old_backend_home_ = h;
    // The stub lives under path_, so it is removed with the temporary home; a test that sets the
    // variable again replaces it.
    fixtures::HomeFixture stub(path_ / "stub-backend", {.sleeper = true});
    ::setenv("ZELVOR_VIDAD_HOME", stub.home().c_str(), 1);
}

TempHome::~TempHome() {
    ::setenv("HOME", old_home_.c_str(), 1);
    // The earlier value is restored if there was one, otherwise the variable is removed, so a
    // value set by a test does not leak into the next one.
    if (old_backend_home_) ::setenv("ZELVOR_VIDAD_HOME", old_backend_home_->c_str(), 1);
    else ::unsetenv("ZELVOR_VIDAD_HOME");
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempHome::config_file() const {
    return path_ / "Library" / "Application Support" / "site.kavro.veverudurud" / "config.json";
}

bool pump_until(const std::function<bool()>& done, int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block; the short sleep happens only when nothing was pending, so
        // waiting does not spin.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_for(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The extra 1000 ms lets pump_until's own limit never end the wait before the deadline does.
    pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, ms + 1000);
}

namespace {

struct EvalState {
    bool done = false;
    std::string result;
};

// A returned string comes back quoted as JSON: a page returning "other" gives "\"other\"", which
// is the form the tests compare against.
void on_eval_done(GObject* source, GAsyncResult* res, gpointer data) {
    auto* st = static_cast<EvalState*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (!value) {
        st->result = std::string("exception: ") + (error ? error->message : "unknown");
        if (error) g_error_free(error);
    } else {
        char* text = jsc_value_to_json(value, 0);
        st->result = text ? text : "undefined";
        g_free(text);
        g_object_unref(value);
    }
    st->done = true;
}

}  // namespace

// body is the body of an async function, so it may use return and await.
std::string eval_page(WebKitWebView* view, const std::string& body, int limit_ms) {
    // The state outlives a timed-out call, whose callback may still come.
    auto* st = new EvalState();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_eval_done, st);
    if (!pump_until([&] { return st->done; }, limit_ms)) return "timeout";
    std::string result = st->result;
    delete st;
    return result;
}

std::string invoke_from_page(WebKitWebView* view, const std::string& name, const std::string& args_js) {
    std::string body =
        "return await window.__LUMEVRA__.core.invoke(" + json(name).dump() + ", " + args_js +
        ").then(v => 'ok:' + JSON.stringify(v), e => 'err:' + (typeof e === 'string' ? e : 'non-string ' + String(e)));";
    std::string result = eval_page(view, body);
    // The page answers a JSON string; unwrap it.
    auto parsed = parse_json(result);
    // A result that is not a JSON string, such as "timeout" or an "exception: ..." text, is
    // returned unchanged.
    if (parsed && parsed->is_string()) return parsed->get<std::string>();
    return result;
}

bool show_page(GtkShell& shell, const std::string& url, int limit_ms) {
    shell.load_uri(url);
    return pump_until([&] {
        const char* uri = webkit_web_view_get_uri(shell.web_view());
        // Waiting ends only when the view reports exactly this url and has stopped loading, so a
        // redirect elsewhere runs out the limit.
        return uri && url == uri && !webkit_web_view_is_loading(shell.web_view());
    }, limit_ms);
}

std::string read_all(const std::filesystem::path& path) {
    // Binary mode keeps the bytes exact, as the update test compares installed files byte for
    // byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string bridge_key_of_page(WebKitWebView* view) {
    auto key = parse_json(eval_page(view, R"(
        const channel = window.webkit.messageHandlers.lumevra;
        const post = channel.postMessage;
        let seen = null;
        channel.postMessage = function (message) { seen = message; return post.call(this, message); };
        try { await window.__LUMEVRA__.core.invoke('app:name').catch(() => null); } finally { delete channel.postMessage; }
        if (seen === null) return 'nothing posted';
        return JSON.parse(seen).key || '';)"));
    // postMessage is wrapped only for one invoke and the wrapper is deleted afterwards; the result
    // is the key of the posted message, or "unreadable" when the answer is not a JSON string.
    return key && key->is_string() ? key->get<std::string>() : "unreadable";
}

void run_in_window(const std::function<void(GtkShell&)>& body, unsigned limit_s) {
    run_in_window([](AppContext&, GtkShell&) {}, body, limit_s);
}

void run_in_window(const std::function<void(AppContext&, GtkShell&)>& prepare,
                   const std::function<void(GtkShell&)>& body, unsigned limit_s) {
    static char arg0[] = "lumevra";
    static char* argv[] = {arg0, nullptr};
    GtkShell shell(1, argv);
    App app(shell);
    register_commands(app.dispatcher());
    auto context = build_app_context(embedded_assets());
    ASSERT_TRUE(context.ok());
    // prepare runs after the context is built and before shell.build, so endpoints, keys and
    // overrides it sets are in place when the window is made.
    prepare(*context, shell);
    ASSERT_TRUE(shell.build(*context, app_handlers(app), app).ok());
    bool ran = false;
    shell.on_first_load_finished([&] {
        // The body is deferred to an idle source so it runs on the main loop after the load
        // handler returns. The pointers stay valid because run_loop returns before shell and body
        // go out of scope.
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<GtkShell*, const std::function<void(GtkShell&)>*>*>(data);
                (*pair->second)(*pair->first);
                // A failed ASSERT in the body only returns from the body, so the exit is still
                // requested.
                pair->first->request_exit(0);
                delete pair;
                return G_SOURCE_REMOVE;
            },
            new std::pair<GtkShell*, const std::function<void(GtkShell&)>*>(&shell, &body));
        ran = true;
    });
    // A stuck page must not hang the suite.
    guint guard = g_timeout_add_seconds(limit_s, [](gpointer data) -> gboolean {
        static_cast<GtkShell*>(data)->request_exit(3);
        return G_SOURCE_REMOVE;
    }, &shell);
    int code = shell.run_loop();
    // A guard that fired has already removed itself by returning G_SOURCE_REMOVE, so it is removed
    // here only when it did not fire.
    if (code != 3) g_source_remove(guard);
    EXPECT_TRUE(ran) << "the launcher page never finished loading";
    EXPECT_EQ(code, 0);
}

SessionBus::SessionBus() {
    auto d = spawn({.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address=1"},
                    .stdout_mode = Stdio::Pipe});
    // If the daemon cannot start, address stays empty, which the tests assert against.
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().describe());
    if (!d.ok()) return;
    daemon = std::move(*d);
    char c;
    while (::read(daemon.stdout_fd(), &c, 1) == 1 && c != '\n') address += c;
}

SessionBus::~SessionBus() {
    // A daemon that never started has no process to end.
    if (daemon.pid() < 0) return;
    drop_unreportable(daemon.kill(SIGTERM));
    drop_unreportable(daemon.wait());
}

}  // namespace lumevra::testing
