#include "backend/data_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// The files of one snapshot, the database first; the side files are part of
// the set only where the database engine has them.
constexpr const char* kSetEndings[] = {".db", ".db-wal", ".db-shm"};
constexpr const char* kSnapshotPrefix = "zelvor_vidad_";
// Held while a snapshot is written or its leftovers are removed, so that two
// launchers never write one name at once or remove what the other is writing.
constexpr const char* kSnapshotLock = ".snapshot.lock";
// Start-up waits this long at most for another launcher (copying a large
// database, stopped, or stuck on a slow disk); then the backend starts
// without a snapshot of this start.
constexpr auto kSnapshotLockLimit = std::chrono::seconds(5);

// A descriptor closed when it goes out of scope.
struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    explicit OpenFile(int f) : fd(f) {}
    OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether `name` is "zelvor_vidad_<stamp><ending>" with a stamp as this
// program writes them (digits only, at least BACKUP_STAMP_WIDTH of them) and
// one of the set's endings; answers the name without the ending.
std::optional<std::string> stamped_set_base(std::string_view name) {
    for (std::string_view ending : kSetEndings) {
        if (!name.ends_with(ending)) continue;
        std::string_view base = name.substr(0, name.size() - ending.size());
        if (!base.starts_with(kSnapshotPrefix)) return std::nullopt;
        std::string_view digits = base.substr(std::string_view(kSnapshotPrefix).size());
        if (digits.size() < static_cast<size_t>(BACKUP_STAMP_WIDTH) ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::string(base);
    }
    return std::nullopt;
}

struct StagedPart {
    std::string_view ending;
    StagedFile file;
};

// Writes every file of the set under a temporary name and flushes it. The
// sources are all opened first: the set is the files there at that moment.
Result<std::vector<StagedPart>> stage_set(const fs::path& data, const fs::path& backups, const std::string& base) {
    std::vector<std::pair<std::string_view, OpenFile>> sources;
    for (std::string_view ending : kSetEndings) {
        const fs::path from = data / fmt::format("zelvor_vidad{}", ending);
        OpenFile in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.fd < 0) {
            const int err = errno;
            if (err == ENOENT && ending != ".db") continue;  // the engine has no such file now
            return os_error(err).context(fmt::format("cannot open {}", from.string()));
        }
        sources.emplace_back(ending, std::move(in));
    }
    std::vector<StagedPart> staged;
    for (auto& [ending, in] : sources) {
        const fs::path from = data / fmt::format("zelvor_vidad{}", ending);
        const fs::path to = backups / (base + std::string(ending));
        // Snapshots hold what the database holds (API keys among it): the user's alone.
        auto file = stage_copy(in.fd, to, kPrivateFileMode);
        if (!file) return std::move(file).error().context(fmt::format("cannot copy {} to {}", from.string(), to.string()));
        staged.push_back({ending, std::move(*file)});
    }
    return staged;
}

// Puts a staged set in place under its name. A snapshot that had the name
// (a start within the same second) stops counting first, its .db going
// before anything else, and none of its files stays beside the new set; the
// new .db comes last, so the set counts only once the whole of it is there.
// On failure nothing of the name is left.
Status put_set_in_place(const fs::path& backups, const std::string& base, std::vector<StagedPart>& set) {
    auto at = [&](std::string_view ending) { return backups / (base + std::string(ending)); };
    auto remove = [&](std::string_view ending) -> Status {
        const fs::path path = at(ending);
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
        return os_error(errno).context(fmt::format("cannot remove {}", path.string()));
    };
    auto staged = [&](std::string_view ending) -> StagedFile* {
        for (auto& part : set)
            if (part.ending == ending) return &part.file;
        return nullptr;
    };

    Status st = remove(".db");
    for (std::string_view side : {".db-wal", ".db-shm"}) {
        if (!st) break;
        if (StagedFile* file = staged(side)) {
            if (auto placed = file->put_in_place(); !placed)
                st = std::move(placed).error().context(fmt::format("cannot put {} in place", at(side).string()));
        } else {
            st = remove(side);
        }
    }
    if (st) {
        if (auto placed = staged(".db")->put_in_place(); !placed)
            st = std::move(placed).error().context(fmt::format("cannot put {} in place", at(".db").string()));
    }
    if (st) {
        if (auto flushed = sync_dir(backups); !flushed)
            st = std::move(flushed).error().context(fmt::format("cannot flush {}", backups.string()));
    }
    // What was staged and not yet placed is removed with its StagedFile.
    if (!st)
        for (std::string_view ending : kSetEndings) ::unlink(at(ending).c_str());
    return st;
}

