// The command table: every command the program answers.
#include "app/app.hpp"
#include "app/user_config.hpp"
#include "media/media_setup.hpp"

namespace lumevra {

void register_commands(Dispatcher& d) {
    d.add("get_user_config", CommandKind::Sync,
          [](App&, const ArgDecoder&) -> Result<json> { return get_user_config(); });

    d.add("set_user_config_key", CommandKind::Sync, [](App&, const ArgDecoder& args) -> Result<json> {
        auto key = args.string("key");
        if (!key) return std::move(key).error();
        auto value = args.value("value");
        if (!value) return std::move(value).error();
        if (auto st = set_user_config_key(*key, *value); !st) return std::move(st).error();
        return json(nullptr);
    });

    media::register_media_commands(d);
}

}  // namespace lumevra
