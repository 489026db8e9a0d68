// The backend's data folder and the database snapshots taken before it starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace lumevra::backend {

inline constexpr int BACKUP_KEEP = 7;
inline constexpr int BACKUP_STAMP_WIDTH = 10;

// Seconds since the epoch by the system clock, 0 before it.
using StampClock = std::function<std::int64_t()>;
std::int64_t system_stamp();

// "<application folder>/data".
std::filesystem::path data_root();

// Creates <data>/static, snapshots the database, answers <data>. Never fails.
std::filesystem::path backend_data_dir(const StampClock& clock = system_stamp);

// Creates <data>/static and answers it, without a snapshot: the backend may be
// writing its database, and a copy taken now need not be consistent.
std::filesystem::path storage_root();

// Copies zelvor_vidad.db (and its -wal/-shm) into backups/ under one stamp,
// as a set that is put in place whole or not at all, then keeps only the
// seven newest snapshots. A failure is logged as a warning and prunes nothing.
void snapshot_db(const std::filesystem::path& data, const StampClock& clock = system_stamp);

// Removes from <data>/backups what interrupted snapshots left: the temporary
// files of their copies and side files whose .db never came. Nothing else.
void remove_interrupted_snapshots(const std::filesystem::path& data);

bool is_db_backup_file(const std::filesystem::path& name);
std::string strip_db_suffix(std::string name);

}  // namespace lumevra::backend
