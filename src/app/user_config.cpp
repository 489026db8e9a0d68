#include "app/user_config.hpp"

#include "context/settings.hpp"
#include "sys/fs.hpp"
#include "sys/paths.hpp"

namespace lumevra {

std::filesystem::path user_config_path() {
    return app_support_folder(APP_IDENTIFIER) / "config.json";
}

Result<json> get_user_config() {
    auto path = user_config_path();
    if (!path_exists(path)) return json::object();
    auto text = read_text_file(path);
    if (!text) return std::move(text).error();
    return parse_json(*text);
}

Status set_user_config_key(const std::string& key, const json& value) {
    auto path = user_config_path();
    // The application folder is the user's alone, and so is a new file in it.
    if (auto dir = create_private_dir_all(path.parent_path(), path.parent_path().parent_path()); !dir) return dir;

    json current = json::object();
    if (path_exists(path)) {
        auto text = read_text_file(path);
        if (!text) return std::move(text).error();
        // Content that does not parse is replaced, as an empty object would be.
        if (auto parsed = parse_json(*text)) current = std::move(parsed).value();
    }
    if (!current.is_object()) current = json::object();
    current[key] = value;
    sort_keys(current);  // a free-form object: keys in byte order

    // The file is replaced atomically so a failed write never leaves it cut short.
    // An existing file keeps its permission bits.
    return write_file_atomic(path, json_pretty(current), kPrivateFileMode);
}

}  // namespace lumevra
