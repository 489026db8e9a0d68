#include "shell/gtk/gtk_shell.hpp"

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/common/bridge_message.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/services.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/os_error.hpp"
#include "sys/program_file.hpp"
#include "sys/trace.hpp"

namespace lumevra {

namespace generated {
extern const std::string_view kBridgeScript;
extern const std::string_view kDialogScript;
extern const std::string_view kLogScript;
extern const std::string_view kOpenerScript;
extern const std::string_view kProcessScript;
extern const std::string_view kShellScript;
extern const std::string_view kUpdaterScript;
extern const std::string_view kWindowIconPng;
}  // namespace generated

namespace {

constexpr const char* kMessageChannel = "lumevra";
// Bridge messages up to this size are decoded on the main thread.
constexpr size_t kInlineDecodeMaxBytes = 16 * 1024;
constexpr const char* kLogTarget = "zelvor_vidad_mac_lib";
// How long the end of the program waits for the web view to let go of the
// downloads still running (it answers in milliseconds).
constexpr std::chrono::milliseconds kDownloadsEndLimit{2000};
// Set for the program that a relaunch starts: the children of the replaced
// program (its web view's processes) that are now this one's to reap.
constexpr const char* kRelaunchEnv = "LUMEVRA_RELAUNCH_CHILDREN";

GtkShell* self_of(gpointer data) { return static_cast<GtkShell*>(data); }

void on_activate(GApplication*, gpointer data) { self_of(data)->handle_activate(); }

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    self_of(data)->handle_message(value, reply);
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    self_of(data)->handle_scheme_request(request);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    return self_of(data)->handle_decide_policy(decision, static_cast<int>(type));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    self_of(data)->handle_load_changed(static_cast<int>(event));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    return self_of(data)->handle_script_dialog(dialog);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // The application has one window; pages never open another.
    return nullptr;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    return self_of(data)->handle_delete_event();
}

void on_destroy(GtkWidget*, gpointer data) { self_of(data)->handle_destroy(); }

gboolean on_unix_signal(gpointer data) {
    self_of(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
    posted->fn();
    return G_SOURCE_REMOVE;
}

// Always through the loop, never inline: a caller on a worker must not end
// up running GTK or WebKit code when no thread owns the main context.
void post_to_loop(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted{std::move(fn)}, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void answer_call(WebKitScriptMessageReply* reply, JSCContext* ctx, const Answer& answer) {
    json wire = answer.ok ? json{{"ok", answer.value}} : json{{"err", answer.error}};
    std::string text = json_compact(wire);
    JSCValue* value = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

bool is_asset_uri(const char* uri) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    bool local = g_strcmp0(g_uri_get_scheme(parsed), kAssetScheme) == 0 &&
                 g_strcmp0(g_uri_get_host(parsed), kAssetHost) == 0;
    g_uri_unref(parsed);
    return local;
}

// A page string's length in UTF-16 units, read without copying the string.
size_t string_length(JSCValue* value) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    return units > 0 ? static_cast<size_t>(units) : 0;
}

bool has_asset_scheme(const char* uri) {
    return uri && g_str_has_prefix(uri, kAssetScheme) && uri[std::strlen(kAssetScheme)] == ':';
}

// Every child of every thread of this process.
std::string children_of_self() {
    std::string out;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return out;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(fmt::format("/proc/self/task/{}/children", e->d_name));
        std::string pid;
        while (in >> pid) out += (out.empty() ? "" : ",") + pid;
    }
    ::closedir(tasks);
    return out;
}

// What the process changes of itself to hand over to the new program, kept
// so that a relaunch whose exec fails can put everything back.
class ExecHandover {
public:
    // Nothing but the standard streams reaches the new program, and neither
    // an ignored signal nor the signal mask carries over into it.
    ExecHandover(const std::string& children) {
        ::setenv(kRelaunchEnv, children.c_str(), 1);
        if (DIR* fds = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(fds)) {
                int fd = std::atoi(e->d_name);
                int flags = fd >= 3 ? ::fcntl(fd, F_GETFD) : -1;
                if (flags < 0 || (flags & FD_CLOEXEC)) continue;
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
                inheritable_.push_back(fd);
            }
            ::closedir(fds);
        }
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
                ::signal(sig, SIG_DFL);
                ignored_.push_back({sig, old});
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, &mask_);
    }

    void restore() {
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        for (auto& [sig, action] : ignored_) ::sigaction(sig, &action, nullptr);
        for (int fd : inheritable_) {
            int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        ::unsetenv(kRelaunchEnv);
    }

private:
    std::vector<int> inheritable_;
    std::vector<std::pair<int, struct sigaction>> ignored_;
    sigset_t mask_;
};

