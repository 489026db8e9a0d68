#include <cstdio>
#include <cstdlib>
#include <optional>

#include <pthread.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "context/embedded.hpp"
#include "sys/fs.hpp"
#include "sys/http.hpp"

namespace lumevra {

namespace {

// The application context (settings, grant tables, the embedded file table)
// is built on a thread of its own:
// - its stack is 8 MiB whatever the process's stack limit (ulimit -s, which
//   also sets a new thread's default), so the room the build has never
//   depends on how the program was started;
// - it is named "build-context", as ps -T and a debugger show it;
// - run() waits for it before anything else happens, so the context is
//   handed over without a lock and nothing races with its build;
// - a thread that cannot be made ends the program with "unable to create
//   thread with 8MiB stack".
constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<Result<AppContext>> result;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    job->result.emplace(build_app_context(embedded_assets()));
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
Result<AppContext> build_context_on_big_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
        pthread_create(&thread, &attr, build_context_thread, &job) != 0)
        orderly_stop("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "build-context");
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}  // namespace

void orderly_stop(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

std::string setup_failure_message(const Error& error) {
    return fmt::format("Failed to setup app: error encountered during setup hook: {}", error.message());
}

AppHandlers app_handlers(App& app) {
    AppHandlers handlers;
    handlers.invoke_handler = [&app](CommandCall call) {
        return app.dispatcher().invoke_handler(std::move(call));
    };
    handlers.setup = setup_hook;
    handlers.on_window_event = on_window_event;
    handlers.on_run_event = on_run_event;
    return handlers;
}

void run(WindowShell& shell) {
    // A write past the user's file-size limit (ulimit -f) fails with "File
    // too large" instead of ending the program: the step that wrote fails
    // with its cause, and the launcher goes on. Set before any thread starts;
    // every child, whoever starts it, gets default handling back at exec.
    catch_file_size_signal();
    http_global_init();
    App app(shell);
    register_commands(app.dispatcher());

    auto context = build_context_on_big_stack();
    // Nothing is logged yet: standard error gets the whole chain.
    if (!context) orderly_stop(fmt::format("error while building the application: {}", context.error().describe()));

    if (auto built = shell.build(*context, app_handlers(app), app); !built)
        orderly_stop(fmt::format("error while building the application: {}", built.error().describe()));

    int code = shell.run_loop();
    // Reader and worker threads may still run; end without tearing globals down under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace lumevra
