// The running application as commands and handlers see it.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "app/dispatcher.hpp"
#include "app/window_shell.hpp"
#include "sys/task_pool.hpp"

namespace lumevra {

// Managed state by type; set once, read from any thread.
class StateStore {
public:
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        return items_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <typename T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mu_);
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

class App {
public:
    explicit App(WindowShell& shell) : shell_(shell), dispatcher_(*this) {}

    WindowShell& shell() { return shell_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    TaskPool& tasks() { return tasks_; }
    StateStore& state() { return state_; }

private:
    WindowShell& shell_;
    Dispatcher dispatcher_;
    StateStore state_;
    TaskPool tasks_;
};

// Registers every command the program has with the dispatcher.
void register_commands(Dispatcher& dispatcher);

// The handlers that run() registers with the window shell for this application.
AppHandlers app_handlers(App& app);

// What an orderly stop prints when the start-up hook fails.
std::string setup_failure_message(const Error& error);

// Stops the program at start-up: `message` on standard error, then exit
// status 1 at once, without a dialog and without the exit path: a step that
// fails ends what it started itself (the start-up hook kills its servers).
[[noreturn]] void orderly_stop(const std::string& message);

// The process entry's one call: assembles the application and runs the event
// loop; the process ends inside it.
[[noreturn]] void run(WindowShell& shell);

}  // namespace lumevra
