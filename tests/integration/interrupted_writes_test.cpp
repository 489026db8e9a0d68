// Snapshots and settings writes that the host could not finish, through the
// real host: a host killed while it copies the database, a settings write
// cut short, a disk with no room for the database's -wal. What they leave is
// removed at the next start, and nothing else is; a snapshot that fails is
// named in the log and keeps every earlier one.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../fixtures/scratch_disk.hpp"
#include "../fixtures/sqlite_db.hpp"
#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

std::string snap(std::int64_t s, const std::string& ending = ".db") {
    return fmt::format("zelvor_vidad_{:010}{}", s, ending);
}

// Opens the writing end of the pipe at `path` once the host has opened it
// for reading; -1 when it has not within the limit.
int open_pipe_writer(const stdfs::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// The names in `dir` that hold `part`.
std::vector<std::string> names_holding(const stdfs::path& dir, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& name : list_dir(dir))
        if (name.find(part) != std::string::npos) out.push_back(name);
    return out;
}

TEST(InterruptedWrites, WhatAKilledSnapshotAndSettingsWriteLeftGoesAtTheNextStartAndNothingElse) {
    PortsCleanup cleanup;
    TempHome home;
    const stdfs::path data = home.app_folder() / "data";
    const stdfs::path backups = data / "backups";
    stdfs::create_directories(backups);
    write_bytes(home.config_path(), "{\n  \"channel\": \"beta\"\n}");
    // Beside what will be left: files of other names, each to stay byte for byte.
    const std::vector<std::string> other_backups = {
        snap(100), snap(100, ".db-wal"),        // an earlier snapshot, whole
        "notes.txt", "." + snap(100) + ".tmp",  // no temporary name's exact form
        snap(100) + ".tmp-1-0", ".zelvor_vidad.db.tmp-1-0", "zelvor_vidad_zzz.db-wal",
    };
    const std::vector<std::string> other_app = {".config.json.bak", ".config.json.tmp", "config.json.tmp-1-0",
                                                ".config.jsonx.tmp-1-0"};
    for (const auto& name : other_backups) write_bytes(backups / name, "kept " + name);
    for (const auto& name : other_app) write_bytes(home.app_folder() / name, "kept " + name);
    // A set cut short while it was put in place: its -wal came, its .db never did.
    write_bytes(backups / snap(50, ".db-wal"), "half a set");

    // The database is a pipe: the host's copy of it goes on while the test
    // feeds it, and the host is killed half way through.
    ASSERT_EQ(::mkfifo((data / "zelvor_vidad.db").c_str(), 0600), 0);
    int killed_pid = -1;
    std::vector<std::string> snapshot_temps;
    {
        Headless host(home.path());
        killed_pid = host.pid();
        int fifo = open_pipe_writer(data / "zelvor_vidad.db", std::chrono::seconds(20));
        ASSERT_GE(fifo, 0) << "the host never began to copy the database";
        const std::string chunk(1 << 20, 'd');
        ASSERT_EQ(::write(fifo, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        // Wait until its temporary copy holds most of what was written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            snapshot_temps = names_holding(backups, fmt::format(".db.tmp-{}-", killed_pid));
            std::error_code ec;
            if (snapshot_temps.size() == 1 && stdfs::file_size(backups / snapshot_temps[0], ec) >= (512u << 10)) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no copy under way";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        host.signal(SIGKILL);
        auto ended = host.wait_exit();
        ASSERT_TRUE(ended && !ended->exited && ended->code == SIGKILL);
        ::close(fifo);
    }
    ASSERT_EQ(snapshot_temps.size(), 1u);
    ASSERT_TRUE(snapshot_temps[0].ends_with(fmt::format(".db.tmp-{}-0", killed_pid))) << snapshot_temps[0];
    ASSERT_TRUE(stdfs::exists(backups / snapshot_temps[0]));
    // A settings write cut short by the same kill.
    const std::string config_temp = fmt::format(".config.json.tmp-{}-0", killed_pid);
    write_bytes(home.app_folder() / config_temp, "{\n  \"chan");

    // The next start, on the database the backend left.
    stdfs::remove(data / "zelvor_vidad.db");
    write_bytes(data / "zelvor_vidad.db", "SQLite format 3");
    Headless host(home.path());
    ASSERT_TRUE(host.call("get_user_config").ok());  // start-up is over

    std::vector<std::string> expected_backups = other_backups;
    std::vector<std::string> now = list_dir(backups);
    // The start took a snapshot of its own: one .db, under a stamp of now.
    auto fresh = std::find_if(now.begin(), now.end(), [](const std::string& n) {
        return n.starts_with("zelvor_vidad_") && n.ends_with(".db") && n != snap(100) && n.size() == 26;
    });
    ASSERT_NE(fresh, now.end()) << "the next start took no snapshot";
    expected_backups.push_back(*fresh);
    std::sort(expected_backups.begin(), expected_backups.end());
    EXPECT_EQ(now, expected_backups);
    for (const auto& name : other_backups) EXPECT_EQ(read_bytes(backups / name), "kept " + name);

    std::vector<std::string> expected_app = other_app;
    expected_app.insert(expected_app.end(), {"config.json", "data"});
    std::sort(expected_app.begin(), expected_app.end());
    EXPECT_EQ(list_dir(home.app_folder()), expected_app);
    for (const auto& name : other_app) EXPECT_EQ(read_bytes(home.app_folder() / name), "kept " + name);
    EXPECT_EQ(read_bytes(home.config_path()), "{\n  \"channel\": \"beta\"\n}");
    expect_clean_exit(host);
}

// The log file's records of the backend target at one level.
std::vector<std::string> logged(const TempHome& home, const std::string& level) {
    std::vector<std::string> out;
    const std::string tag = "[zelvor_vidad_mac_lib::backend][" + level + "] ";
    std::string text = read_bytes(home.log_path());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (auto at = line.find(tag); at != std::string::npos && line.find("[backup]") != std::string::npos)
            out.push_back(line.substr(at + tag.size()));
        start = end + 1;
    }
    return out;
}

// A backend killed mid-run left its last commits in the -wal, and the disk
// has room for a copy of the .db but not of the -wal: the start takes no
// snapshot, says so as a warning with its cause, rotates nothing out, and
// the backend starts all the same.
TEST(InterruptedWrites, SnapshotWithoutRoomForTheWalIsWarnedAndKeepsEveryEarlierOne) {
    PortsCleanup cleanup;
    TempHome home;
    const stdfs::path data = home.app_folder() / "data";
    const stdfs::path backups = data / "backups";
    fixtures::SmallTmpfs disk(data, "24m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

    stdfs::create_directories(backups);
    std::map<std::string, std::string> earlier;
    for (int s = 1; s <= 7; ++s)
        for (const char* e : {".db", ".db-wal", ".db-shm"}) {
            earlier[snap(s, e)] = "earlier " + snap(s, e);
            write_bytes(backups / snap(s, e), earlier[snap(s, e)]);
        }
    fixtures::make_killed_writer_db(data / "zelvor_vidad.db", 9000, 5000);
    const auto db_size = stdfs::file_size(data / "zelvor_vidad.db");
    const auto wal_size = stdfs::file_size(data / "zelvor_vidad.db-wal");
    ASSERT_GT(wal_size, 256u << 10);
    ASSERT_TRUE(fixtures::leave_room(data, db_size + wal_size / 2));

    Headless host(home.path());
    ASSERT_TRUE(host.call("get_user_config").ok());  // start-up is over

    std::vector<std::string> names = list_dir(backups);
    std::vector<std::string> before;
    for (const auto& [name, bytes] : earlier) before.push_back(name);
    EXPECT_EQ(names, before);
    for (const auto& [name, bytes] : earlier) EXPECT_EQ(read_bytes(backups / name), bytes);
    // The database the backend left is as it was: 14000 rows with its -wal
    // (read from a copy, as opening it would fold the -wal in).
    const stdfs::path copy = home.path() / "copy";
    stdfs::create_directories(copy);
    for (const char* e : {"", "-wal"})
        stdfs::copy_file(data / (std::string("zelvor_vidad.db") + e), copy / (std::string("zelvor_vidad.db") + e));
    EXPECT_EQ(fixtures::rows_by_tag(copy / "zelvor_vidad.db"), "old|9000\nwal|5000\n");
    expect_clean_exit(host);

    const std::string db = (data / "zelvor_vidad.db").string();
    const auto warnings = logged(home, "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    const std::string head = fmt::format(
        "[backup] no snapshot of {} taken, the earlier ones are kept: cannot copy {}-wal to {}/zelvor_vidad_", db, db,
        backups.string());
    EXPECT_TRUE(warnings[0].starts_with(head)) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(".db-wal: No space left on device (os error 28)")) << warnings[0];
    EXPECT_TRUE(logged(home, "INFO").empty());
}


// Another launcher's process holding locks, the way a stopped one or one
// stuck on a slow disk holds them: `flock` on each file, then sleeping.
class LockHolder {
public:
    explicit LockHolder(const std::vector<stdfs::path>& files) {
        std::string script = "set -e";
        int fd = 20;
        for (const auto& file : files) {
            script += fmt::format("; exec {}>'{}'; flock -x {}", fd, file.string(), fd);
            ++fd;
        }
        script += "; echo locked; exec sleep 300";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[16] = {};
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1 && ::read(out[0], buf, sizeof buf - 1) > 0) locked_ = std::string(buf) == "locked\n";
        ::close(out[0]);
    }
    ~LockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// With the snapshot lock and the settings lock held by another live
// process, start-up neither waits for the sweeps of leftovers (they are
// skipped: what the holder writes stays) nor long for the snapshot: the
// first call is answered within seconds, the backend starts, and the
// warning names the held lock. A change of a setting still waits its limit.
TEST(InterruptedWrites, LocksHeldByAnotherLauncherHoldStartUpOnlyAFewSeconds) {
    PortsCleanup cleanup;
    TempHome home;
    const stdfs::path data = home.app_folder() / "data";
    const stdfs::path backups = data / "backups";
    stdfs::create_directories(backups);
    write_bytes(data / "zelvor_vidad.db", "SQLite format 3");
    // What the holder is writing, in the exact forms a sweep removes.
    const std::string snapshot_temp = "." + snap(7, ".db") + ".tmp-1-0";
    const std::string config_temp = ".config.json.tmp-1-0";
    write_bytes(backups / snapshot_temp, "being written");
    write_bytes(home.app_folder() / config_temp, "being written");

    LockHolder holder({backups / ".snapshot.lock", home.app_folder() / ".config.json.lock"});
    ASSERT_TRUE(holder.locked());

    const auto started = std::chrono::steady_clock::now();
    Headless host(home.path());
    Answer first = host.wait_answer(host.send("get_user_config"), 30s);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(first.ok()) << first.err();
    // Each wait used to be 30 s (the sweep, then the snapshot), and the
    // settings' sweep 5 s more; the snapshot now waits 5 s at most.
    EXPECT_LT(waited, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_EQ(read_bytes(backups / snapshot_temp), "being written");
    EXPECT_EQ(read_bytes(home.app_folder() / config_temp), "being written");

    const Answer change = host.call("set_user_config_key", json{{"key", "channel"}, {"value", "beta"}});
    EXPECT_EQ(change.err(), fmt::format("{} is held by another process",
                                        (home.app_folder() / ".config.json.lock").string()));
    expect_clean_exit(host);

    EXPECT_NE(read_bytes(home.log_path()).find("[backend] bundled-node mode"), std::string::npos)
        << "the backend did not start";
    const auto warnings = logged(home, "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], fmt::format("[backup] no snapshot of {} taken, the earlier ones are kept: cannot lock the "
                                       "snapshots: {} is held by another process",
                                       (data / "zelvor_vidad.db").string(), (backups / ".snapshot.lock").string()));
}

}  // namespace
}  // namespace lumevra::integration
