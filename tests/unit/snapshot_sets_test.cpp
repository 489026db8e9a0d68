// Database snapshots of real SQLite databases on a small disk of their own:
// a snapshot is its whole set (.db and the -wal and -shm the engine had) or
// nothing, and a restored snapshot opens with exactly the rows that were
// committed, those only in the -wal of a killed writer included.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "../fixtures/scratch_disk.hpp"
#include "../fixtures/sqlite_db.hpp"
#include "backend/data_dir.hpp"
#include "sys/log.hpp"
#include "test_support.hpp"

namespace {

namespace stdfs = std::filesystem;
using lumevra::backend::snapshot_db;
using lumevra::fixtures::make_closed_db;
using lumevra::fixtures::make_killed_writer_db;
using lumevra::fixtures::rows_by_tag;
using lumevra::fixtures::SmallTmpfs;
using lumevra::testing_support::list_dir;
using lumevra::testing_support::LogCapture;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;
using Lines = std::vector<std::string>;

constexpr const char* kEndings[] = {".db", ".db-wal", ".db-shm"};

std::string snap(std::int64_t s, const std::string& ending = ".db") {
    return fmt::format("zelvor_vidad_{:010}{}", s, ending);
}

// The sets in backups/, stamp by stamp, with the endings each one has; fails
// the test for any name that is not a file of a whole set (a temporary file,
// a lock, a side file without its .db).
std::map<std::int64_t, Lines> whole_sets(const stdfs::path& backups) {
    std::map<std::int64_t, Lines> sets;
    Lines names = list_dir(backups);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        bool known = false;
        for (std::string_view ending : kEndings) {
            const std::string_view n = name;
            if (!n.starts_with("zelvor_vidad_") || !n.ends_with(ending)) continue;
            const std::string digits(n.substr(13, n.size() - 13 - ending.size()));
            if (digits.size() != 10 || !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; })) continue;
            sets[std::stoll(digits)].emplace_back(ending);
            known = true;
            break;
        }
        EXPECT_TRUE(known) << "not a file of a snapshot: " << name;
    }
    for (auto& [stamp, endings] : sets) {
        EXPECT_TRUE(std::find(endings.begin(), endings.end(), ".db") != endings.end())
            << "side files without their .db: " << stamp;
        std::sort(endings.begin(), endings.end());
    }
    return sets;
}

// The snapshot as a user restores it: its files put back under the
// database's own names in a folder of their own, opened by the engine.
std::string restored_rows(const stdfs::path& backups, std::int64_t stamp, const stdfs::path& scratch) {
    const stdfs::path at = scratch / fmt::format("restored-{}", stamp);
    stdfs::remove_all(at);
    stdfs::create_directories(at);
    for (const char* ending : kEndings)
        if (stdfs::exists(backups / snap(stamp, ending)))
            stdfs::copy_file(backups / snap(stamp, ending), at / (std::string("zelvor_vidad") + ending));
    return rows_by_tag(at / "zelvor_vidad.db");
}

std::uintmax_t file_size_or_zero(const stdfs::path& p) {
    std::error_code ec;
    auto n = stdfs::file_size(p, ec);
    return ec ? 0 : n;
}

// The database as the backend left it before the snapshot under test.
enum class State {
    KilledWriter,  // 9000 rows in the .db, 5000 more committed only in the -wal
    Closed,        // 50 rows, closed cleanly: no -wal, no -shm
};

// The room the disk has left when the snapshot is taken.
enum class Room {
    Plenty,
    DbAndHalfTheWal,  // the .db copy fits, the -wal copy does not
    HalfTheDb,        // not even the .db copy fits
};

struct Case {
    const char* name;
    State state;
    Room room;
    std::int64_t stamp;  // 107 is the second of the newest earlier snapshot
    bool taken;
    Lines endings;     // the new set's files when taken
    std::string rows;  // what the restored new set holds
};

constexpr const char* kKilledRows = "old|9000\nwal|5000\n";
constexpr const char* kClosedRows = "new|50\n";
// Each earlier snapshot: a killed writer's 2000 checkpointed rows and 100 in its -wal.
constexpr const char* kEarlierRows = "old|2000\nwal|100\n";

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SnapshotSets : public ::testing::TestWithParam<Case> {};