// Reaps the children that a replaced program left, each by its own pid.
void reap_inherited_children(const char* list) {
    std::string text = list;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        pid_t pid = static_cast<pid_t>(std::atoi(text.substr(pos, comma - pos).c_str()));
        if (pid > 0) {
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
}

}  // namespace

GtkShell::GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {}

GtkShell::~GtkShell() {
    alive_.reset();
    downloads_.reset();
    if (web_context_) g_object_unref(web_context_);
}

std::string GtkShell::asset_url(std::string_view path) {
    return fmt::format("{}://{}/{}", kAssetScheme, kAssetHost, path.substr(path.starts_with('/') ? 1 : 0));
}

Status GtkShell::build_impl() {
    auto key = make_bridge_key();
    if (!key) return std::move(key).error();
    bridge_key_ = std::move(key).value();

    // One instance per user: a second launch only presents the running window.
    // A relaunched program takes the instance over from the one it replaced.
    int flags = G_APPLICATION_ALLOW_REPLACEMENT;
    if (const char* inherited = std::getenv(kRelaunchEnv)) {
        flags |= G_APPLICATION_REPLACE;
        reap_inherited_children(inherited);
        ::unsetenv(kRelaunchEnv);
    }
    gapp_ = gtk_application_new(context().identifier.c_str(), static_cast<GApplicationFlags>(flags));
    g_signal_connect(gapp_, "activate", G_CALLBACK(on_activate), this);
    services_ = std::make_unique<Services>(*this);
    for (int sig : kExitSignals) g_unix_signal_add(sig, on_unix_signal, this);
    return {};
}

int GtkShell::run_loop_impl() {
    int status = g_application_run(G_APPLICATION(gapp_), argc_ > 0 ? 1 : 0, argv_);
    // The program ends without tearing the shell down: downloads still
    // running are ended here, while the web view can still let go of them.
    if (downloads_) downloads_->end(kDownloadsEndLimit);
    return status;
}

void GtkShell::relaunch(const Reply& reply) {
    const std::filesystem::path program = install_target();
    if (!relaunch_override_) {
        // What exec would refuse is found while the servers still run.
        if (auto st = check_runnable(program); !st) {
            log_error(kLogTarget, "[updater] relaunch of {} refused: {}", program.string(), st.error().describe());
            reply.err(fmt::format("cannot relaunch {}: {}", program.string(), st.error().describe()));
            return;
        }
    }
    log_info(kLogTarget, "[updater] relaunching {}", program.string());
    relaunch_path();
    if (relaunch_override_) {
        relaunch_override_();
        return;
    }
    ExecHandover handover(children_of_self());
    std::string arg0 = program.string();
    char* fallback[] = {arg0.data(), nullptr};
    ::execv(program.c_str(), argv_ && argv_[0] ? argv_ : fallback);
    const int err = errno;
    handover.restore();
    // The exit path has stopped the servers and the media engines: they start
    // again, and the page learns of the failure once the servers have, so
    // that entering anyway finds them.
    std::string message = fmt::format("cannot relaunch {}: {}", program.string(), os_error_text(err));
    log_error(kLogTarget, "[updater] {}; starting the servers again", message);
    resume_after_exit_path([reply, message] { reply.err(message); });
}

