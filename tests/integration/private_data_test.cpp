// What the host keeps for the user (the application folder, the backend's
// data folder, its snapshots and config.json) is readable by nobody else,
// whatever the umask; the log and the shared folders above keep theirs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "headless.hpp"
#include "supervisor_support.hpp"

namespace lumevra::integration {
namespace {

mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(PrivateData, WhatTheHostMakesUnderUmask022IsTheUsersAlone) {
    PortsCleanup cleanup;
    TempHome home;
    const stdfs::path data = home.app_folder() / "data";
    {
        Headless host(HeadlessOptions{home.path(), {}, mode_t{022}, true, {}});
        ASSERT_TRUE(host.call("set_user_config_key", json{{"key", "channel"}, {"value", "beta"}}).ok());
        expect_clean_exit(host);
    }
    EXPECT_EQ(mode_of(home.app_folder()), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "static"), 0700u);
    EXPECT_EQ(mode_of(home.config_path()), 0600u);
    EXPECT_EQ(mode_of(home.app_folder().parent_path()), 0755u);
    EXPECT_EQ(mode_of(home.log_path()), 0644u);

    // The backend's database, as the backend left it: the next start snapshots it.
    write_bytes(data / "zelvor_vidad.db", "SQLite format 3");
    write_bytes(data / "zelvor_vidad.db-wal", "wal");
    ASSERT_EQ(::chmod((data / "zelvor_vidad.db").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((data / "zelvor_vidad.db-wal").c_str(), 0644), 0);
    {
        Headless host(HeadlessOptions{home.path(), {}, mode_t{022}, true, {}});
        ASSERT_TRUE(host.call("get_user_config").ok());
        expect_clean_exit(host);
    }
    EXPECT_EQ(mode_of(data / "backups"), 0700u);
    auto names = list_dir(data / "backups");
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) EXPECT_EQ(mode_of(data / "backups" / name), 0600u) << name;
    EXPECT_EQ(mode_of(data / "zelvor_vidad.db"), 0644u);
}

}  // namespace
}  // namespace lumevra::integration
