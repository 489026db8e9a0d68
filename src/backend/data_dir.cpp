#include "backend/data_dir.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "backend/server_state.hpp"
#include "context/settings.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/os_error.hpp"
#include "sys/paths.hpp"

namespace lumevra::backend {

std::int64_t system_stamp() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : secs;
}

fs::path data_root() { return app_support_folder(APP_IDENTIFIER) / "data"; }

namespace {

// The application folder and everything the program makes in it are the
// user's alone; the folders above it are shared as usual.
// A folder that cannot be made is left to the backend, which reports it.
void create_static_dir(const fs::path& data) {
    const fs::path dir = data / "static";
    drop_fallback(create_private_dir_all(dir, app_support_folder(APP_IDENTIFIER).parent_path()), kBackendTarget,
                  "[backend] cannot create {}", dir.string());
}

}  // namespace

bool is_db_backup_file(const fs::path& name) {
    std::string text = to_utf8_lossy(name.filename().native());
    return text.starts_with("zelvor_vidad_") && text.ends_with(".db");
}

std::string strip_db_suffix(std::string name) {
    while (name.ends_with(".db")) name.resize(name.size() - 3);
    return name;
}

void snapshot_db(const fs::path& data, const StampClock& clock) {
    const fs::path db = data / "zelvor_vidad.db";
    if (!path_exists(db)) return;
    // A snapshot that cannot be taken is no reason to keep the backend from
    // starting: each failure below ends the snapshot, and start-up goes on.
    const fs::path backups = data / "backups";
    if (auto made = create_dir_all(backups, 0700); !made) {
        drop_fallback(made, kBackendTarget, "[backup] cannot create {}", backups.string());
        return;
    }
    std::string stamp = fmt::format("{:0{}}", std::max<std::int64_t>(clock(), 0), BACKUP_STAMP_WIDTH);
    const fs::path snap = backups / fmt::format("zelvor_vidad_{}.db", stamp);
    // Snapshots hold what the database holds (API keys among it): the user's alone.
    if (auto copied = copy_file_atomic(db, snap, kPrivateFileMode); !copied) {
        drop_fallback(copied, kBackendTarget, "[backup] cannot copy {} to {}", db.string(), snap.string());
        return;
    }
    for (const char* ext : {"-wal", "-shm"}) {
        fs::path side = data / fmt::format("zelvor_vidad.db{}", ext);
        if (!path_exists(side)) continue;
        const fs::path side_snap = backups / fmt::format("zelvor_vidad_{}.db{}", stamp, ext);
        drop_fallback(copy_file_atomic(side, side_snap, kPrivateFileMode), kBackendTarget,
                      "[backup] cannot copy {} to {}", side.string(), side_snap.string());
    }
    log_info(kBackendTarget, "[backup] snapshotted DB → {}", snap.string());

    DIR* dir = ::opendir(backups.c_str());
    if (!dir) {
        drop_fallback(Status(os_error(errno)), kBackendTarget, "[backup] cannot list {}", backups.string());
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (is_db_backup_file(name)) names.push_back(std::move(name));
    }
    ::closedir(dir);
    if (names.size() <= static_cast<size_t>(BACKUP_KEEP)) return;
    std::stable_sort(names.begin(), names.end());
    size_t excess = names.size() - BACKUP_KEEP;
    for (size_t i = 0; i < excess; ++i) {
        std::string name = to_utf8_lossy(names[i]);
        std::string base = strip_db_suffix(name);
        for (const char* ending : {".db", ".db-wal", ".db-shm"}) {
            fs::path victim = backups / (base + ending);
            if (path_exists(victim)) ::unlink(victim.c_str());
        }
        log_info(kBackendTarget, "[backup] rotated out {}", name);
    }
}

fs::path storage_root() {
    fs::path data = data_root();
    create_static_dir(data);
    return data / "static";
}

fs::path backend_data_dir(const StampClock& clock) {
    fs::path data = data_root();
    create_static_dir(data);
    snapshot_db(data, clock);
    return data;
}

}  // namespace lumevra::backend
