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
#include <mutex>

#include "app/app.hpp"

namespace lumevra {

class HeadlessShell final : public WindowShell {
public:
    HeadlessShell();

private:
    Status build_impl() override { return {}; }
    int run_loop_impl() override;
    void request_exit_impl() override;
    void post_to_main_impl(std::function<void()> fn) override;
    void emit_impl(std::string_view event, const json& payload) override;
    // There is no menu bar without a window.
    Status set_menu_impl(const MenuBar&) override { return {}; }
    // No page: a script has nowhere to run.
    void eval_script_impl(std::string_view, std::string_view) override {}

    void write_line(const std::string& text);
    void handle_line(const std::string& line);

    int proto_fd_ = -1;  // the protocol's own standard output

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool input_ended_ = false;
    bool exit_requested_ = false;
    size_t outstanding_ = 0;  // accepted calls not yet answered (main thread only)
};

}  // namespace lumevra
