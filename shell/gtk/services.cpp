/*
 * Builds, once per shell, the table that maps each bridge operation name to the code that carries
 * it out, and looks calls up in it. Entries take three forms: handlers that answer through the
 * Reply when they choose, direct bodies whose Result answer() turns at once into ok or err, and
 * window bodies that look up the shell's window at call time and fail without it. Updater
 * operations go to the shell's updater and can stream progress into the launcher page through a
 * channel. A name missing from the table is answered with an error that names it.
 */
#include "shell/gtk/services.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/opener.hpp"
#include "shell/common/open_target.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "sys/log.hpp"

namespace lumevra {

namespace {

// A missing key or a non-string value gives "", so a missing title or message reads as empty.
std::string string_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int int_arg(const json& args, const char* key, int fallback) {
    auto it = args.find(key);
    // Only JSON integers count: 2.5 or "2" gives the fallback.
    return it != args.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

json value_arg(const json& args, const char* key) {
    auto it = args.find(key);
    // A missing key gives JSON null, which an emitted event then carries as its payload.
    return it != args.end() ? *it : json(nullptr);
}

// The system's opener, with `target` as its one argument.
Result<json> open_with_system(const std::string& target) {
    if (auto st = open_with_desktop(target); !st) return std::move(st).error();
    return json(nullptr);
}

void answer(const Reply& reply, Result<json> r) {
    // A value answers ok; an error answers err with only its message text.
    if (r) reply.ok(std::move(r).value());
    else reply.err(r.error().message());
}

struct DialogDone {
    std::function<void(bool)> on_answer;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    // Owning the box here frees it after the single response. The dialog is destroyed before the
    // callback runs, and only OK and Yes count as true, so Cancel, No or closing the dialog gives
    // false.
    std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done->on_answer(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

}  // namespace

Services::Services(GtkShell& shell) : shell_(shell) {
    const AppContext& ctx = shell_.context();

    // Ids start at 1 and rise by one per call; unlisten keeps no record and answers null, so an id
    // is never handed out twice.
    add_direct("event:listen", [this](const json&) -> Result<json> { return json(next_listener_id_++); });
    add_direct("event:unlisten", [](const json&) -> Result<json> { return json(nullptr); });
    // emit and emit_to share this body: both pass event and payload to shell_.emit, and no other
    // argument is read.
    auto emit = [this](const json& args) -> Result<json> {
        shell_.emit(string_arg(args, "event"), value_arg(args, "payload"));
        return json(nullptr);
    };
    add_direct("event:emit", emit);
    add_direct("event:emit_to", emit);

    add_direct("app:name", [&ctx](const json&) -> Result<json> { return json(ctx.product_name); });
    add_direct("app:version", [&ctx](const json&) -> Result<json> { return json(ctx.version_text); });
    add_direct("app:identifier", [&ctx](const json&) -> Result<json> { return json(ctx.identifier); });

    add_direct("log:log", [](const json& args) -> Result<json> {
        int level = int_arg(args, "level", 3);
        // Missing, non-integer and out-of-range levels become 3; level 9, for example, logs at 3.
        if (level < 1 || level > 5) level = 3;
        log_at(static_cast<LogLevel>(level), "webview", "{}", string_arg(args, "message"));
        return json(nullptr);
    });

    add("dialog:message", [this, &ctx](const json& args, const Reply& reply) {
        std::string buttons = string_arg(args, "buttons");
        if (buttons.empty()) buttons = "Ok";
        std::string title = string_arg(args, "title");
        if (title.empty()) title = ctx.product_name;
        // The reply comes later, from the dialog's response, as true or false.
        message_dialog(string_arg(args, "message"), title, buttons, [reply](bool yes) { reply.ok(json(yes)); });
    });

    // A page never chooses the program: a call naming one is refused.
    add_direct("opener:open_url", [&ctx](const json& args) -> Result<json> {
        auto url = allowed_open_url(ctx, args);
        if (!url) return std::move(url).error();
        return open_with_system(*url);
    });
    add_direct("opener:reveal_item_in_dir", [](const json& args) -> Result<json> {
        // A path like "/a/b/file.txt" opens "/a/b".
        auto path = required_string(args, "path");
        if (!path) return std::move(path).error();
        // File managers differ in how they select an item; the folder is opened.
        return open_with_system(std::filesystem::path(*path).parent_path().string());
    });
    add_direct("shell:open", [&ctx](const json& args) -> Result<json> {
        auto path = allowed_shell_open(ctx, args);
        if (!path) return std::move(path).error();
        return open_with_system(*path);
    });

    add("process:exit", [this](const json& args, const Reply& reply) {
        int code = int_arg(args, "code", 0);
        // The answer is sent before the exit is requested, so the page gets it before the exit
        // path begins.
        reply.ok(json(nullptr));
        shell_.request_exit(code);
    });
    add("process:restart", [this](const json&, const Reply& reply) { shell_.relaunch(reply); });

    // Registers "updater:check", "updater:download", "updater:install" and
    // "updater:download_and_install".
    for (const char* op : {"check", "download", "install", "download_and_install"}) add_updater(op);

    add_window("window:title", [](const json&, void* w) -> Result<json> {
        const char* title = gtk_window_get_title(GTK_WINDOW(w));
        return json(title ? title : "");
    });
    add_window("window:set_title", [](const json& args, void* w) -> Result<json> {
        gtk_window_set_title(GTK_WINDOW(w), string_arg(args, "title").c_str());
        return json(nullptr);
    });
    add("window:close", [this](const json&, const Reply& reply) {
        GtkWidget* w = shell_.window();
        if (!w) return reply.err("window not found");
        // The answer goes out before the close begins.
        reply.ok(json(nullptr));
        gtk_window_close(GTK_WINDOW(w));
    });
    add_window("window:set_focus", [](const json&, void* w) -> Result<json> {
        gtk_window_present(GTK_WINDOW(w));
        return json(nullptr);
    });
    add_window("window:toggle_maximize", [](const json&, void* w) -> Result<json> {
        if (gtk_window_is_maximized(GTK_WINDOW(w))) gtk_window_unmaximize(GTK_WINDOW(w));
        else gtk_window_maximize(GTK_WINDOW(w));
        return json(nullptr);
    });
    add_window("window:is_maximized", [](const json&, void* w) -> Result<json> {
        return json(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w))));
    });
    add_window("window:is_minimized", [](const json&, void* w) -> Result<json> {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        // Before the window is realized there is no GdkWindow; the state then counts as empty and
        // the answer is false.
        GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    });
    add_window("window:is_visible", [](const json&, void* w) -> Result<json> {
        return json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
    });
    add_window("window:is_focused", [](const json&, void* w) -> Result<json> {
        return json(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w))));
    });
    add_window("window:is_resizable", [](const json&, void* w) -> Result<json> {
        return json(static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(w))));
    });
    add_window("window:scale_factor", [](const json&, void* w) -> Result<json> {
        return json(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    });
    // Inner and outer size both report gtk_window_get_size, so they give the same numbers.
    auto size = [](const json&, void* w) -> Result<json> {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w), &width, &height);
        return json{{"width", width}, {"height", height}};
    };
    add_window("window:inner_size", size);
    add_window("window:outer_size", size);
}

