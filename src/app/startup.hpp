// The start-up hook and the shutdown handlers.
#pragma once

#include <filesystem>
#include <optional>

#include "app/window_shell.hpp"
#include "sys/error.hpp"

namespace lumevra {

class App;

// <resources>/binaries/zelvor-backend when it is a regular file.
std::optional<std::filesystem::path> find_sidecar(const Result<std::filesystem::path>& resource_dir);

Status setup_hook(App& app);
void on_window_event(App& app, const WindowEvent& event);
void on_run_event(App& app, const RunEvent& event);

}  // namespace lumevra
