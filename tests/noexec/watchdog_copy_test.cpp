// Where memory files may not be run (vm.memfd_noexec=2, which the test
// command sets for a pid namespace of its own), the servers' watchdog runs
// from a copy of its image in a folder of the user's own, checked against the
// image before each use. The group watchdog's own tests run here as well,
// against that copy.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../fixtures/home_fixture.hpp"
#include "../integration/headless.hpp"
#include "../unit/test_support.hpp"
#include "sys/process.hpp"
#include "sys/watchdog.hpp"

namespace {

using lumevra::Child;
using lumevra::SpawnOptions;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;
namespace fx = lumevra::fixtures;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The folder every test of this program spawns with, unless it sets another.
stdfs::path& shared_folder() {
    static TempDir dir;
    static stdfs::path folder = dir / "watchdog";
    return folder;
}

class SharedFolder : public ::testing::Environment {
public:
    void SetUp() override { lumevra::set_watchdog_folder(shared_folder()); }
};
[[maybe_unused]] const auto* const kShared = ::testing::AddGlobalTestEnvironment(new SharedFolder);

Child start_sleeper() {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"60"};
    o.end_with_parent = true;
    auto child = lumevra::spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(child).value();
}

// What the watchdog leading the child's group runs from.
stdfs::path exe_of_watchdog(const Child& child) {
    return stdfs::read_symlink("/proc/" + std::to_string(::getpgid(child.pid())) + "/exe");
}

void end(Child& child) {
    ASSERT_TRUE(child.kill(SIGKILL));
    EXPECT_TRUE(child.wait());
}

// The copy's path in the shared folder, made by a first spawn.
stdfs::path copy_path() {
    Child child = start_sleeper();
    const stdfs::path exe = exe_of_watchdog(child);
    end(child);
    return exe;
}

void expect_the_image(const stdfs::path& copy) {
    struct stat st {};
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0) << copy;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << copy;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << copy;
    EXPECT_EQ(st.st_uid, ::geteuid()) << copy;
    EXPECT_TRUE(slurp(copy) == slurp(WATCHDOG_IMAGE)) << copy << " is not the image";
}

TEST(WatchdogCopy, MemoryFilesMayNotBeRunHere) {
    // MFD_EXEC: what a memory file that may be run is made with.
    const int fd = ::memfd_create("probe", MFD_CLOEXEC | 0x0010U);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_LT(fd, 0) << "this test runs where vm.memfd_noexec is 2";
    EXPECT_EQ(error, EACCES);
}

TEST(WatchdogCopy, TheWatchdogRunsFromACheckedCopyOfItsImage) {
    Child child = start_sleeper();
    const stdfs::path exe = exe_of_watchdog(child);
    EXPECT_EQ(exe.parent_path(), shared_folder());
    EXPECT_EQ(exe.filename().string().rfind(std::string(lumevra::watchdog::kProgramName) + "-", 0), 0u) << exe;
    expect_the_image(exe);
    struct stat folder {};
    ASSERT_EQ(::stat(shared_folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // Spawns go on using it as it is: one copy, never rewritten.
    const auto written = stdfs::last_write_time(exe);
    Child second = start_sleeper();
    EXPECT_EQ(exe_of_watchdog(second), exe);
    EXPECT_EQ(stdfs::last_write_time(exe), written);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(shared_folder()), stdfs::directory_iterator()), 1);
    end(second);
    end(child);
}

