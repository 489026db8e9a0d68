// The start-up hook and the shutdown handlers: what turns the bare window
// shell into the launcher, and what ends the servers with it.
#include "app/app.hpp"
#include "app/home.hpp"
#include "app/menu.hpp"
#include "app/startup.hpp"
#include "app/user_config.hpp"
#include "backend/data_dir.hpp"
#include "backend/start.hpp"
#include "media/media_setup.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "sys/watchdog.hpp"

namespace lumevra {

std::optional<std::filesystem::path> find_sidecar(const Result<std::filesystem::path>& resource_dir) {
    if (!resource_dir) return std::nullopt;
    std::filesystem::path p = *resource_dir / "binaries" / "zelvor-backend";
    if (is_file_at(p)) return p;
    return std::nullopt;
}

namespace {

Status setup_steps(App& app) {
    WindowShell& shell = app.shell();
    auto home = resolve_zelvor_home(HomeSources::from_process(shell.app_data_dir()));
    if (!home) return std::move(home).error();
    log_info(kAppTarget, "[setup] zelvor-vidad home: {}", display_path(*home));
    if (auto st = check_install(*home); !st) return st;

    auto sidecar = find_sidecar(shell.resource_dir());
    if (sidecar)
        log_info(kAppTarget, "[setup] sidecar binary found: {}", display_path(*sidecar));
    else
        log_info(kAppTarget, "[setup] no sidecar; will use npm-source mode");

    if (auto st = build_app_menu(app); !st) return st;

    // Where the servers' watchdog runs from if memory files may not be run.
    if (auto cache = shell.app_cache_dir(); cache) set_watchdog_folder(*cache / "watchdog");
    else drop_fallback(cache, kAppTarget, "[setup] no folder for a copy of the servers' watchdog");

    // What writes that a crash or a kill cut short left behind. Each sweep
    // holds the lock those writes take, so another launcher's write under
    // way is never taken for a leftover.
    remove_interrupted_config_writes();
    backend::remove_interrupted_snapshots(backend::data_root());

    auto servers = std::make_unique<backend::Servers>();
    if (auto st = backend::start_servers(*servers, *home, sidecar); !st) {
        servers.reset();  // kills whatever it holds
        return st;
    }
    app.state().manage(std::make_shared<backend::ServerState>(std::move(servers), *home, sidecar));

    media::create_engines(shell.app_cache_dir(), *home / "backend" / ".runtime" / "ffmpeg", &app.tasks());

    app.tasks().spawn([&app] { app.shell().emit("launcher://spawned", json(nullptr)); });
    return {};
}

}  // namespace

Status setup_hook(App& app) {
    Status st = setup_steps(app);
    // The stop message names only the outermost text; the log keeps the causes.
    if (!st) log_error(kAppTarget, "[setup] start-up failed: {}", st.error().describe());
    return st;
}

namespace {

// How long the ending waits in all for a restart under way, however many
// requests to end come (a window's close, the exit request, the exit): the
// restart starts nothing more once its own kill of the servers is done,
// which the watchdogs' limit bounds. Past it, what the restart started ends
// with the program: each watchdog ends its tree once this process is gone.
constexpr auto kEndingWait = std::chrono::milliseconds(watchdog::kEndLimitMs) + std::chrono::milliseconds(500);

}  // namespace

void kill_servers(App& app) {
    auto state = app.state().get<backend::ServerState>();
    if (!state) return;
    state->servers->ending = true;
    if (!state->ending_deadline) state->ending_deadline = std::chrono::steady_clock::now() + kEndingWait;
    std::unique_lock lock(state->mu, std::defer_lock);
    if (!lock.try_lock_until(*state->ending_deadline)) {
        log_warn(kAppTarget, "[shutdown] the servers are still being restarted; they end with the program");
        return;
    }
    backend::kill_all(*state->servers);
}

void on_window_event(App& app, const WindowEvent& event) {
    if (event.kind != WindowEventKind::CloseRequested) return;
    log_info(kAppTarget, "[shutdown] window close requested, killing servers");
    kill_servers(app);
}

void on_run_event(App& app, const RunEvent& event) {
    // The new program keeps this pid: no run of ours may outlive the old one,
    // nor a partial file named after it.
    if (event.kind == RunEventKind::Relaunch) return media::stop_engines();
    if (event.kind == RunEventKind::Resumed) return media::resume_engines();
    if (event.kind != RunEventKind::ExitRequested && event.kind != RunEventKind::Exit) return;
    log_info(kAppTarget, "[shutdown] app exit requested");
    kill_servers(app);
    // Only once the loop is over: an exit request may still be taken back.
    if (event.kind == RunEventKind::Exit) media::stop_engines();
}

}  // namespace lumevra