void GtkShell::request_exit_impl() {
    post_to_main([this] {
        hide_window();
        exit_path();
        if (window_) gtk_widget_destroy(window_);
        if (gapp_) g_application_quit(G_APPLICATION(gapp_));
    });
}

void GtkShell::post_to_main_impl(std::function<void()> fn) { post_to_loop(std::move(fn)); }

void GtkShell::emit_impl(std::string_view event, const json& payload) {
    call_launcher_bridge("__dispatch", fmt::format("{}, {}", json_compact(json(event)), json_compact(payload)));
}

std::string GtkShell::launcher_bridge_script(std::string_view method, std::string_view args_text) {
    // The script checks the document it finds itself in: a page of another
    // address may have committed in the web process by the time it arrives.
    // A page cannot redefine `window.location` or its parts, so the arguments
    // reach nothing of the page's before the check.
    return fmt::format(
        "(function () {{ var l = window.location; if (l.protocol !== '{}:' || l.host !== '{}') return; "
        "var b = window.__LUMEVRA__; if (b) b.{}({}); }})();",
        kAssetScheme, kAssetHost, method, args_text);
}

void GtkShell::call_launcher_bridge(std::string_view method, std::string args_text) {
    post_to_main([this, script = launcher_bridge_script(method, args_text)] {
        if (origin_ == Origin::Local) eval_script(context().window.label, script);
    });
}

