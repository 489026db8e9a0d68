// What the window benchmarks share: a fresh HOME on a generated backend home
// whose backend only sleeps (the start clears ports 5679 and 4000), and the
// application built as run() builds it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <webkit2/webkit2.h>

#include "../tests/fixtures/home_fixture.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace bench {

class BenchHome {
public:
    BenchHome() : tmp_(make_tmp()), backend_(tmp_ / "work", {.sleeper = true}) {
        std::filesystem::create_directories(tmp_ / "home");
        ::setenv("HOME", (tmp_ / "home").c_str(), 1);
        ::setenv("ZELVOR_VIDAD_HOME", backend_.home().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bench-bus", 1);
    }
    ~BenchHome() {
        lumevra::fixtures::free_server_ports();
        std::error_code ec;  // a desktop portal may still hold a mount under a HOME
        std::filesystem::remove_all(tmp_, ec);
    }

private:
    static std::filesystem::path make_tmp() {
        lumevra::fixtures::free_server_ports();
        char tmpl[] = "/tmp/lumevra-bench-XXXXXX";
        return mkdtemp(tmpl);
    }
    std::filesystem::path tmp_;
    lumevra::fixtures::HomeFixture backend_;
};

// Builds the application on `shell` as run() does; false, with the reason on
// standard error, when it cannot.
inline bool build_window(lumevra::GtkShell& shell, lumevra::App& app) {
    lumevra::register_commands(app.dispatcher());
    auto context = lumevra::build_app_context(lumevra::embedded_assets());
    if (!context) {
        std::fprintf(stderr, "context: %s\n", context.error().message().c_str());
        return false;
    }
    if (auto built = shell.build(*context, lumevra::app_handlers(app), app); !built) {
        std::fprintf(stderr, "window shell: %s\n", built.error().message().c_str());
        return false;
    }
    return true;
}

// The JSON text of a finished webkit_web_view_call_async_javascript_function,
// empty when it threw.
inline std::string js_result(GObject* view, GAsyncResult* res) {
    std::string out;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
    if (v) {
        char* t = jsc_value_to_json(v, 0);
        out = t ? t : "";
        g_free(t);
        g_object_unref(v);
    }
    return out;
}

}  // namespace bench
