// The window shell's own services as pages reach them through the bridge.
// Only calls that the gate has let through arrive here.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "app/dispatcher.hpp"
#include "sys/json.hpp"

namespace lumevra {

class GtkShell;

class Services {
public:
    explicit Services(GtkShell& shell);

    // Carries out one granted operation ("window:toggle_maximize") and answers it.
    void call(const std::string& op, const json& args, const Reply& reply);

    // The native message dialog; `on_answer` gets true when OK or Yes was chosen.
    void message_dialog(const std::string& text, const std::string& title, const std::string& buttons,
                        std::function<void(bool)> on_answer);

private:
    // Answers through the reply, at once or later from any thread.
    using Handler = std::function<void(const json& args, const Reply& reply)>;
    // Answers at once with its result.
    using Direct = std::function<Result<json>(const json& args)>;

    void add(std::string op, Handler handler);
    void add_direct(std::string op, Direct body);
    // A window operation: fails with "window not found" while there is no window.
    void add_window(std::string op, std::function<Result<json>(const json& args, void* window)> body);
    void add_updater(const std::string& op);

    GtkShell& shell_;
    std::unordered_map<std::string, Handler> table_;
    uint64_t next_listener_id_ = 1;
};

}  // namespace lumevra
