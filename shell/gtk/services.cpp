#include "shell/gtk/services.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/gtk/gtk_shell.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"

namespace lumevra {

namespace {

std::string string_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int int_arg(const json& args, const char* key, int fallback) {
    auto it = args.find(key);
    return it != args.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

json value_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() ? *it : json(nullptr);
}

Result<std::string> required_string(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return Error(fmt::format("missing or invalid argument `{}`", key));
    return it->get<std::string>();
}

struct DialogDone {
    std::function<void(bool)> on_answer;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done->on_answer(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

}  // namespace

void Services::message_dialog(const std::string& text, const std::string& title, const std::string& buttons,
                              std::function<void(bool)> on_answer) {
    GtkButtonsType kind = GTK_BUTTONS_OK;
    if (buttons == "OkCancel") kind = GTK_BUTTONS_OK_CANCEL;
    else if (buttons == "YesNo") kind = GTK_BUTTONS_YES_NO;
    GtkWindow* parent = shell_.window() ? GTK_WINDOW(shell_.window()) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               buttons == "Ok" ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, kind,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogDone{std::move(on_answer)});
    gtk_widget_show(dialog);
}

Result<json> Services::open_with_system(const std::string& target, const json& args) {
    SpawnOptions options;
    options.program = "xdg-open";
    std::string with = string_arg(args, "with");
    if (!with.empty()) options.program = with;
    options.args = {target};
    auto child = spawn(options);
    if (!child) return std::move(child).error();
    child->reap_in_background();
    return json(nullptr);
}

void Services::call(const std::string& op, const json& args, const Reply& reply) {
    auto answer = [&](Result<json> r) {
        if (r) reply.ok(std::move(r).value());
        else reply.err(r.error().message());
    };
    const AppContext& ctx = shell_.context();
    GtkWindow* window = shell_.window() ? GTK_WINDOW(shell_.window()) : nullptr;
    auto need_window = [&]() -> Status {
        if (!window) return Error("window not found");
        return {};
    };

    if (op == "event:listen") return answer(json(next_listener_id_++));
    if (op == "event:unlisten") return answer(json(nullptr));
    if (op == "event:emit" || op == "event:emit_to") {
        shell_.emit(string_arg(args, "event"), value_arg(args, "payload"));
        return answer(json(nullptr));
    }
    if (op == "app:name") return answer(json(ctx.product_name));
    if (op == "app:version") return answer(json(ctx.version_text));
    if (op == "app:identifier") return answer(json(ctx.identifier));
    if (op == "log:log") {
        int level = int_arg(args, "level", 3);
        if (level < 1 || level > 5) level = 3;
        log_at(static_cast<LogLevel>(level), "webview", "{}", string_arg(args, "message"));
        return answer(json(nullptr));
    }
    if (op == "dialog:message") {
        std::string buttons = string_arg(args, "buttons");
        if (buttons.empty()) buttons = "Ok";
        std::string title = string_arg(args, "title");
        if (title.empty()) title = ctx.product_name;
        message_dialog(string_arg(args, "message"), title, buttons,
                       [reply](bool yes) { reply.ok(json(yes)); });
        return;
    }
    if (op == "opener:open_url") {
        auto url = required_string(args, "url");
        if (!url) return answer(std::move(url).error());
        std::optional<std::string> with;
        if (auto w = string_arg(args, "with"); !w.empty()) with = w;
        if (auto allowed = opener_may_open(ctx.grants, *url, with); !allowed) return answer(std::move(allowed).error());
        return answer(open_with_system(*url, args));
    }
    if (op == "opener:reveal_item_in_dir") {
        auto path = required_string(args, "path");
        if (!path) return answer(std::move(path).error());
        // File managers differ in how they select an item; the folder is opened.
        return answer(open_with_system(std::filesystem::path(*path).parent_path().string(), json::object()));
    }
    if (op == "shell:open") {
        auto path = required_string(args, "path");
        if (!path) return answer(std::move(path).error());
        if (auto allowed = shell_may_open(ctx.shell.open, *path); !allowed) return answer(std::move(allowed).error());
        return answer(open_with_system(*path, args));
    }
    if (op == "process:exit") {
        int code = int_arg(args, "code", 0);
        reply.ok(json(nullptr));
        shell_.request_exit(code);
        return;
    }
    if (op.rfind("window:", 0) == 0) {
        if (auto st = need_window(); !st) return answer(std::move(st).error());
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        int w = 0, h = 0;
        if (op == "window:title") return answer(json(gtk_window_get_title(window) ? gtk_window_get_title(window) : ""));
        if (op == "window:set_title") {
            gtk_window_set_title(window, string_arg(args, "title").c_str());
            return answer(json(nullptr));
        }
        if (op == "window:close") {
            reply.ok(json(nullptr));
            gtk_window_close(window);
            return;
        }
        if (op == "window:set_focus") {
            gtk_window_present(window);
            return answer(json(nullptr));
        }
        if (op == "window:toggle_maximize") {
            if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
            else gtk_window_maximize(window);
            return answer(json(nullptr));
        }
        if (op == "window:is_maximized") return answer(json(static_cast<bool>(gtk_window_is_maximized(window))));
        if (op == "window:is_minimized") return answer(json((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
        if (op == "window:is_visible") return answer(json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))));
        if (op == "window:is_focused") return answer(json(static_cast<bool>(gtk_window_is_active(window))));
        if (op == "window:is_resizable") return answer(json(static_cast<bool>(gtk_window_get_resizable(window))));
        if (op == "window:scale_factor") return answer(json(gtk_widget_get_scale_factor(GTK_WIDGET(window))));
        if (op == "window:inner_size" || op == "window:outer_size") {
            gtk_window_get_size(window, &w, &h);
            return answer(json{{"width", w}, {"height", h}});
        }
    }
    // Granted, but this window shell has no implementation of it here.
    reply.err(fmt::format("{} is not available in this window shell", op));
}

}  // namespace lumevra
