/*
 * Implements the platform-free half of the window shell. Each public call forwards to its private
 * *_impl after the bookkeeping that every platform shares. Platform reports come in through the
 * protected functions and become calls of the registered handlers with the stored App. exiting_
 * makes the exit path run once, until resume_after_exit_path clears it. exit_code_ carries a
 * requested code from any thread to run_loop's answer.
 */
#include "app/window_shell.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/home.hpp"
#include "backend/server_state.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"
#include "sys/trace.hpp"

namespace lumevra {

namespace {

// Every folder getter answers this while app_ is still null, that is, before build() has stored
// the app.
Error not_built() { return Error("the application's folders are not known before the window shell is built"); }

}  // namespace

WindowShell::~WindowShell() = default;

Status WindowShell::build(const AppContext& context, AppHandlers handlers, App& app) {
    context_ = context;
    handlers_ = std::move(handlers);
    // app_ is stored before the log folder is asked for, because app_log_dir fails with not_built
    // while app_ is null.
    app_ = &app;
    auto log_dir = app_log_dir();
    if (!log_dir) return std::move(log_dir).error();
    if (auto st = install_app_logger(*log_dir, context_.product_name); !st) return st;
    // A target set through set_install_target before build is kept; only an empty one becomes this
    // executable.
    if (install_target_.empty()) install_target_ = installed_executable();
    updater_ = std::make_unique<UpdaterService>(context_.updater, context_.version_text, install_target_);
    // An install cut short (a crash, a power cut) may have left a named package behind.
    app.tasks().spawn([target = install_target_] { remove_update_leftovers(target); });
    return build_impl();
}

int WindowShell::run_loop() {
    int status = run_loop_impl();
    // exit_path does nothing when the platform has already run it, so ExitRequested is handed out
    // once and always before Exit.
    exit_path();
    if (handlers_.on_run_event) handlers_.on_run_event(*app_, RunEvent{RunEventKind::Exit});
    // For example, request_exit(3) with a loop status of 0 answers 3. With no request, or after
    // request_exit(0), a loop status of 2 answers 2.
    int code = exit_code_.load();
    return code != 0 ? code : status;
}

void WindowShell::request_exit(int code) {
    exit_code_.store(code);
    request_exit_impl();
}

void WindowShell::post_to_main(std::function<void()> fn) { post_to_main_impl(std::move(fn)); }

void WindowShell::emit(std::string_view event, const json& payload) { emit_impl(event, payload); }

Status WindowShell::set_menu(const MenuBar& menu, std::function<void(const std::string& id)> on_item) {
    if (auto st = set_menu_impl(menu); !st) return st;
    menu_handler_ = std::move(on_item);
    return {};
}

void WindowShell::eval_script(std::string_view window_label, std::string_view script) {
    eval_script_impl(window_label, script);
}

Result<std::filesystem::path> WindowShell::app_data_dir() const {
    if (!app_) return not_built();
    return resolve_app_data_dir(context_.identifier);
}

Result<std::filesystem::path> WindowShell::app_cache_dir() const {
    if (!app_) return not_built();
    return resolve_app_cache_dir(context_.identifier);
}

Result<std::filesystem::path> WindowShell::app_log_dir() const {
    if (!app_) return not_built();
    return resolve_app_log_dir(context_.identifier);
}

Result<std::filesystem::path> WindowShell::resource_dir() const {
    if (!app_) return not_built();
    return resolve_resource_dir();
}

void WindowShell::call_updater(std::string_view op, const json& args, UpdateEventSink on_event,
                               const Reply& reply) {
    // The task captures this, so the shell and its updater must outlive it. Arguments that are not
    // an object are replaced by {}.
    app_->tasks().spawn([this, op = std::string(op), args = args.is_object() ? args : json::object(),
                         on_event = std::move(on_event), reply] {
        auto r = updater_->call(op, args, on_event);
        if (r) reply.ok(std::move(r).value());
        else reply.err(r.error().message());
    });
}

void WindowShell::invoke(CommandCall call) {
    std::string name = call.name;
    // The name and reply are copied out first because call is moved into the handler, and they are
    // still needed when the handler answers false.
    Reply reply = call.reply;
    if (!handlers_.invoke_handler || !handlers_.invoke_handler(std::move(call)))
        reply.err(fmt::format(kCommandNotFound, name));
}

void WindowShell::start_up() {
    if (handlers_.setup) {
        if (auto st = handlers_.setup(*app_); !st) orderly_stop(setup_failure_message(st.error()));
    }
    trace_mark("setup-done");
    if (handlers_.on_run_event) handlers_.on_run_event(*app_, RunEvent{RunEventKind::Ready});
}

void WindowShell::window_event(WindowEventKind kind) {
    if (handlers_.on_window_event) handlers_.on_window_event(*app_, WindowEvent{context_.window.label, kind});
}

void WindowShell::menu_item_chosen(const std::string& id) {
    if (menu_handler_) menu_handler_(id);
}

void WindowShell::exit_path() {
    if (exiting_) return;
    exiting_ = true;
    if (handlers_.on_run_event) handlers_.on_run_event(*app_, RunEvent{RunEventKind::ExitRequested});
}

void WindowShell::relaunch_path() {
    exit_path();
    if (handlers_.on_run_event) handlers_.on_run_event(*app_, RunEvent{RunEventKind::Relaunch});
}

void WindowShell::resume_after_exit_path(std::function<void()> done) {
    // Clearing exiting_ lets a later exit run the exit path and hand out ExitRequested again.
    exiting_ = false;
    if (handlers_.on_run_event) handlers_.on_run_event(*app_, RunEvent{RunEventKind::Resumed});
    if (auto state = app_->state().get<backend::ServerState>()) {
        // Clearing the ending flag and the deadline makes a later kill_servers set a fresh
        // deadline and wait its full time, instead of giving up against one that has passed.
        state->servers->ending = false;
        state->ending_deadline.reset();
    }
    app_->tasks().spawn([this, done = std::move(done)] {
        if (auto state = app_->state().get<backend::ServerState>())
            consume_or_log(restart_servers(*state), LogLevel::Warn, kAppTarget,
                           "[updater] the servers did not start again");
        done();
    });
}

}  // namespace lumevra
