#include "app/user_config.hpp"

#include <chrono>

#include <unistd.h>

#include "app/home.hpp"
#include "context/settings.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"

namespace lumevra {

namespace {

// Launchers of one user may run side by side (without a session bus each
// start is an instance of its own): every change of the file is made under
// this lock, so none reads the file while another is between its read and
// its write. A change takes milliseconds; a holder that keeps it longer is
// stuck, and the call fails rather than hang the window.
constexpr auto kConfigLockLimit = std::chrono::seconds(5);

std::filesystem::path config_lock_path(const std::filesystem::path& config) {
    return config.parent_path() / ".config.json.lock";
}

}  // namespace

std::filesystem::path user_config_path() {
    return app_support_folder(APP_IDENTIFIER) / "config.json";
}

Result<json> get_user_config() {
    // No lock: the file is only ever replaced whole, so a read sees one
    // whole version of it.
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
    auto lock = lock_file(config_lock_path(path), kConfigLockLimit);
    if (!lock) return std::move(lock).error();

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

void remove_interrupted_config_writes() {
    const auto path = user_config_path();
    if (!is_dir_at(path.parent_path())) return;
    // Under the lock no other launcher is writing, so every temporary file of
    // config.json there is a leftover. A held lock is not waited for: start-up
    // goes on, and the next start sweeps.
    auto lock = lock_file(config_lock_path(path), std::chrono::milliseconds(0));
    if (!lock) {
        drop_fallback(lock, kAppTarget, "[setup] leftovers of {} not looked for", path.string());
        return;
    }
    auto names = list_folder(path.parent_path());
    if (!names) {
        drop_fallback(names, kAppTarget, "[setup] cannot list {}", path.parent_path().string());
        return;
    }
    for (const auto& name : *names)
        if (temp_name_target(name) == path.filename().string()) ::unlink((path.parent_path() / name).c_str());
}

}  // namespace lumevra
