// The backend's data folder and the database snapshots taken before it
// starts: which files are copied, under which stamp, and which are rotated out.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/data_dir.hpp"
#include "sys/log.hpp"
#include "test_support.hpp"

namespace {

namespace stdfs = std::filesystem;
using lumevra::testing_support::LogCapture;
using lumevra::backend::snapshot_db;
using lumevra::testing_support::list_dir;
using lumevra::testing_support::ScopedEnv;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;
using Lines = std::vector<std::string>;

// Target the backup records are filed under; the helpers below filter log lines by it.
constexpr const char* kBackendTarget = "zelvor_vidad_mac_lib::backend";

// The messages of the "[backup]" records at the log's own level, warnings
// and debug records left out, each checked to be the backend's info.
Lines backup_messages(const LogCapture& log) {
    // Lines without "[backup]" are skipped, as are DEBUG and WARN records. Each remaining line
    // must start with the backend's INFO head, and min() keeps substr in range when a line is
    // shorter than that head.
    const std::string head = std::string("[") + kBackendTarget + "][INFO] ";
    Lines out;
    for (const auto& line : log.lines()) {
        if (line.find("[backup]") == std::string::npos || line.find("][DEBUG] ") != std::string::npos ||
            line.find("][WARN] ") != std::string::npos)
            continue;
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        out.push_back(line.substr(std::min(head.size(), line.size())));
    }
    return out;
}

// The messages of the backend's warnings.
Lines warned_messages(const LogCapture& log) {
    // Only lines starting with the backend's WARN head are kept, with that head cut off.
    const std::string head = std::string("[") + kBackendTarget + "][WARN] ";
    Lines out;
    for (const auto& line : log.lines())
        if (line.rfind(head, 0) == 0) out.push_back(line.substr(head.size()));
    return out;
}

// A clock that always answers `s`, so snapshot names can be predicted.
lumevra::backend::StampClock fixed(std::int64_t s) {
    return [s] { return s; };
}

Lines sorted_names(const stdfs::path& dir) {
    Lines names = list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// At least ten digits, zero-padded: 123 becomes "0000000123", while 12345678901 keeps all eleven.
// snap() builds "zelvor_vidad_" + stamp + ending, so snap(123) is "zelvor_vidad_0000000123.db".
std::string stamp(std::int64_t s) { return fmt::format("{:010}", s); }
std::string snap(std::int64_t s, const std::string& ending = ".db") {
    return "zelvor_vidad_" + stamp(s) + ending;
}

// Database contents that would show any mangling: NUL bytes, high bytes, CR/LF.
const std::string kDb = std::string("SQLite format 3\0\x10\x00\xff\xfe\r\n", 22) + std::string(70000, '\x5a');
const std::string kWal = std::string("wal\0\x01\x02", 6) + std::string(3000, 'w');
const std::string kShm = std::string("shm\0\xff", 5) + std::string(32768, '\0');

// Creates the folder and the database, plus each side file only when asked, using the fixed
// contents above so copies can be compared byte for byte.
void make_db(const stdfs::path& data, bool wal, bool shm) {
    stdfs::create_directories(data);
    spit(data / "zelvor_vidad.db", kDb);
    if (wal) spit(data / "zelvor_vidad.db-wal", kWal);
    if (shm) spit(data / "zelvor_vidad.db-shm", kShm);
}

TEST(SupervisorSnapshot, NoDatabaseMeansNoSnapshotNoFolderNoMessage) {
    struct Case {
        const char* name;
        void (*build)(const stdfs::path& data);
    };
    // None of these counts as a database: no file at all, side files without the .db, or a link to
    // nothing under the database's name.
    const Case cases[] = {
        {"empty_data_folder", [](const stdfs::path&) {}},
        {"only_side_files",
         [](const stdfs::path& d) {
             spit(d / "zelvor_vidad.db-wal", kWal);
             spit(d / "zelvor_vidad.db-shm", kShm);
         }},
        {"dangling_link", [](const stdfs::path& d) { stdfs::create_symlink(d / "gone.db", d / "zelvor_vidad.db"); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const stdfs::path data = dir / "data";
        stdfs::create_directories(data);
        c.build(data);
        // Names are taken before the call so the test can check that it added and removed nothing.
        const Lines before = sorted_names(data);
        LogCapture log;
        snapshot_db(data, fixed(123));
        EXPECT_FALSE(stdfs::exists(data / "backups")) << c.name;
        EXPECT_EQ(sorted_names(data), before) << c.name;
        EXPECT_TRUE(backup_messages(log).empty()) << c.name;
    }
}

TEST(SupervisorSnapshot, CopiesTheDatabaseAndWhicheverSideFilesExist) {
    struct Case {
        const char* name;
        bool wal;
        bool shm;
        Lines expected;
    };
    // Side files are copied under the same stamp with their own ending, and only the ones that
    // exist.
    const Case cases[] = {
        {"db_only", false, false, {snap(123)}},
        {"db_and_wal", true, false, {snap(123), snap(123, ".db-wal")}},
        {"db_and_shm", false, true, {snap(123), snap(123, ".db-shm")}},
        {"all_three", true, true, {snap(123), snap(123, ".db-shm"), snap(123, ".db-wal")}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const stdfs::path data = dir / "data";
        make_db(data, c.wal, c.shm);
        LogCapture log;
        snapshot_db(data, fixed(123));
        const stdfs::path backups = data / "backups";
        // Exactly these names: no temporary file survives the copies.
        EXPECT_EQ(sorted_names(backups), c.expected) << c.name;
        EXPECT_TRUE(slurp(backups / snap(123)) == kDb) << c.name;
        if (c.wal) {
            EXPECT_TRUE(slurp(backups / snap(123, ".db-wal")) == kWal) << c.name;
        }
        if (c.shm) {
            EXPECT_TRUE(slurp(backups / snap(123, ".db-shm")) == kShm) << c.name;
        }
        // The originals stay where they were.
        EXPECT_TRUE(slurp(data / "zelvor_vidad.db") == kDb) << c.name;
        // One record per snapshot, naming the .db copy only, whatever side files came along.
        EXPECT_EQ(backup_messages(log), Lines{"[backup] snapshotted DB → " + (backups / snap(123)).string()})
            << c.name;
    }
}

// The database holds the user's API keys: its snapshots are the user's alone
// whatever the umask and whatever bits the backend gave the database.
TEST(SupervisorSnapshot, SnapshotsAndTheirFolderArePrivate) {
    TempDir dir;
    const stdfs::path data = dir / "data";
    make_db(data, true, true);
    for (const char* name : {"zelvor_vidad.db", "zelvor_vidad.db-wal", "zelvor_vidad.db-shm"})
        ASSERT_EQ(::chmod((data / name).c_str(), 0644), 0);
    auto mode_of = [](const stdfs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    for (std::int64_t s : {7, 7, 8}) {  // 7 twice: a snapshot replaced within its second
        // Under umask 022 a new file would get 0644 and a folder 0755, so the expected 0600 and
        // 0700 cannot come from the umask.
        mode_t old = ::umask(022);
        snapshot_db(data, fixed(s));
        ::umask(old);
        EXPECT_EQ(mode_of(data / "backups"), 0700u);
        for (const char* ending : {".db", ".db-wal", ".db-shm"})
            EXPECT_EQ(mode_of(data / "backups" / snap(s, ending)), 0600u) << snap(s, ending);
    }
    // The sources keep theirs.
    EXPECT_EQ(mode_of(data / "zelvor_vidad.db"), 0644u);
    // After three rounds the newest .db still holds the database bytes.
    EXPECT_EQ(slurp(data / "backups" / snap(8)), kDb);
}

TEST(SupervisorSnapshot, StampIsZeroPaddedSecondsAndZeroBeforeTheEpoch) {
    struct Case {
        std::int64_t clock;
        const char* name;
    };
    // The stamp is whole seconds. Anything below zero becomes 0, and values past ten digits widen
    // the name rather than being cut.
    const Case cases[] = {
        {123, "zelvor_vidad_0000000123.db"},
        {0, "zelvor_vidad_0000000000.db"},
        {-1, "zelvor_vidad_0000000000.db"},
        {-86400LL * 365 * 30, "zelvor_vidad_0000000000.db"},
        {1767225600, "zelvor_vidad_1767225600.db"},
        {12345678901LL, "zelvor_vidad_12345678901.db"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        make_db(dir / "data", false, false);
        snapshot_db(dir / "data", fixed(c.clock));
        EXPECT_EQ(sorted_names(dir / "data" / "backups"), Lines{c.name}) << c.clock;
    }
}

TEST(SupervisorSnapshot, EighthSnapshotRotatesOutTheOldestWithItsSideFiles) {
    TempDir dir;
    const stdfs::path data = dir / "data";
    const stdfs::path backups = data / "backups";
    make_db(data, true, true);
    LogCapture log;
    // Seven sets of db, wal and shm make 21 files, with one record each.
    for (int s = 1; s <= 7; ++s) snapshot_db(data, fixed(s));
    EXPECT_EQ(list_dir(backups).size(), 21u);
    Lines messages = backup_messages(log);
    ASSERT_EQ(messages.size(), 7u);  // no rotation yet

    // The eighth set makes eight .db snapshots, so the oldest, stamp 1, goes along with both its
    // side files.
    snapshot_db(data, fixed(8));
    Lines expected;
    for (int s = 2; s <= 8; ++s)
        for (const char* e : {".db", ".db-shm", ".db-wal"}) expected.push_back(snap(s, e));
    EXPECT_EQ(sorted_names(backups), expected);
    messages = backup_messages(log);
    ASSERT_EQ(messages.size(), 9u);
    // The snapshot record comes first, then the rotation record, which names only the .db.
    EXPECT_EQ(messages[7], "[backup] snapshotted DB → " + (backups / snap(8)).string());
    EXPECT_EQ(messages[8], "[backup] rotated out " + snap(1));
}

TEST(SupervisorSnapshot, SeveralOldSnapshotsGoInNameOrder) {
    TempDir dir;
    const stdfs::path data = dir / "data";
    const stdfs::path backups = data / "backups";
    make_db(data, false, false);
    stdfs::create_directories(backups);
    // Nine left by earlier runs, some with side files, written out of order.
    for (int s : {9, 3, 7, 1, 5, 2, 8, 4, 6}) {
        spit(backups / snap(s), "old");
        if (s % 2) spit(backups / snap(s, ".db-wal"), "old wal");
        if (s % 3 == 0) spit(backups / snap(s, ".db-shm"), "old shm");
    }
    LogCapture log;
    // Nine old snapshots plus the new one make ten, three over the seven kept. Stamps 1, 2 and 3
    // go, chosen by name and not by when they were written.
    snapshot_db(data, fixed(100));
    Lines dbs;
    for (const auto& n : sorted_names(backups))
        if (n.ends_with(".db")) dbs.push_back(n);
    EXPECT_EQ(dbs, (Lines{snap(4), snap(5), snap(6), snap(7), snap(8), snap(9), snap(100)}));
    for (int s : {1, 2, 3})
        for (const char* e : {".db", ".db-wal", ".db-shm"}) EXPECT_FALSE(stdfs::exists(backups / snap(s, e))) << s << e;
    EXPECT_TRUE(stdfs::exists(backups / snap(5, ".db-wal")));
    EXPECT_TRUE(stdfs::exists(backups / snap(6, ".db-shm")));
    EXPECT_EQ(backup_messages(log),
              (Lines{"[backup] snapshotted DB → " + (backups / snap(100)).string(), "[backup] rotated out " + snap(1),
                     "[backup] rotated out " + snap(2), "[backup] rotated out " + snap(3)}));
}

// Two snapshots in one second share a name: the later set replaces the
// earlier as a whole, and no file of the earlier stays beside it.
TEST(SupervisorSnapshot, SameStampTwiceKeepsOnlyTheLaterSet) {
    // Each case sets which side files exist for the first and for the second snapshot, both under
    // stamp 50.
    struct Case {
        const char* name;
        bool first_wal, first_shm, second_wal, second_shm;
        Lines expected;
    };
    const Case cases[] = {
        {"side_files_gone_since", true, true, false, false, {snap(50)}},
        {"wal_gone_since", true, true, false, true, {snap(50), snap(50, ".db-shm")}},
        {"side_files_new_since", false, false, true, true, {snap(50), snap(50, ".db-shm"), snap(50, ".db-wal")}},
        {"same_files_again", true, false, true, false, {snap(50), snap(50, ".db-wal")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const stdfs::path data = dir / "data";
        const stdfs::path backups = data / "backups";
        make_db(data, c.first_wal, c.first_shm);
        LogCapture log;
        snapshot_db(data, fixed(50));
        // Between the two snapshots both side files are removed from the data folder, and only
        // those the case names are written again, with new contents.
        for (const char* e : {"-wal", "-shm"}) stdfs::remove(data / (std::string("zelvor_vidad.db") + e));
        spit(data / "zelvor_vidad.db", "second");
        if (c.second_wal) spit(data / "zelvor_vidad.db-wal", "second wal");
        if (c.second_shm) spit(data / "zelvor_vidad.db-shm", "second shm");
        snapshot_db(data, fixed(50));
        EXPECT_EQ(sorted_names(backups), c.expected);
        EXPECT_EQ(slurp(backups / snap(50)), "second");
        if (c.second_wal) {
            EXPECT_EQ(slurp(backups / snap(50, ".db-wal")), "second wal");
        }
        if (c.second_shm) {
            EXPECT_EQ(slurp(backups / snap(50, ".db-shm")), "second shm");
        }
        const std::string line = "[backup] snapshotted DB → " + (backups / snap(50)).string();
        // Both snapshots log the same record, and replacing one is not a failure, so there is no
        // warning.
        EXPECT_EQ(backup_messages(log), (Lines{line, line}));
        EXPECT_TRUE(warned_messages(log).empty());
    }
}

TEST(SupervisorSnapshot, ReplacingASnapshotNeverWritesThroughTheOldFile) {
    // Written beside and renamed into place: whatever the old name pointed at
    // (a link, a second name of another file) keeps its bytes.
    TempDir dir;
    const stdfs::path data = dir / "data";
    const stdfs::path backups = data / "backups";
    make_db(data, true, false);
    stdfs::create_directories(backups);
    spit(dir / "outside", "outside bytes");
    // The old .db name is a link to a file outside backups, and the old wal name is a second name
    // of another file.
    stdfs::create_symlink(dir / "outside", backups / snap(77));
    spit(dir / "shared", "shared bytes");
    stdfs::create_hard_link(dir / "shared", backups / snap(77, ".db-wal"));

    snapshot_db(data, fixed(77));
    EXPECT_EQ(slurp(dir / "outside"), "outside bytes");
    EXPECT_EQ(slurp(dir / "shared"), "shared bytes");
    // The link is replaced by a regular file, not followed.
    EXPECT_FALSE(stdfs::is_symlink(backups / snap(77)));
    EXPECT_TRUE(slurp(backups / snap(77)) == kDb);
    EXPECT_TRUE(slurp(backups / snap(77, ".db-wal")) == kWal);
    // Only the two new files are there, so no temporary file is left.
    EXPECT_EQ(sorted_names(backups), (Lines{snap(77), snap(77, ".db-wal")}));
}

TEST(SupervisorSnapshot, ForeignNameCountsButIsNeverRotatedOut) {
    TempDir dir;
    const stdfs::path data = dir / "data";
    const stdfs::path backups = data / "backups";
    make_db(data, false, false);
    stdfs::create_directories(backups);
    // A name that passes as a snapshot but carries no numeric stamp.
    spit(backups / "zelvor_vidad_zzz.db", "foreign");
    LogCapture log;
    // Six snapshots plus the foreign one make seven, so none goes.
    for (int s = 1; s <= 6; ++s) snapshot_db(data, fixed(s));
    EXPECT_EQ(list_dir(backups).size(), 7u);
    snapshot_db(data, fixed(7));  // eight with the foreign one: the oldest stamp goes
    snapshot_db(data, fixed(8));
    Lines expected;
    // After two rotations stamps 3..8 and the foreign name remain, seven in all. The foreign name
    // is counted each time but never picked.
    for (int s = 3; s <= 8; ++s) expected.push_back(snap(s));
    expected.push_back("zelvor_vidad_zzz.db");
    EXPECT_EQ(sorted_names(backups), expected);
    EXPECT_EQ(slurp(backups / "zelvor_vidad_zzz.db"), "foreign");
    Lines rotated;
    for (const auto& m : backup_messages(log))
        if (m.rfind("[backup] rotated out ", 0) == 0) rotated.push_back(m);
    EXPECT_EQ(rotated, (Lines{"[backup] rotated out " + snap(1), "[backup] rotated out " + snap(2)}));
}

TEST(SupervisorSnapshot, OtherFilesInBackupsDoNotCount) {
    TempDir dir;
    const stdfs::path data = dir / "data";
    const stdfs::path backups = data / "backups";
    make_db(data, false, false);
    stdfs::create_directories(backups);
    for (int s = 1; s <= 6; ++s) spit(backups / snap(s), "old");
    // Names that are not snapshot .db files: wrong case, wrong prefix, wrong ending, a side file
    // without its .db, and the live database's own name.
    const Lines others = {"notes.txt", "zelvor_vidad.db", "other_0000000000.db", snap(0, ".db-wal"),
                          "zelvor_vidad_0000000000.db.bak", "Zelvor_vidad_0000000000.db"};
    for (const auto& n : others) spit(backups / n, "other");
    LogCapture log;
    snapshot_db(data, fixed(7));  // seven that count: nothing rotates
    for (int s = 1; s <= 7; ++s) EXPECT_TRUE(stdfs::exists(backups / snap(s))) << s;
    for (const auto& n : others) EXPECT_EQ(slurp(backups / n), "other") << n;
    EXPECT_EQ(list_dir(backups).size(), 7u + others.size());
    EXPECT_EQ(backup_messages(log).size(), 1u);
}

// A snapshot is whole or absent: one that cannot be taken leaves nothing of
// itself, rotates nothing out, and the log's warning says why.
TEST(SupervisorSnapshot, FailureIsWarnedLeavesNothingAndKeepsTheEarlierSnapshots) {
    // Which file of the set cannot be copied: a folder stands in its place,
    // the other two are files.
    for (std::string ending : {".db", ".db-wal", ".db-shm"}) {
        SCOPED_TRACE(ending);
        TempDir dir;
        const stdfs::path data = dir / "data";
        const stdfs::path backups = data / "backups";
        stdfs::create_directories(backups);
        Lines earlier;
        // Seven earlier sets of .db and .db-wal fill the limit, so a snapshot that went through
        // would rotate stamp 1 out. Each file holds its own name, so any overwrite shows.
        for (int s = 1; s <= 7; ++s)
            for (const char* e : {".db", ".db-wal"}) {
                spit(backups / snap(s, e), snap(s, e));
                earlier.push_back(snap(s, e));
            }
        std::sort(earlier.begin(), earlier.end());
        make_db(data, true, true);
        // A folder under the source name makes that one copy fail, and the warning names the
        // snapshot file it was copying to.
        const stdfs::path broken = data / ("zelvor_vidad" + ending);
        stdfs::remove(broken);
        stdfs::create_directories(broken);
        // The sources listing, checked unchanged after the failed call.
        const Lines sources = sorted_names(data);

        LogCapture log;
        snapshot_db(data, fixed(9));
        // No file of stamp 9 remains and stamp 1 is still there, so nothing was rotated.
        EXPECT_EQ(sorted_names(backups), earlier);
        for (const auto& name : earlier) EXPECT_EQ(slurp(backups / name), name);
        EXPECT_EQ(sorted_names(data), sources);
        EXPECT_TRUE(backup_messages(log).empty());
        EXPECT_EQ(warned_messages(log),
                  Lines{"[backup] no snapshot of " + (data / "zelvor_vidad.db").string() +
                        " taken, the earlier ones are kept: cannot copy " + broken.string() + " to " +
                        (backups / snap(9, ending)).string() + ": Is a directory (os error 21)"});
    }
    {
        // "backups" is a file: no snapshot, the file is left as it was.
        TempDir dir;
        const stdfs::path data = dir / "data";
        make_db(data, true, true);
        // A plain file where the backups folder should be, so creating the folder fails and the
        // file keeps its bytes.
        spit(data / "backups", "not a folder");
        LogCapture log;
        snapshot_db(data, fixed(9));
        EXPECT_EQ(slurp(data / "backups"), "not a folder");
        EXPECT_EQ(sorted_names(data), (Lines{"backups", "zelvor_vidad.db", "zelvor_vidad.db-shm", "zelvor_vidad.db-wal"}));
        EXPECT_TRUE(backup_messages(log).empty());
        EXPECT_EQ(warned_messages(log),
                  Lines{"[backup] no snapshot of " + (data / "zelvor_vidad.db").string() +
                        " taken, the earlier ones are kept: cannot create " + (data / "backups").string() +
                        ": File exists (os error 17)"});
    }
}

// What interrupted snapshots leave in backups/ goes at the next start: the
// temporary files of their copies, and side files whose .db never came (a
// set cut short while it was put in place or rotated out). Every other name
// stays, byte for byte.
TEST(SupervisorSnapshot, LeftoversOfInterruptedSnapshotsAndNothingElseAreRemoved) {
    TempDir dir;
    const stdfs::path data = dir / "data";
    const stdfs::path backups = data / "backups";
    stdfs::create_directories(backups);
    // Temporary copies are "." + snapshot name + ".tmp-" + digits + "-" + digits, for any stamp
    // including an eleven-digit one. The side files of stamp 6 have no .db beside them.
    const Lines leftovers = {
        "." + snap(5) + ".tmp-4242-0",
        "." + snap(5, ".db-wal") + ".tmp-4242-1",
        "." + snap(5, ".db-shm") + ".tmp-4242-2",
        "." + snap(12345678901LL) + ".tmp-1-17",
        snap(6, ".db-wal"),
        snap(6, ".db-shm"),
    };
    // Near misses that stay: side files whose .db exists, names without a stamp of at least ten
    // digits, and temporary names missing the dot, a part, or a digits-only part.
    const Lines kept = {
        snap(5), snap(5, ".db-wal"), snap(7), snap(7, ".db-shm"),
        "zelvor_vidad_zzz.db-wal",            // no stamp of ours
        "zelvor_vidad_123.db-shm",            // nor is a short one
        "zelvor_vidad_zzz.db",
        "." + snap(5) + ".tmp",                // not a temporary name's exact form
        "." + snap(5) + ".tmp-4242",
        "." + snap(5) + ".tmp-42a-0",
        "." + snap(5) + ".tmp-4242-",
        snap(5) + ".tmp-4242-0",
        "." + snap(5) + ".bak",
        ".zelvor_vidad.db.tmp-4242-0",         // a temporary name, but not of a snapshot
        ".zelvor_vidad_zzz.db.tmp-4242-0",
        ".config.json.tmp-4242-0",
        "notes.txt",
    };
    for (const auto& name : leftovers) spit(backups / name, "cut short");
    for (const auto& name : kept) spit(backups / name, "kept " + name);
    lumevra::backend::remove_interrupted_snapshots(data);
    Lines expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_names(backups), expected);
    for (const auto& name : kept) EXPECT_EQ(slurp(backups / name), "kept " + name);

    // Without a backups folder nothing is made.
    TempDir empty;
    // The data folder does not exist, and the call creates neither it nor backups.
    lumevra::backend::remove_interrupted_snapshots(empty / "data");
    EXPECT_TRUE(list_dir(empty.path()).empty());
}

TEST(SupervisorDataDir, FolderIsUnderHomeAndStaticIsCreated) {
    TempDir home;
    // HOME is replaced for the test's lifetime, and data_root() is built from it.
    ScopedEnv env("HOME", home.path().string());
    const stdfs::path expected = home.path() / "Library" / "Application Support" / "site.kavro.veverudurud" / "data";
    EXPECT_EQ(lumevra::backend::data_root(), expected);

    mode_t old = ::umask(022);
    LogCapture log;
    // backend_data_dir answers the folder, makes static inside it and snapshots any database with
    // the given clock.
    const stdfs::path got = lumevra::backend::backend_data_dir(fixed(9));
    ::umask(old);
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(stdfs::is_directory(expected / "static"));
    // Under umask 022 what the program makes for the backend is the user's
    // alone; the shared folders above the application folder are not.
    auto mode_of = [](const stdfs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(mode_of(expected / "static"), 0700u);
    EXPECT_EQ(mode_of(expected), 0700u);
    EXPECT_EQ(mode_of(expected.parent_path()), 0700u);
    EXPECT_EQ(mode_of(expected.parent_path().parent_path()), 0755u);
    // First run: no database, so no backups folder and no message.
    EXPECT_EQ(sorted_names(expected), Lines{"static"});
    EXPECT_TRUE(backup_messages(log).empty());

    // With a database the same call snapshots it, and keeps what static holds.
    spit(expected / "static" / "a.png", "png");
    // make_db writes the database straight into the data folder, beside static.
    make_db(expected, false, false);
    EXPECT_EQ(lumevra::backend::backend_data_dir(fixed(10)), expected);
    // Only stamp 10's .db appears, since no side files were made.
    EXPECT_EQ(sorted_names(expected / "backups"), Lines{snap(10)});
    EXPECT_EQ(slurp(expected / "static" / "a.png"), "png");
    EXPECT_EQ(backup_messages(log),
              Lines{"[backup] snapshotted DB → " + (expected / "backups" / snap(10)).string()});
}

TEST(SupervisorDataDir, BackupNamesAndSuffixTable) {
    struct NameCase {
        std::string name;
        bool backup;
    };
    // By this table a backup name is a base name that starts with "zelvor_vidad_" in exactly that
    // case and ends with ".db". The stamp part may be anything, even empty, and any folder in
    // front is ignored.
    const NameCase names[] = {
        {"zelvor_vidad_0000000123.db", true},
        {"zelvor_vidad_.db", true},
        {"zelvor_vidad_zzz.db", true},
        {"zelvor_vidad_1.db.db", true},
        {"/some/folder/zelvor_vidad_1.db", true},
        {"zelvor_vidad_\xff.db", true},
        {"zelvor_vidad_1.db-wal", false},
        {"zelvor_vidad_1.db-shm", false},
        {"zelvor_vidad.db", false},
        {"zelvor_vidad_1.DB", false},
        {"Zelvor_vidad_1.db", false},
        {"zelvor_vidad_1.db.bak", false},
        {"x_zelvor_vidad_1.db", false},
        {"", false},
    };
    for (const auto& c : names) EXPECT_EQ(lumevra::backend::is_db_backup_file(c.name), c.backup) << c.name;

    struct StripCase {
        std::string in;
        std::string out;
    };
    // Every trailing ".db" is removed in turn: "a.db.db" gives "a" and ".db.db.db" gives "". An
    // inner ".db", as in "a.db.x.db", stays.
    const StripCase strips[] = {
        {"a.db.db", "a"},         {"a.db", "a"},     {"a", "a"},
        {".db", ""},              {".db.db.db", ""}, {"a.db-wal", "a.db-wal"},
        {"a.dbx", "a.dbx"},       {"db", "db"},      {"a..db", "a."},
        {"a.db.x.db", "a.db.x"},  {"", ""},          {"zelvor_vidad_0000000001.db", "zelvor_vidad_0000000001"},
    };
    for (const auto& c : strips) EXPECT_EQ(lumevra::backend::strip_db_suffix(c.in), c.out) << c.in;
}

}  // namespace
