// The window shell's own services as pages reach them through the bridge.
// Only calls that the gate has let through arrive here.
#pragma once

#include <string>

#include "app/dispatcher.hpp"
#include "sys/json.hpp"

namespace lumevra {

class GtkShell;

class Services {
public:
    explicit Services(GtkShell& shell) : shell_(shell) {}

    // Carries out one granted operation ("window:toggle_maximize") and answers it.
    void call(const std::string& op, const json& args, const Reply& reply);

    // The native message dialog; `on_answer` gets true when OK or Yes was chosen.
    void message_dialog(const std::string& text, const std::string& title, const std::string& buttons,
                        std::function<void(bool)> on_answer);

private:
    Result<json> open_with_system(const std::string& target, const json& args);

    GtkShell& shell_;
    uint64_t next_listener_id_ = 1;
};

}  // namespace lumevra