// Keeps the BACKUP_KEEP snapshots whose names sort last.
void rotate(const fs::path& backups) {
    auto listed = list_folder(backups);
    if (!listed) {
        drop_fallback(listed, kBackendTarget, "[backup] cannot list {}", backups.string());
        return;
    }
    std::vector<std::string> names;
    for (auto& name : *listed)
        if (is_db_backup_file(name)) names.push_back(std::move(name));
    if (names.size() <= static_cast<size_t>(BACKUP_KEEP)) return;
    std::stable_sort(names.begin(), names.end());
    size_t excess = names.size() - BACKUP_KEEP;
    for (size_t i = 0; i < excess; ++i) {
        std::string name = to_utf8_lossy(names[i]);
        std::string base = strip_db_suffix(name);
        for (const char* ending : kSetEndings) {
            fs::path victim = backups / (base + ending);
            if (path_exists(victim)) ::unlink(victim.c_str());
        }
        log_info(kBackendTarget, "[backup] rotated out {}", name);
    }
}

Status take_snapshot(const fs::path& data, const fs::path& backups, const std::string& base) {
    if (auto made = create_dir_all(backups, 0700); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", backups.string()));
    auto lock = lock_file(backups / kSnapshotLock, kSnapshotLockLimit);
    if (!lock) return std::move(lock).error().context("cannot lock the snapshots");
    auto set = stage_set(data, backups, base);
    if (!set) return std::move(set).error();
    if (auto placed = put_set_in_place(backups, base, *set); !placed) return placed;
    log_info(kBackendTarget, "[backup] snapshotted DB → {}", (backups / (base + ".db")).string());
    rotate(backups);
    return {};
}

}  // namespace

void snapshot_db(const fs::path& data, const StampClock& clock) {
    const fs::path db = data / "zelvor_vidad.db";
    if (!path_exists(db)) return;
    const std::string base =
        fmt::format("{}{:0{}}", kSnapshotPrefix, std::max<std::int64_t>(clock(), 0), BACKUP_STAMP_WIDTH);
    // A snapshot is whole or absent: one that cannot be taken leaves nothing
    // and rotates nothing out, is named in the log with its cause, and is no
    // reason to keep the backend from starting.
    consume_or_log(take_snapshot(data, data / "backups", base), LogLevel::Warn, kBackendTarget,
                   "[backup] no snapshot of {} taken, the earlier ones are kept", db.string());
}

void remove_interrupted_snapshots(const fs::path& data) {
    const fs::path backups = data / "backups";
    if (!is_dir_at(backups)) return;
    // Not waited for: a holder is alive and removes what it leaves when it
    // fails; whatever a crash leaves, the next start finds.
    auto lock = lock_file(backups / kSnapshotLock, std::chrono::milliseconds(0));
    if (!lock) {
        drop_fallback(lock, kBackendTarget, "[backup] leftovers not looked for");
        return;
    }
    auto names = list_folder(backups);
    if (!names) {
        drop_fallback(names, kBackendTarget, "[backup] cannot list {}", backups.string());
        return;
    }
    const std::set<std::string> present(names->begin(), names->end());
    for (const auto& name : *names) {
        // A copy cut short: its temporary file.
        auto target = temp_name_target(name);
        bool leftover = target && stamped_set_base(*target);
        // A set cut short while it was put in place (or rotated out): side
        // files without their .db, which no snapshot counts or rotates.
        if (auto base = stamped_set_base(name); base && !name.ends_with(".db"))
            leftover = leftover || !present.contains(*base + ".db");
        if (leftover) ::unlink((backups / name).c_str());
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
