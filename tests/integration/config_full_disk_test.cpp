// A config write that runs out of room must leave the previous file whole.
#include <string>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "../fixtures/scratch_disk.hpp"
#include "headless.hpp"

namespace lumevra::integration {
namespace {

using fixtures::SmallTmpfs;

TEST(ConfigFullDisk, FailedWriteKeepsOldFileWhole) {
    TempHome home;
    SmallTmpfs disk(home.app_folder(), "16k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

    Headless host(home.path());
    ASSERT_TRUE(host.call("set_user_config_key", json{{"key", "channel"}, {"value", "beta"}}).ok());
    const std::string old_bytes = read_bytes(home.config_path());
    ASSERT_EQ(old_bytes, "{\n  \"channel\": \"beta\"\n}");

    // Leave one block free. The new content needs three, so it fits neither
    // beside the old file nor in the room a truncated old file would give back.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(home.app_folder().c_str(), &vfs), 0);
    ASSERT_GE(vfs.f_bavail, 2u) << "the file system is smaller than expected";
    const size_t block = vfs.f_frsize;
    write_bytes(home.app_folder() / "filler", std::string((vfs.f_bavail - 1) * block, 'f'));
    ASSERT_EQ(::statvfs(home.app_folder().c_str(), &vfs), 0);
    ASSERT_EQ(vfs.f_bavail, 1u);

    Answer failed = host.call("set_user_config_key",
                              json{{"key", "notes"}, {"value", std::string(2 * block + block / 2, 'n')}});
    EXPECT_EQ(failed.line, (json{{"id", 2}, {"err", "No space left on device (os error 28)"}}));

    EXPECT_EQ(read_bytes(home.config_path()), old_bytes);
    EXPECT_EQ(host.call("get_user_config").line, (json{{"id", 3}, {"ok", {{"channel", "beta"}}}}));
    EXPECT_EQ(list_dir(home.app_folder()), (std::vector<std::string>{"config.json", "data", "filler"}));

    // With room again, the next write goes through and keeps the old member.
    stdfs::remove(home.app_folder() / "filler");
    EXPECT_TRUE(host.call("set_user_config_key", json{{"key", "notes"}, {"value", "short"}}).ok());
    EXPECT_EQ(read_bytes(home.config_path()), "{\n  \"channel\": \"beta\",\n  \"notes\": \"short\"\n}");
    EXPECT_EQ(list_dir(home.app_folder()), (std::vector<std::string>{"config.json", "data"}));

    expect_clean_exit(host);
}

// The disk fills only when the bytes are flushed (the file system took them
// into memory): the command must answer the failure, not a success that the
// next power cut undoes, and the file keeps its old content there too.
TEST(ConfigFullDisk, FailedFlushIsAnsweredAndKeepsTheOldFile) {
    TempHome home;
    TempHome work;  // a folder of its own for the disk image
    fixtures::ScratchDisk disk(work.path(), home.app_folder(), "3m");
    if (!disk.ready()) GTEST_SKIP() << "no scratch disk here: " << disk.error();

    Headless host(home.path());
    ASSERT_TRUE(host.call("set_user_config_key", json{{"key", "channel"}, {"value", "beta"}}).ok());
    const std::string old_bytes = read_bytes(home.config_path());

    Answer failed = host.call("set_user_config_key", json{{"key", "notes"}, {"value", std::string(6 << 20, 'n')}});
    ASSERT_FALSE(failed.ok()) << "a write the disk had no room for was answered as done";
    EXPECT_NE(failed.err().find(" (os error "), std::string::npos) << failed.err();
    EXPECT_EQ(read_bytes(home.config_path()), old_bytes);
    EXPECT_EQ(host.call("get_user_config").line, (json{{"id", 3}, {"ok", {{"channel", "beta"}}}}));
    EXPECT_EQ(list_dir(home.app_folder()), (std::vector<std::string>{"config.json", "data", "lost+found"}));
    expect_clean_exit(host);

    auto cut = disk.power_cut();
    ASSERT_TRUE(cut) << disk.error();
    EXPECT_EQ(read_bytes(*cut / "config.json"), old_bytes);
}

// A power cut right after a success leaves the new content, under its name.
TEST(ConfigFullDisk, AnsweredChangeSurvivesAPowerCut) {
    TempHome home;
    TempHome work;  // a folder of its own for the disk image
    fixtures::ScratchDisk disk(work.path(), home.app_folder());
    if (!disk.ready()) GTEST_SKIP() << "no scratch disk here: " << disk.error();

    Headless host(home.path());
    ASSERT_TRUE(host.call("set_user_config_key", json{{"key", "channel"}, {"value", "beta"}}).ok());
    auto first = disk.power_cut();
    ASSERT_TRUE(first) << disk.error();
    EXPECT_EQ(read_bytes(*first / "config.json"), "{\n  \"channel\": \"beta\"\n}");

    ASSERT_TRUE(host.call("set_user_config_key", json{{"key", "channel"}, {"value", "stable"}}).ok());
    auto second = disk.power_cut();
    ASSERT_TRUE(second) << disk.error();
    EXPECT_EQ(read_bytes(*second / "config.json"), "{\n  \"channel\": \"stable\"\n}");
    // The flush of the change carries the lock file it was made under (made
    // empty and removed as the change let go); the next change or start
    // takes that file and removes it. No temporary file, nothing else.
    auto names = list_dir(*second);
    if (std::erase(names, ".config.json.lock")) {
        EXPECT_EQ(read_bytes(*second / ".config.json.lock"), "");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "data", "lost+found"}));
    expect_clean_exit(host);
}

}  // namespace
}  // namespace lumevra::integration
