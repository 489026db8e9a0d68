// Folders that the launcher would run code from, found beside the working
// folder or beside the home: another user's, or one every user may write in,
// is never used. The folders are really given away with chown.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/process.hpp"

namespace lumevra::integration {
namespace {

using fixtures::HomeFixture;

// The test process's working folder, changed for the scope: the host inherits it.
class ScopedCwd {
public:
    explicit ScopedCwd(const stdfs::path& dir) : old_(stdfs::current_path()) { stdfs::current_path(dir); }
    ~ScopedCwd() {
        std::error_code ec;
        stdfs::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    stdfs::path old_;
};

struct FolderCase {
    const char* name;
    const char* chown;  // "owner:group" for chown -R, or nullptr
    mode_t mode;
    const char* why;    // nullptr: the folder is used
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

const FolderCase kCases[] = {
    {"Own", nullptr, 0755, nullptr},
    {"AnotherUsers", "65534:65534", 0755, "owned by another user (uid 65534)"},
    {"WritableByEveryone", nullptr, 0777, "writable by every user"},
    {"WritableByEveryoneSticky", nullptr, 01777, "writable by every user"},
};

void give_away(const stdfs::path& dir, const FolderCase& c) {
    if (c.chown) {
        auto out = run_to_completion({.program = "chown", .args = {"-R", c.chown, dir.string()}});
        ASSERT_TRUE(out && out->status.success()) << "chown " << c.chown << " " << dir;
    }
    stdfs::permissions(dir, static_cast<stdfs::perms>(c.mode), stdfs::perm_options::replace);
}

// The launcher started in <shared>/x, with no home named: <shared>/zelvor-vidad
// is its first candidate.
class HomeBesideTheWorkingFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(HomeBesideTheWorkingFolder, IsUsedOnlyWhenItIsTheUsersOrRoots) {
    const FolderCase& c = GetParam();
    PortsCleanup cleanup;
    TempHome home;
    const stdfs::path shared = home.path() / "shared";
    HomeFixture fx(shared, {.sleeper = true});
    stdfs::create_directories(shared / "x");
    give_away(fx.home(), c);
    const std::string at = stdfs::canonical(fx.home()).string();

    HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = std::nullopt;
    ScopedCwd cwd(shared / "x");
    Headless host(o);
    if (!c.why) {
        ASSERT_TRUE(host.call("get_user_config").ok());
        expect_clean_exit(host);
        EXPECT_TRUE(in_order(log_messages(host.stderr_text()),
                             {"[setup] selected source via cwd/../zelvor-vidad", "[setup] zelvor-vidad home: " + at}))
            << host.stderr_text();
        return;
    }
    host.close_stdin();
    auto exit = host.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1);
    const std::string err = host.stderr_text();
    EXPECT_TRUE(in_order(log_messages(err), {fmt::format("[setup] passing over cwd/../zelvor-vidad = {}: {}", at, c.why)}))
        << err;
    EXPECT_NE(err.find("[zelvor_vidad_mac_lib::setup][WARN] [setup] passing over"), std::string::npos) << err;
    // Not chosen: the start stops with the list of places tried, this one among them.
    EXPECT_NE(err.find("  - cwd/../zelvor-vidad: " + at), std::string::npos) << err;
    EXPECT_EQ(err.find("selected source via"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, HomeBesideTheWorkingFolder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FolderCase>& p) { return p.param.name; });

// The companion folder beside a home in a shared folder.
class CompanionFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(CompanionFolder, IsStartedOnlyWhenItIsTheUsersOrRoots) {
    const FolderCase& c = GetParam();
    PortsCleanup cleanup;
    TempHome home;
    HomeFixture fx(home.path() / "shared", {.cloud = true});
    fx.configure_cloud({{"listen", false}});
    give_away(fx.cloud(), c);

    HeadlessOptions o{home.path(), {}, {}, false, {}};
    o.env["ZELVOR_VIDAD_HOME"] = fx.home().string();
    Headless host(o);
    // The backend starts whatever becomes of the companion.
    auto backend = fixtures::wait_for_json(fx.backend_record(), std::chrono::seconds(30));
    if (!c.why) {
        auto cloud = fixtures::wait_for_json(fx.cloud_record(), std::chrono::seconds(30));
        EXPECT_EQ(cloud["cwd"], stdfs::canonical(fx.cloud()).string());
        expect_clean_exit(host);
        return;
    }
    ASSERT_TRUE(host.call("get_user_config").ok());
    expect_clean_exit(host);
    const std::string err = host.stderr_text();
    const std::string dir = (stdfs::canonical(fx.home()).parent_path() / "cloud-server").string();
    EXPECT_TRUE(in_order(log_messages(err), {fmt::format("[cloud] passing over {}: {} — skipping", dir, c.why)})) << err;
    EXPECT_FALSE(stdfs::exists(fx.cloud_record())) << "another user's companion ran";
    EXPECT_EQ(err.find("[cloud] cwd:"), std::string::npos) << err;
    EXPECT_TRUE(fixtures::wait_gone(backend["pid"].get<int>()));
}

INSTANTIATE_TEST_SUITE_P(Cases, CompanionFolder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FolderCase>& p) { return p.param.name; });

}  // namespace
}  // namespace lumevra::integration
