#include "shell/headless/headless_shell.hpp"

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
    for (int sig : kExitSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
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
    // A failure means the reader went away: the protocol's one reader is the
    // one who would be told, and answers have nowhere to go.
    drop_unreportable(write_all(proto_fd_, text));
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
    if (is_updater_operation(call.name)) {
        UpdateEventSink sink = [this, id](const json& event) {
            json payload = json::object();
            payload["id"] = id;
            for (const auto& [key, value] : event.items()) payload[key] = value;
            emit("updater://progress", payload);
        };
        call_updater(std::string_view(call.name).substr(std::string_view("updater:").size()), call.args.value,
                     std::move(sink), call.reply);
        return;
    }
    invoke(std::move(call));
}

int HeadlessShell::run_loop_impl() {
    start_up();

    std::thread([this] {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kExitSignals) sigaddset(&set, sig);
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
    return 0;
}

void HeadlessShell::request_exit_impl() {
    std::lock_guard lock(mu_);
    exit_requested_ = true;
    cv_.notify_all();
}

void HeadlessShell::post_to_main_impl(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
}

void HeadlessShell::emit_impl(std::string_view event, const json& payload) {
    std::string line = protocol_line({{"event", json(event)}, {"payload", payload}});
    post_to_main([this, line = std::move(line)] { write_line(line); });
}

}  // namespace lumevra
