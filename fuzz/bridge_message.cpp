// One bridge message from a page, any bytes, taken the way the window shell
// takes it: `decode_bridge_call` (the size bound, the envelope scan, the
// caller judged by its document and the launcher's key, the name by the
// grants, and only then the arguments parsed), then either a service
// operation's gate or the dispatcher with the program's whole command table
// and its argument decoding. Every message gets exactly one answer, and the
// answer's wire text reads back as JSON.
//
// The message is judged three ways: from the launcher's own document (with
// its key), from a frame of that document (no key) and from a page of
// another address. The two last must be refused whatever the message calls;
// only the first goes on.
//
// No server state is managed and no media engine exists here, so no command
// starts a server, clears a port or runs ffmpeg; PATH names an empty folder so
// that the desktop opener is never found; HOME is a private folder and the
// session bus is none. fuzz/run.sh runs the target in a network namespace of
// its own, so the provider commands' requests reach no backend of this
// machine.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/user_config.hpp"
#include "context/embedded.hpp"
#include "context/grants.hpp"
#include "context/settings.hpp"
#include "fuzz_support.hpp"
#include "shell/common/bridge_message.hpp"
#include "shell/common/open_target.hpp"
#include "sys/json.hpp"
#include "sys/paths.hpp"

using namespace lumevra;

namespace {

// A window shell without a window: the shared core (folders under HOME, the
// fallback for a name that is no command), with nothing to show.
class FuzzShell final : public WindowShell {
public:
    // A page's call, as a platform hands it to the core.
    void take(CommandCall call) { invoke(std::move(call)); }

private:
    Status build_impl() override { return {}; }
    int run_loop_impl() override { return 0; }
    void request_exit_impl() override {}
    void post_to_main_impl(std::function<void()> fn) override {
        std::lock_guard lock(main_);
        fn();
    }
    void emit_impl(std::string_view, const json&) override {}
    Status set_menu_impl(const MenuBar&) override { return {}; }
    void eval_script_impl(std::string_view, std::string_view) override {}

    std::recursive_mutex main_;
};

struct World {
    fuzz::PrivateHome home;
    std::filesystem::path empty_path = home.path() / "no-programs";
    FuzzShell shell;
    App app{shell};
    AppContext context;
};

World& world() {
    static World* w = [] {
        auto* made = new World();
        std::filesystem::create_directories(made->empty_path);
        ::setenv("PATH", made->empty_path.c_str(), 1);
        // The refresh-token commands find no session bus and fail at once.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fuzz-bus", 1);
        auto context = build_app_context(embedded_assets());
        if (!context) fuzz::fail(__FILE__, __LINE__, "build_app_context", context.error().message());
        made->context = std::move(context).value();
        register_commands(made->app.dispatcher());
        AppHandlers handlers;
        App* app = &made->app;
        handlers.invoke_handler = [app](CommandCall call) { return app->dispatcher().invoke_handler(std::move(call)); };
        if (auto built = made->shell.build(made->context, std::move(handlers), made->app); !built)
            fuzz::fail(__FILE__, __LINE__, "WindowShell::build", built.error().message());
        return made;
    }();
    return *w;
}

// What one message's answers were: how many, the first, and whether every
// copy of its reply is gone (after which no answer can come).
struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    int answers = 0;
    bool released = false;
    Answer first;
};

struct ReleaseMark {
    std::shared_ptr<Probe> probe;
    ~ReleaseMark() {
        std::lock_guard lock(probe->mu);
        probe->released = true;
        probe->cv.notify_all();
    }
};

Reply counting_reply(const std::shared_ptr<Probe>& probe) {
    std::shared_ptr<ReleaseMark> mark(new ReleaseMark{probe});
    return Reply([probe, mark](Answer a) {
        std::lock_guard lock(probe->mu);
        if (++probe->answers == 1) probe->first = std::move(a);
        probe->cv.notify_all();
    });
}