// emplace keeps the first handler registered under a name; a later add for that name is ignored.
void Services::add(std::string op, Handler handler) { table_.emplace(std::move(op), std::move(handler)); }

void Services::add_direct(std::string op, Direct body) {
    add(std::move(op), [body = std::move(body)](const json& args, const Reply& reply) { answer(reply, body(args)); });
}

void Services::add_window(std::string op, std::function<Result<json>(const json&, void*)> body) {
    add(std::move(op), [this, body = std::move(body)](const json& args, const Reply& reply) {
        // The window is looked up on each call, so these work only while it exists.
        GtkWidget* w = shell_.window();
        if (!w) return reply.err("window not found");
        answer(reply, body(args, w));
    });
}

void Services::add_updater(const std::string& op) {
    add("updater:" + op, [this, op](const json& args, const Reply& reply) {
        // Progress goes to the handler the page opened for this call, while
        // the download runs; a call without one gets no events.
        uint64_t channel = 0;
        // Only a positive integer enables progress; 0, negatives, strings and floats leave the
        // sink empty.
        if (auto it = args.find("channel"); it != args.end() && it->is_number_integer() && it->get<int64_t>() > 0)
            channel = it->get<uint64_t>();
        UpdateEventSink sink;
        if (channel != 0) {
            sink = [this, channel](const json& event) {
                // Each event calls the page's "__channel" with text such as "7, {...}": the
                // channel id, then the event as compact JSON.
                shell_.call_launcher_bridge("__channel", fmt::format("{}, {}", channel, json_compact(event)));
            };
        }
        // op is the bare name, such as "check"; the updater answers the reply itself.
        shell_.call_updater(op, args, std::move(sink), reply);
    });
}

void Services::message_dialog(const std::string& text, const std::string& title, const std::string& buttons,
                              std::function<void(bool)> on_answer) {
    // Any value other than "OkCancel" or "YesNo" shows a single OK, but only "Ok" exactly gets the
    // info icon; "Okay", for example, shows OK with a question icon.
    GtkButtonsType kind = GTK_BUTTONS_OK;
    if (buttons == "OkCancel") kind = GTK_BUTTONS_OK_CANCEL;
    else if (buttons == "YesNo") kind = GTK_BUTTONS_YES_NO;
    GtkWindow* parent = shell_.window() ? GTK_WINDOW(shell_.window()) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               buttons == "Ok" ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, kind,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogDone{std::move(on_answer)});
    // The dialog is modal but this call does not wait; the choice arrives later through on_answer.
    gtk_widget_show(dialog);
}

void Services::call(const std::string& op, const json& args, const Reply& reply) {
    auto it = table_.find(op);
    // Granted, but this window shell has no implementation of it here.
    if (it == table_.end()) return reply.err(fmt::format("{} is not available in this window shell", op));
    it->second(args, reply);
}

}  // namespace lumevra
