// The application menu: its model, and what its own items do.
#pragma once

#include <string>
#include <vector>

#include "sys/error.hpp"

namespace lumevra {

class App;
namespace backend {
struct ServerState;
}

// The system's standard items; the window shell gives each its usual action.
enum class StandardItem {
    About, Hide, HideOthers, ShowAll, Quit,
    Undo, Redo, Cut, Copy, Paste, SelectAll,
    Minimize, Maximize, CloseWindow,
};

struct MenuItem {
    enum class Kind { Standard, Separator, Custom } kind = Kind::Separator;
    StandardItem standard = StandardItem::About;
    std::string id;    // custom items: what on_menu_event receives
    std::string text;

    static MenuItem make_standard(StandardItem s, std::string t) { return {Kind::Standard, s, {}, std::move(t)}; }
    static MenuItem separator() { return {}; }
    static MenuItem custom(std::string i, std::string t) {
        return {Kind::Custom, StandardItem::About, std::move(i), std::move(t)};
    }
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

using MenuBar = std::vector<Submenu>;

MenuBar app_menu_model();

// Builds the menu bar and installs it with on_menu_event as its handler.
Status build_app_menu(App& app);

void on_menu_event(App& app, const std::string& id);

// Kills the servers and starts them again, holding the servers lock throughout.
Status restart_servers(backend::ServerState& state);
void restart_servers_task(App& app);

}  // namespace lumevra