// The launcher document's key; the seeds and the dictionary carry it.
constexpr std::string_view kLauncherKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The gates that the window's services apply before they act; the acts
// themselves (dialogs, the window, starting programs) belong to the window.
void service(World& w, const std::string& op, const json& args, const Reply& reply) {
    if (op == "opener:open_url" || op == "shell:open") {
        auto target = op == "shell:open" ? allowed_shell_open(w.context, args) : allowed_open_url(w.context, args);
        if (!target) return reply.err(target.error().message());
        return reply.ok(json(nullptr));
    }
    reply.ok(json(nullptr));
}

void take_message(World& w, std::string_view text, const Reply& answer) {
    const std::string& label = w.context.window.label;

    // A frame inside the launcher page (its document, no key) and a page of
    // any other address are refused, command and service alike.
    const BridgeCaller others[] = {{Origin::Local, {}, label}, {Origin::Remote, kLauncherKey, label}};
    std::string refusals[2];
    for (int i = 0; i < 2; ++i) {
        auto refused = decode_bridge_call(text, others[i], w.context.grants);
        FUZZ_EXPECT(!refused, "a call of {:?} from {} was taken", refused ? refused->name : "",
                    i == 0 ? "a frame without the key" : "another address");
        refusals[i] = refused.error().message();
    }

    auto decoded = decode_bridge_call(text, BridgeCaller{Origin::Local, kLauncherKey, label}, w.context.grants);
    if (!decoded) return answer.err(decoded.error().message());
    BridgeCall& call = *decoded;
    FUZZ_EXPECT(text.size() <= kBridgeMessageMaxBytes, "a message of {} bytes was taken", text.size());
    // A call the launcher may make is refused elsewhere by the ACL's text,
    // before its arguments are read.
    for (const std::string& refusal : refusals)
        FUZZ_EXPECT(refusal == fmt::format(kAclRefusal, call.name), "{:?} refused elsewhere with {:?}", call.name,
                    refusal);
    if (call.route == Route::Service)
        return service(w, call.name, call.args.bytes ? json::object() : call.args.value, answer);
    w.shell.take(CommandCall{std::move(call.name), std::move(call.args), answer});
}

// Messages taken, and those whose one answer was checked; a message answered
// twice or never stops the run where it happens.
uint64_t g_taken = 0;
uint64_t g_answered_once = 0;

void report() {
    std::fprintf(stderr, "==fuzz report== bridge messages taken: %llu, answered exactly once: %llu\n",
                 static_cast<unsigned long long>(g_taken), static_cast<unsigned long long>(g_answered_once));
    std::error_code ec;
    std::filesystem::remove_all(world().home.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world();
    std::atexit(report);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    // Each message starts from no preferences file, so files do not grow from run to run.
    std::error_code ec;
    std::filesystem::remove(user_config_path(), ec);

    // The page's text reaches the shell as a C string: it ends at a NUL.
    std::string_view text = fuzz::as_text(data, size);
    text = text.substr(0, text.find('\0'));

    ++g_taken;
    auto probe = std::make_shared<Probe>();
    take_message(w, text, counting_reply(probe));

    std::unique_lock lock(probe->mu);
    const bool released =
        probe->cv.wait_for(lock, std::chrono::seconds(20), [&] { return probe->released; });
    FUZZ_EXPECT(released, "a copy of the reply is still held 20 s later ({} answers)", probe->answers);
    FUZZ_EXPECT(probe->answers == 1, "{} answers to one message", probe->answers);
    const Answer& a = probe->first;
    FUZZ_EXPECT(a.ok || a.error != "command ended without an answer", "a command dropped its reply");
    FUZZ_EXPECT(a.ok || !a.error.empty(), "an empty error text");

    // The wire text the page receives: one JSON value, no raw NUL (the page
    // takes it as a C string).
    const std::string wire = json_compact(a.ok ? json{{"ok", a.value}} : json{{"err", a.error}});
    FUZZ_EXPECT(wire.find('\0') == std::string::npos, "a NUL byte in the answer {:?}", wire);
    auto back = parse_json(wire);
    FUZZ_EXPECT(back.ok(), "the answer does not read as JSON: {:?} ({})", wire, back ? "" : back.error().message());
    ++g_answered_once;
    return 0;
}