// Whatever stands in the copy's place that is not the image is replaced
// before a watchdog runs, and never run itself.
TEST(WatchdogCopy, ACopyThatIsNotTheImageIsReplacedBeforeItRuns) {
    const stdfs::path copy = copy_path();
    TempDir scratch;
    const stdfs::path marker = scratch / "ran";
    struct Case {
        const char* name;
        std::function<void()> tamper;
    };
    const Case cases[] = {
        {"a script of the same name",
         [&] {
             stdfs::remove(copy);
             spit(copy, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec sleep 60\n");
             stdfs::permissions(copy, stdfs::perms(0700));
         }},
        {"the image cut short", [&] { stdfs::resize_file(copy, stdfs::file_size(copy) / 2); }},
        {"one byte changed",
         [&] {
             std::string bytes = slurp(copy);
             bytes[bytes.size() / 2] ^= 0x55;
             spit(copy, bytes);
         }},
        {"bits others may use", [&] { stdfs::permissions(copy, stdfs::perms(0755)); }},
        {"a link to the image",
         [&] {
             stdfs::remove(copy);
             stdfs::create_symlink(WATCHDOG_IMAGE, copy);
         }},
        // Opened as it was, a FIFO would hold the start until someone wrote to it.
        {"a FIFO",
         [&] {
             stdfs::remove(copy);
             ASSERT_EQ(::mkfifo(copy.c_str(), 0700), 0) << std::strerror(errno);
         }},
        {"a folder with a file in it",
         [&] {
             stdfs::remove(copy);
             stdfs::create_directory(copy);
             spit(copy / "inside", "x");
         }},
    };
    for (const Case& c : cases) {
        c.tamper();
        Child child = start_sleeper();
        EXPECT_EQ(exe_of_watchdog(child), copy) << c.name;
        EXPECT_EQ(fx::pgid_of(child.pid()), ::getpgid(child.pid()));
        expect_the_image(copy);
        EXPECT_FALSE(stdfs::exists(marker)) << c.name << ": what stood in its place was run";
        end(child);
    }
}

// A copy folder on a file system mounted noexec, where memory files may not
// be run either: nothing starts, and the spawn names the copy and the cause.
TEST(WatchdogCopy, ACopyThatMayNotBeRunNamesItselfAndTheCause) {
    const std::string name = copy_path().filename();
    TempDir dir;
    const stdfs::path mounted = dir / "noexec";
    stdfs::create_directory(mounted);
    ASSERT_EQ(::mount("lumevra-test", mounted.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700"), 0)
        << std::strerror(errno);
    const auto before = fx::children_of(::getpid());
    lumevra::set_watchdog_folder(mounted / "watchdog");
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"60"};
    o.end_with_parent = true;
    auto child = lumevra::spawn(o);
    lumevra::set_watchdog_folder(shared_folder());
    EXPECT_EQ(fx::children_of(::getpid()), before);
    ::umount2(mounted.c_str(), MNT_DETACH);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), "process group watchdog: cannot run " + (mounted / "watchdog" / name).string() +
                                           ": Permission denied (os error 13); its file system is mounted noexec, "
                                           "where programs may not be run");
}

// A folder that others may write, or that is a link to another, is not one
// to run a program from: nothing starts, and the spawn says why.
TEST(WatchdogCopy, AFolderThatIsNotTheUsersOwnIsRefused) {
    TempDir dir;
    struct Case {
        const char* name;
        stdfs::path folder;
        std::function<void()> make;
        std::string error;
    };
    const stdfs::path open = dir / "open", group = dir / "group", link = dir / "link";
    const Case cases[] = {
        {"writable by everyone", open,
         [&] {
             stdfs::create_directory(open);
             stdfs::permissions(open, stdfs::perms(0777));
         },
         open.string() + " is not a folder that only this user can write"},
        {"writable by its group", group,
         [&] {
             stdfs::create_directory(group);
             stdfs::permissions(group, stdfs::perms(0770));
         },
         group.string() + " is not a folder that only this user can write"},
        {"a link to a private folder", link,
         [&] {
             stdfs::create_directory(dir / "private");
             stdfs::permissions(dir / "private", stdfs::perms(0700));
             stdfs::create_directory_symlink(dir / "private", link);
         },
         "cannot open " + link.string() + ": Not a directory (os error 20)"},
    };
    const auto before = fx::children_of(::getpid());
    for (const Case& c : cases) {
        c.make();
        lumevra::set_watchdog_folder(c.folder);
        SpawnOptions o;
        o.program = "/bin/sleep";
        o.args = {"60"};
        o.end_with_parent = true;
        auto child = lumevra::spawn(o);
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.error().message(), "process group watchdog: " + c.error) << c.name;
    }
    lumevra::set_watchdog_folder(shared_folder());
    EXPECT_EQ(fx::children_of(::getpid()), before);
    EXPECT_FALSE(stdfs::exists(dir / "private" / "watchdog"));
}

// The launcher puts the copy in its cache folder; its servers start there
// and end as before, even where a FIFO stood at the copy's name.
TEST(WatchdogCopy, TheHostsServersRunUnderTheCopyInItsCacheFolder) {
    namespace it = lumevra::integration;
    it::TempHome home;
    const stdfs::path folder = home.path() / "Library" / "Caches" / it::kIdentifier / "watchdog";
    stdfs::create_directories(folder);
    stdfs::permissions(folder, stdfs::perms(0700));
    ASSERT_EQ(::mkfifo((folder / copy_path().filename()).c_str(), 0700), 0) << std::strerror(errno);
    it::Headless host(home.path());
    ASSERT_TRUE(host.read_line().has_value()) << "no start-up event";
    const auto watchdogs = fx::children_of(host.pid());
    ASSERT_EQ(watchdogs.size(), 1u) << "the backend's watchdog";
    const stdfs::path exe = stdfs::read_symlink("/proc/" + std::to_string(watchdogs[0]) + "/exe");
    EXPECT_EQ(exe.parent_path(), home.path() / "Library" / "Caches" / it::kIdentifier / "watchdog");
    expect_the_image(exe);
    const auto tree = fx::descendants_of(host.pid());
    it::expect_clean_exit(host);
    std::vector<int> survivors;
    EXPECT_TRUE(fx::all_gone_by(tree, std::chrono::steady_clock::now() + 1s, &survivors)) << survivors.size();
}

}  // namespace
