// The command table: every command the program answers.
#include "app/app.hpp"
#include "app/user_config.hpp"
#include "app/fingerprint.hpp"
#include "app/refresh_token.hpp"
#include "backend/provider.hpp"
#include "backend/logs.hpp"
#include "backend/ready.hpp"
#include "backend/data_dir.hpp"
#include "app/home.hpp"
#include "app/menu.hpp"
#include "app/opener.hpp"
#include <fmt/format.h>
#include "media/media_setup.hpp"

namespace lumevra {

namespace {

// The managed ServerState that "state" commands take.
Result<std::shared_ptr<backend::ServerState>> server_state(App& app, std::string_view command) {
    // Looks up the ServerState by its type in the App's StateStore; when nothing was managed under
    // that type, the null result becomes an error naming the `state` parameter and the command.
    if (auto state = app.state().get<backend::ServerState>()) return state;
    return Error(fmt::format("no managed state for parameter `state` of command `{}`", command));
}

// Copies the lines into a JSON array in their order; an empty vector gives [].
json string_array(const std::vector<std::string>& lines) {
    json out = json::array();
    for (const auto& line : lines) out.push_back(line);
    return out;
}

}  // namespace

// Each add assigns into the dispatcher's map by name, so a later registration under the same name
// replaces an earlier one; Sync bodies run on the thread that calls invoke_handler, Async ones on
// the App's task pool.
void register_commands(Dispatcher& d) {
    d.add("get_user_config", CommandKind::Sync,
          [](App&, const ArgDecoder&) -> Result<json> { return get_user_config(); });

    // Both arguments are decoded before any change is made: a missing `key` stops before `value`
    // is read, and `value` accepts a JSON null as given. Success answers null.
    d.add("set_user_config_key", CommandKind::Sync, [](App&, const ArgDecoder& args) -> Result<json> {
        auto key = args.string("key");
        if (!key) return std::move(key).error();
        auto value = args.value("value");
        if (!value) return std::move(value).error();
        if (auto st = set_user_config_key(*key, *value); !st) return std::move(st).error();
        return json(nullptr);
    });

    d.add("get_backend_logs", CommandKind::Sync, [](App& app, const ArgDecoder&) -> Result<json> {
        auto state = server_state(app, "get_backend_logs");
        if (!state) return std::move(state).error();
        // Without the `servers` lock: a restart holds it through port clearing.
        return string_array(backend::recent_logs(*(*state)->logs));
    });

    // Takes the same recent lines as get_backend_logs and hands them to error_tail, so the tail is
    // drawn only from that window.
    d.add("get_backend_error_tail", CommandKind::Sync, [](App& app, const ArgDecoder&) -> Result<json> {
        auto state = server_state(app, "get_backend_error_tail");
        if (!state) return std::move(state).error();
        return string_array(backend::error_tail(backend::recent_logs(*(*state)->logs)));
    });

    // Async, so the readiness check runs on a worker and not on the thread that dispatched it; its
    // result is serialized through to_json.
    d.add("check_ready", CommandKind::Async, [](App& app, const ArgDecoder&) -> Result<json> {
        auto state = server_state(app, "check_ready");
        if (!state) return std::move(state).error();
        return backend::check_ready(**state).to_json();
    });

    d.add("open_zelvor_folder", CommandKind::Sync, [](App& app, const ArgDecoder&) -> Result<json> {
        auto state = server_state(app, "open_zelvor_folder");
        if (!state) return std::move(state).error();
        // Opens the managed home folder, the folder that was resolved for the servers, not a path
        // taken from the call.
        if (auto st = open_with_desktop((*state)->home.string()); !st) return std::move(st).error();
        return json(nullptr);
    });

    // The `url` string goes to open_with_desktop as given; a missing or non-string value fails
    // before anything is opened.
    d.add("open_external", CommandKind::Sync, [](App&, const ArgDecoder& args) -> Result<json> {
        auto url = args.string("url");
        if (!url) return std::move(url).error();
        if (auto st = open_with_desktop(*url); !st) return std::move(st).error();
        return json(nullptr);
    });

    d.add("app_storage_root", CommandKind::Sync, [](App&, const ArgDecoder&) -> Result<json> {
        return json(display_path(backend::storage_root()));
    });

    // Async, because restart_servers holds the servers lock across kill and start; a failure from
    // either step becomes the answer.
    d.add("restart_servers", CommandKind::Async, [](App& app, const ArgDecoder&) -> Result<json> {
        auto state = server_state(app, "restart_servers");
        if (!state) return std::move(state).error();
        if (auto st = restart_servers(**state); !st) return std::move(st).error();
        return json(nullptr);
    });

    d.add("auth_store_refresh_token", CommandKind::Sync, [](App&, const ArgDecoder& args) -> Result<json> {
        auto token = args.string("token");
        if (!token) return std::move(token).error();
        if (auto st = store_refresh_token(*token); !st) return std::move(st).error();
        return json(nullptr);
    });

    d.add("auth_load_refresh_token", CommandKind::Sync, [](App&, const ArgDecoder&) -> Result<json> {
        auto token = load_refresh_token();
        if (!token) return std::move(token).error();
        // load_refresh_token yields a result holding an optional: a load failure answers an error,
        // no stored token answers JSON null, and a stored one answers its text.
        return *token ? json(**token) : json(nullptr);
    });

    d.add("auth_clear_refresh_token", CommandKind::Sync, [](App&, const ArgDecoder&) -> Result<json> {
        if (auto st = clear_refresh_token(); !st) return std::move(st).error();
        return json(nullptr);
    });

    d.add("auth_device_fingerprint", CommandKind::Sync,
          [](App&, const ArgDecoder&) -> Result<json> { return json(device_fingerprint()); });

    // The decoder lambda writes into `config`, captured by reference, and returns null only to
    // mark success; required() rewraps a decode failure with the key and command name.
    d.add("apply_provider_config", CommandKind::Async, [](App&, const ArgDecoder& args) -> Result<json> {
        backend::ProviderConfig config;
        auto decoded = args.required("config", [&config](const json& v) -> Result<json> {
            auto c = backend::decode_provider_config(v);
            if (!c) return std::move(c).error();
            config = std::move(c).value();
            return json(nullptr);
        });
        if (!decoded) return std::move(decoded).error();
        if (auto st = backend::apply_provider_config(config); !st) return std::move(st).error();
        return json(nullptr);
    });

    // The key is read from the `apiKey` argument; a missing or non-string value fails before the
    // preset is touched.
    d.add("apply_velkaris_preset", CommandKind::Async, [](App&, const ArgDecoder& args) -> Result<json> {
        auto key = args.string("apiKey");
        if (!key) return std::move(key).error();
        if (auto st = backend::apply_velkaris_preset(*key); !st) return std::move(st).error();
        return json(nullptr);
    });

    // Media commands are added last, so any of them sharing a name with an entry above replaces
    // it.
    media::register_media_commands(d);
}

}  // namespace lumevra
