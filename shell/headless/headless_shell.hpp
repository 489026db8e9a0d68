// The headless host: the same application with the window replaced by a line
// protocol. One JSON call per line on standard input,
//   {"id": N, "cmd": NAME, "args": {...}}
// and one JSON line per answer on standard output,
//   {"id": N, "ok": VALUE} or {"id": N, "err": TEXT},
// plus {"event": NAME, "payload": VALUE} for each event emitted to pages.
// The updater's operations are calls too ("updater:check", ...); a download's
// progress comes as "updater://progress" events whose payload carries the
// call's id beside the event.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/app.hpp"
#include "context/updater.hpp"

namespace lumevra {

class HeadlessShell final : public WindowShell {
public:
    HeadlessShell();

    Status build(const AppContext& context, AppHandlers handlers, App& app) override;
    int run_loop() override;
    void request_exit(int code) override;
    void post_to_main(std::function<void()> fn) override;
    void emit(std::string_view event, const json& payload) override;
    void eval_script(std::string_view window_label, std::string_view script) override;
    // There is no menu bar without a window.
    Status set_menu(const MenuBar&, std::function<void(const std::string&)>) override { return {}; }
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> app_cache_dir() override;
    Result<std::filesystem::path> app_log_dir() override;
    Result<std::filesystem::path> resource_dir() override;

private:
    void write_line(const std::string& text);
    void handle_line(const std::string& line);
    void call_updater(const std::string& op, const json& id, const json& args, const Reply& reply);
    void exit_path();

    int proto_fd_ = -1;  // the protocol's own standard output
    std::string identifier_;
    AppHandlers handlers_;
    App* app_ = nullptr;
    std::unique_ptr<UpdaterService> updater_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool input_ended_ = false;
    bool exit_requested_ = false;
    int exit_code_ = 0;
    size_t outstanding_ = 0;  // accepted calls not yet answered (main thread only)
};

}  // namespace lumevra