void GtkShell::eval_script_impl(std::string_view window_label, std::string_view script) {
    if (window_label != context().window.label || !view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::handle_activate() {
    if (activated_) {
        // A later launch of the same user only brings the running window forward.
        if (window_) gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    activated_ = true;
    create_window();
    trace_mark("window-created");
    start_up();
}

void GtkShell::create_window() {
    // Website data (the launcher's local storage) lives in a folder of its own
    // inside the application folder, so it survives restarts.
    WebKitWebsiteDataManager* data_manager = nullptr;
    auto data_dir = app_data_dir();
    auto cache_dir = app_cache_dir();
    if (data_dir && cache_dir) {
        // The launcher's local storage is the user's alone: made 0700 before
        // WebKit makes it with its own bits. An existing folder keeps its bits.
        consume_or_log(create_private_dir_all(*data_dir / "webview", data_dir->parent_path()), LogLevel::Warn,
                       kLogTarget, "[window] cannot make the web view's data folder {}",
                       (*data_dir / "webview").string());
        data_manager = webkit_website_data_manager_new(
            "base-data-directory", (*data_dir / "webview").c_str(),
            "base-cache-directory", (*cache_dir / "webview").c_str(), nullptr);
    } else {
        data_manager = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // The web process sandbox cannot start for the root user; only then is it left off.
    if (::geteuid() == 0) webkit_web_context_set_sandbox_enabled(web_context_, FALSE);

    webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Local: pages of other origins can neither load nor link to the launcher files.
    webkit_security_manager_register_uri_scheme_as_local(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    // The launcher page may fetch its own files.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    downloads_ = std::make_unique<Downloads>(web_context_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge goes into the top frame of every page; only the launcher's own
    // documents get the one that knows the key (as a closure variable, never a
    // global), every other address the one without it.
    const std::string launcher_pattern = fmt::format("{}://{}/*", kAssetScheme, kAssetHost);
    const char* launcher_only[] = {launcher_pattern.c_str(), nullptr};
    auto add_script = [content](const std::string& text, const char* const* allow, const char* const* block) {
        WebKitUserScript* us = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block);
        webkit_user_content_manager_add_script(content, us);
        webkit_user_script_unref(us);
    };
    add_script(fmt::format("(function (__lumevraKey) {{\n{}\n}})({});", generated::kBridgeScript,
                           json_compact(json(bridge_key_))),
               launcher_only, nullptr);
    add_script(std::string(generated::kBridgeScript), nullptr, launcher_only);
    for (std::string_view script : {generated::kDialogScript, generated::kLogScript, generated::kOpenerScript,
                                    generated::kProcessScript, generated::kShellScript,
                                    generated::kUpdaterScript})
        add_script(std::string(script), nullptr, nullptr);
    g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", kMessageChannel).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageChannel, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);

    const WindowSettings& w = context().window;
    window_ = gtk_application_window_new(gapp_);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    if (w.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(generated::kWindowIconPng.data()),
                                generated::kWindowIconPng.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), icon);
    }
    g_object_unref(loader);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);

    load_uri(asset_url(w.url));
}

void GtkShell::load_uri(const std::string& uri) {
    if (!view_) return;
    program_load_uri_ = uri;
    webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkShell::handle_message(void* value_ptr, void* reply_ptr) {
    auto* value = static_cast<JSCValue*>(value_ptr);
    auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);
    JSCContext* ctx = jsc_value_get_context(value);

    // Every answer travels back on the main thread, once, without the shell:
    // a call dropped when the shell ends still lets go of its reply there.
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    Reply answer([reply, ctx](Answer a) {
        post_to_loop([reply, ctx, a = std::move(a)] {
            answer_call(reply, ctx, a);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    });

    if (!jsc_value_is_string(value)) {
        answer.err("invalid bridge message");
        return;
    }
    // The web view has carried the whole message into this process by now;
    // a message too long is refused by its length, before any of it is copied.
    if (auto refused = refuse_by_length(string_length(value))) {
        answer.err(*refused);
        return;
    }
    // The caller's origin comes from the document committed when the message
    // came and from the launcher's key, never from anything else in it.
    const BridgeCaller caller{origin_, bridge_key_, context().window.label};
    std::shared_ptr<char> raw(jsc_value_to_string(value), g_free);
    std::string_view message = raw ? std::string_view(raw.get()) : std::string_view();
    // A small message is decoded here when no earlier one waits: it costs
    // microseconds. Larger ones are decoded off the main thread, one after
    // another, and every call runs here in the order the messages came.
    if (message.size() <= kInlineDecodeMaxBytes && bridge_calls_decoding_ == 0) {
        run_bridge_call(decode_bridge_call(message, caller, context().grants), answer);
        return;
    }
    ++bridge_calls_decoding_;
    // A call whose shell has ended by now is dropped: its reply answers that
    // the command ended without an answer. The shell's end waits for the
    // decoder, which then skips what is left.
    bridge_decoder_.spawn([this, alive = std::weak_ptr<const bool>(alive_), raw, message, caller, answer] {
        if (alive.expired()) return;
        auto decoded = std::make_shared<Result<BridgeCall>>(decode_bridge_call(message, caller, context().grants));
        post_to_loop([this, alive, decoded, answer] {
            if (alive.expired()) return;
            --bridge_calls_decoding_;
            run_bridge_call(std::move(*decoded), answer);
        });
    });
}

void GtkShell::run_bridge_call(Result<BridgeCall> decoded, const Reply& answer) {
    if (!decoded) {
        answer.err(decoded.error().message());
        return;
    }
    BridgeCall& call = *decoded;
    if (call.route == Route::Service) {
        try {
            services_->call(call.name, call.args.bytes ? json::object() : call.args.value, answer);
        } catch (const std::exception& e) {
            // A malformed call is answered, never allowed to take the window down.
            answer.err(fmt::format("invalid args for {}: {}", call.name, e.what()));
        }
        return;
    }
    invoke(CommandCall{std::move(call.name), std::move(call.args), answer});
}

void GtkShell::handle_scheme_request(void* request_ptr) {
    auto* request = static_cast<WebKitURISchemeRequest*>(request_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedFile* file = is_asset_uri(uri) && path ? context().assets.find(path) : nullptr;

    GBytes* body = nullptr;
    int status = 200;
    std::string_view type = "text/plain; charset=utf-8";
    if (file) {
        auto cached = asset_cache_.find(std::string(file->key));
        if (cached == asset_cache_.end()) {
            auto plain = decompress(*file);
            if (plain) cached = asset_cache_.emplace(std::string(file->key), std::move(plain).value()).first;
        }
        if (cached != asset_cache_.end()) {
            body = g_bytes_new_static(cached->second.data(), cached->second.size());
            type = content_type_for(file->key);
        } else {
            status = 500;
        }
    } else {
        status = 404;
    }
    if (!body) {
        static constexpr std::string_view kNotFound = "Not Found";
        static constexpr std::string_view kBroken = "Internal Error";
        auto text = status == 404 ? kNotFound : kBroken;
        body = g_bytes_new_static(text.data(), text.size());
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Error");
    // The launcher's documents load no frame of any address.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", context().content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
    std::string content_type(type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

bool GtkShell::handle_decide_policy(void* decision_ptr, int type) {
    auto* decision = static_cast<WebKitPolicyDecision*>(decision_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A file dropped on the window must not replace the page.
    if (target && g_str_has_prefix(target, "file:")) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    // Only the program itself, or the launcher page, may enter the launcher's scheme;
    // a page of another address must never become "local" by navigating there.
    if (has_asset_scheme(target) && origin_ != Origin::Local) {
        // The program's own load of exactly that address is let through once.
        bool own = !program_load_uri_.empty() && program_load_uri_ == target &&
                   webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
        program_load_uri_.clear();
        if (own) return false;
        webkit_policy_decision_ignore(decision);
        return true;
    }
    return false;
}

void GtkShell::handle_load_changed(int event) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        origin_ = is_asset_uri(webkit_web_view_get_uri(view_)) ? Origin::Local : Origin::Remote;
        program_load_uri_.clear();
    } else if (event == WEBKIT_LOAD_FINISHED && !first_load_done_) {
        first_load_done_ = true;
        trace_mark("load-finished");
        if (first_load_cb_) first_load_cb_();
    }
}

bool GtkShell::handle_script_dialog(void* dialog_ptr) {
    auto* dialog = static_cast<WebKitScriptDialog*>(dialog_ptr);
    auto kind = webkit_script_dialog_get_dialog_type(dialog);
    if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
    // The launcher's alert and confirm are the native message dialog, which its
    // grants cover; other pages keep the web view's own dialogs.
    if (!decide_call(context().grants, origin_, context().window.label, "dialog:message")) return false;
    std::string text = webkit_script_dialog_get_message(dialog);
    if (kind == WEBKIT_SCRIPT_DIALOG_ALERT) {
        // The script does not wait for an alert.
        services_->message_dialog(text, context().product_name, "Ok", [](bool) {});
        return true;
    }
    webkit_script_dialog_ref(dialog);
    services_->message_dialog(text, context().product_name, "OkCancel", [dialog](bool yes) {
        webkit_script_dialog_confirm_set_confirmed(dialog, yes);
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    });
    return true;
}

bool GtkShell::handle_delete_event() {
    hide_window();
    window_event(WindowEventKind::CloseRequested);
    return false;  // the close goes on
}

void GtkShell::hide_window() {
    // Gone from the screen before the servers are ended: what is left to
    // wait for (a process slow to die) is waited for with nothing on screen.
    if (!window_) return;
    gtk_widget_hide(window_);
    gdk_display_flush(gtk_widget_get_display(window_));
}

void GtkShell::handle_destroy() {
    window_event(WindowEventKind::Destroyed);
    window_ = nullptr;
    view_ = nullptr;
    box_ = nullptr;
    menu_bar_ = nullptr;
    // The last window is gone: the application exits.
    exit_path();
}

}  // namespace lumevra