TEST_P(SnapshotSets, BackupsHoldOnlyWholeSetsThatRestoreTheCommittedRows) {
    const Case& c = GetParam();
    TempDir dir;
    const stdfs::path data = dir / "data";
    const stdfs::path backups = data / "backups";
    SmallTmpfs disk(data, "48m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

    // Seven earlier snapshots of a backend that was killed mid-run, at
    // 101..107, each a whole set that restores its 2000 + 100 rows.
    make_killed_writer_db(data / "zelvor_vidad.db", 2000, 100);
    for (std::int64_t s = 101; s <= 107; ++s) snapshot_db(data, [s] { return s; });
    std::map<std::string, std::string> earlier;
    for (const auto& name : list_dir(backups)) earlier[name] = slurp(backups / name);
    ASSERT_EQ(earlier.size(), 21u);
    ASSERT_EQ(restored_rows(backups, 107, dir.path()), kEarlierRows);

    for (const char* ending : kEndings) stdfs::remove(data / (std::string("zelvor_vidad") + ending));
    if (c.state == State::KilledWriter) {
        make_killed_writer_db(data / "zelvor_vidad.db", 9000, 5000);
        // Its last commits are in the -wal alone: the .db without it holds the first 9000.
        stdfs::copy_file(data / "zelvor_vidad.db", dir / "db-alone.db");
        ASSERT_EQ(rows_by_tag(dir / "db-alone.db"), "old|9000\n");
    } else {
        make_closed_db(data / "zelvor_vidad.db", "new", 50);
        ASSERT_FALSE(stdfs::exists(data / "zelvor_vidad.db-wal"));
        ASSERT_FALSE(stdfs::exists(data / "zelvor_vidad.db-shm"));
    }
    const std::uintmax_t db_size = file_size_or_zero(data / "zelvor_vidad.db");
    const std::uintmax_t wal_size = file_size_or_zero(data / "zelvor_vidad.db-wal");
    if (c.room == Room::DbAndHalfTheWal) {
        ASSERT_GT(wal_size, 64u * 1024) << "the -wal is too small to show the case";
        ASSERT_TRUE(lumevra::fixtures::leave_room(data, db_size + wal_size / 2));
    } else if (c.room == Room::HalfTheDb) {
        ASSERT_TRUE(lumevra::fixtures::leave_room(data, db_size / 2));
    }

    LogCapture log;
    snapshot_db(data, [&c] { return c.stamp; });

    const auto sets = whole_sets(backups);
    const std::string db = (data / "zelvor_vidad.db").string();
    Lines info, warnings;
    for (const auto& line : log.lines("zelvor_vidad_mac_lib::backend", false)) {
        if (line.find("][WARN] ") != std::string::npos) warnings.push_back(line);
        else info.push_back(line);
    }
    if (c.taken) {
        ASSERT_TRUE(sets.count(c.stamp)) << "no snapshot taken";
        EXPECT_EQ(sets.at(c.stamp), c.endings);
        EXPECT_EQ(restored_rows(backups, c.stamp, dir.path()), c.rows);
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        // Seven remain, the newest seven of the stamps.
        std::vector<std::int64_t> stamps;
        for (const auto& [s, endings] : sets) stamps.push_back(s);
        std::vector<std::int64_t> expected;
        for (std::int64_t s = c.stamp == 107 ? 101 : 102; s <= 107; ++s) expected.push_back(s);
        if (c.stamp != 107) expected.push_back(c.stamp);
        EXPECT_EQ(stamps, expected);
        for (const auto& [name, bytes] : earlier)
            if (!name.starts_with(snap(101, "")) && !name.starts_with(snap(c.stamp, ""))) {
                EXPECT_TRUE(slurp(backups / name) == bytes) << name;
            }
    } else {
        // Nothing of it is left, and every earlier snapshot is kept as it was.
        EXPECT_EQ(sets.size(), 7u);
        Lines names = list_dir(backups);
        std::sort(names.begin(), names.end());
        Lines before;
        for (const auto& [name, bytes] : earlier) before.push_back(name);
        EXPECT_EQ(names, before);
        for (const auto& [name, bytes] : earlier) EXPECT_TRUE(slurp(backups / name) == bytes) << name;
        for (std::int64_t s : {101, 104, 107}) EXPECT_EQ(restored_rows(backups, s, dir.path()), kEarlierRows) << s;
        EXPECT_TRUE(info.empty()) << info.front();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("[backup] no snapshot of " + db + " taken, the earlier ones are kept: cannot copy "),
                  std::string::npos)
            << warnings[0];
        EXPECT_NE(warnings[0].find(": No space left on device (os error 28)"), std::string::npos) << warnings[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotSets,
    ::testing::Values(
        Case{"no_room_for_the_wal", State::KilledWriter, Room::DbAndHalfTheWal, 108, false, {}, ""},
        Case{"no_room_for_the_db", State::KilledWriter, Room::HalfTheDb, 108, false, {}, ""},
        Case{"killed_writer_with_room", State::KilledWriter, Room::Plenty, 108, true, {".db", ".db-shm", ".db-wal"},
             kKilledRows},
        Case{"database_without_wal", State::Closed, Room::Plenty, 108, true, {".db"}, kClosedRows},
        // A second start within the second of the last: its set replaces
        // that one's whole, the -wal and -shm of the first start included.
        Case{"same_second_now_without_wal", State::Closed, Room::Plenty, 107, true, {".db"}, kClosedRows},
        Case{"same_second_again_with_wal", State::KilledWriter, Room::Plenty, 107, true,
             {".db", ".db-shm", ".db-wal"}, kKilledRows}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
