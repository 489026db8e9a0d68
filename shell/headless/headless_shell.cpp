#include "shell/headless/headless_shell.hpp"

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"

namespace lumevra {

HeadlessShell::HeadlessShell() {
    // The protocol keeps its own descriptor; descriptor 1 then points at
    // standard error, so log lines and children that inherit standard output
    // never mix with the answers.
    proto_fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::dup2(2, 1);
    // Signals are taken by one thread with sigwait, so block them everywhere
    // before any other thread starts. Children get a cleared mask at spawn.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

Status HeadlessShell::build(const AppContext& context, AppHandlers handlers, App& app) {
    identifier_ = context.identifier;
    handlers_ = std::move(handlers);
    app_ = &app;
    updater_ = std::make_unique<UpdaterService>(context.updater, context.version_text, installed_executable());
    auto log_dir = app_log_dir();
    if (!log_dir) return std::move(log_dir).error();
    return install_app_logger(*log_dir, context.product_name);
}

namespace {

// One protocol line with its keys in the given order: {"id": N, "ok": V}.
std::string protocol_line(std::initializer_list<std::pair<const char*, json>> fields) {
    std::string text = "{";
    for (const auto& [key, value] : fields) {
        if (text.size() > 1) text += ',';
        text += json_compact(json(key));
        text += ':';
        text += json_compact(value);
    }
    text += "}\n";
    return text;
}

}  // namespace

void HeadlessShell::write_line(const std::string& text) {
    // A failure means the reader went away; answers have nowhere to go.
    (void)write_all(proto_fd_, text);
}

void HeadlessShell::handle_line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto parsed = parse_json(line);
    json id = nullptr;
    if (!parsed || !parsed->is_object()) {
        write_line(protocol_line({{"id", id}, {"err", fmt::format("invalid request line: {}",
                                                    parsed ? "not an object" : parsed.error().message())}}));
        return;
    }
    id = parsed->value("id", json(nullptr));
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) {
        write_line(protocol_line({{"id", id}, {"err", "invalid request line: cmd must be a string"}}));
        return;
    }
    CommandCall call;
    call.name = cmd->get<std::string>();
    auto args = parsed->find("args");
    call.args = CallArgs::of(args == parsed->end() ? json::object() : *args);
    ++outstanding_;
    call.reply = Reply([this, id](Answer answer) {
        std::string out = answer.ok ? protocol_line({{"id", id}, {"ok", answer.value}})
                                    : protocol_line({{"id", id}, {"err", answer.error}});
        post_to_main([this, out = std::move(out)] {
            write_line(out);
            --outstanding_;
        });
    });
    std::string name = call.name;
    Reply reply = call.reply;
    if (is_updater_operation(name)) {
        call_updater(name, id, call.args.value, reply);
        return;
    }
    if (!handlers_.invoke_handler || !handlers_.invoke_handler(std::move(call)))
        reply.err(fmt::format(kCommandNotFound, name));
}

void HeadlessShell::call_updater(const std::string& op, const json& id, const json& args, const Reply& reply) {
    UpdateEventSink sink = [this, id](const json& event) {
        json payload = json::object();
        payload["id"] = id;
        for (const auto& [key, value] : event.items()) payload[key] = value;
        emit("updater://progress", payload);
    };
    std::string name = op.substr(std::string_view("updater:").size());
    app_->tasks().spawn([this, name, args, reply, sink = std::move(sink)] {
        auto r = updater_->call(name, args.is_object() ? args : json::object(), sink);
        if (r) reply.ok(std::move(r).value());
        else reply.err(r.error().message());
    });
}

void HeadlessShell::exit_path() {
    if (handlers_.on_run_event) {
        handlers_.on_run_event(*app_, RunEvent{RunEventKind::ExitRequested});
        handlers_.on_run_event(*app_, RunEvent{RunEventKind::Exit});
    }
}

int HeadlessShell::run_loop() {
    if (handlers_.setup) {
        if (auto st = handlers_.setup(*app_); !st) {
            std::fprintf(stderr, "%s\n", setup_failure_message(st.error()).c_str());
            exit_path();
            return 1;
        }
    }
    if (handlers_.on_run_event) handlers_.on_run_event(*app_, RunEvent{RunEventKind::Ready});

    std::thread([this] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        int sig = 0;
        if (sigwait(&set, &sig) == 0) request_exit(0);
    }).detach();

    std::thread([this] {
        std::string line;
        while (std::getline(std::cin, line)) {
            post_to_main([this, line] { handle_line(line); });
        }
        std::lock_guard lock(mu_);
        input_ended_ = true;
        cv_.notify_all();
    }).detach();

    std::unique_lock lock(mu_);
    for (;;) {
        if (exit_requested_) break;
        if (!queue_.empty()) {
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
            continue;
        }
        // End of input: every accepted call has been answered; then leave.
        if (input_ended_ && outstanding_ == 0) break;
        cv_.wait(lock);
    }
    int code = exit_code_;
    lock.unlock();
    exit_path();
    return code;
}

void HeadlessShell::request_exit(int code) {
    std::lock_guard lock(mu_);
    exit_requested_ = true;
    exit_code_ = code;
    cv_.notify_all();
}

void HeadlessShell::post_to_main(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
}

void HeadlessShell::emit(std::string_view event, const json& payload) {
    std::string line = protocol_line({{"event", json(event)}, {"payload", payload}});
    post_to_main([this, line = std::move(line)] { write_line(line); });
}

void HeadlessShell::eval_script(std::string_view, std::string_view) {
    // No page: a script has nowhere to run.
}

Result<std::filesystem::path> HeadlessShell::app_data_dir() { return resolve_app_data_dir(identifier_); }
Result<std::filesystem::path> HeadlessShell::app_cache_dir() { return resolve_app_cache_dir(identifier_); }
Result<std::filesystem::path> HeadlessShell::app_log_dir() { return resolve_app_log_dir(identifier_); }
Result<std::filesystem::path> HeadlessShell::resource_dir() { return resolve_resource_dir(); }

}  // namespace lumevra
