// Where the backend home is looked for, which folder is chosen, the text
// shown when none is, and the installation checks with their one repair.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/home.hpp"
#include "sys/log.hpp"
#include "test_support.hpp"

namespace {

namespace stdfs = std::filesystem;
using lumevra::testing_support::LogCapture;
using lumevra::HomeCandidate;
using lumevra::HomeSources;
using lumevra::testing_support::list_dir;
using lumevra::testing_support::ScopedEnv;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;

// kHead and kFoot are the fixed text around the candidate list in the not-found message; tests
// build the expected message as kHead + lines + kFoot, so the first list line follows the head's
// line feed directly and the foot starts with two line feeds.
const std::string kHead = "未找到 zelvor-vidad 源码目录。已尝试以下位置：\n";
const std::string kFoot = "\n\n请先运行 `bash scripts/setup.sh` 或设置 ZELVOR_VIDAD_HOME 环境变量。";
// The absolute path of the setup script, taken from the build-supplied LUMEVRA_SOURCE_DIR; the
// install-check messages are expected to contain this exact path.
const std::string kSetupScript = std::string(LUMEVRA_SOURCE_DIR) + "/scripts/setup.sh";

// Parent folders are created first, so any nested file can be made in one call; the content
// defaults to "{}".
void touch(const stdfs::path& p, const std::string& bytes = "{}") {
    stdfs::create_directories(p.parent_path());
    spit(p, bytes);
}

// The two files that make a folder a backend home.
void make_home(const stdfs::path& h) {
    // Only these two files are written; the rest of the tree stays empty, which is enough for a
    // folder to count as a home in the resolve tests below.
    touch(h / "backend" / "package.json");
    touch(h / "frontend" / "package.json");
}

// std::filesystem::canonical resolves links and dot segments and throws if the path does not
// exist, so this is used only for paths that exist; the resolver is expected to report such paths
// this way.
std::string canon(const stdfs::path& p) { return stdfs::canonical(p).string(); }

// Reduces candidates to label and native path pairs, so a whole list, order included, can be
// compared with one EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> flat(const std::vector<HomeCandidate>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : list) out.emplace_back(c.label, c.path.native());
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case sets some of the four sources; the expected list joins, in this fixed order, the
// variable, the app data entry, four bundle entries from the executable and two working-folder
// entries, and an absent source adds nothing.
TEST(SupervisorHomeCandidates, EachSourceAddsItsCandidatesInTableOrder) {
    // Built lexically from the executable's parent "/opt/app/bin" plus "..", with no normalising:
    // two names under Resources, then the same two under Resources/resources.
    const Pairs bundle = {
        {"bundle Resources", "/opt/app/bin/../Resources/velkaris"},
        {"bundle Resources (legacy)", "/opt/app/bin/../Resources/zelvor-vidad"},
        {"bundle Resources/resources", "/opt/app/bin/../Resources/resources/velkaris"},
        {"bundle Resources/resources (legacy)", "/opt/app/bin/../Resources/resources/zelvor-vidad"},
    };
    // The parent and grandparent of the working folder "/w/c", also kept lexical rather than
    // resolved.
    const Pairs cwd = {
        {"cwd/../zelvor-vidad", "/w/c/../zelvor-vidad"},
        {"cwd/../../zelvor-vidad", "/w/c/../../zelvor-vidad"},
    };
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<stdfs::path> app_data;
        std::optional<stdfs::path> exe;
        std::optional<stdfs::path> cwd;
        Pairs expected;
    };
    // Concatenates the groups in the order given, so each expected list reads in table order.
    auto join = [](std::initializer_list<Pairs> parts) {
        Pairs out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The env cases show the value is kept byte for byte, even when empty or holding ".." and a
    // trailing slash; an executable path with no parent, "lumevra", yields no bundle entries.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
        {"env_only", "/srv/zv", std::nullopt, std::nullopt, std::nullopt, {{"$ZELVOR_VIDAD_HOME", "/srv/zv"}}},
        {"env_empty_is_listed", "", std::nullopt, std::nullopt, std::nullopt, {{"$ZELVOR_VIDAD_HOME", ""}}},
        {"env_kept_unchanged", "rel/../x/", std::nullopt, std::nullopt, std::nullopt,
         {{"$ZELVOR_VIDAD_HOME", "rel/../x/"}}},
        {"app_data_only", std::nullopt, "/data/app", std::nullopt, std::nullopt,
         {{"app_data_dir/zelvor-vidad", "/data/app/zelvor-vidad"}}},
        {"exe_only", std::nullopt, std::nullopt, "/opt/app/bin/lumevra", std::nullopt, bundle},
        {"exe_without_parent", std::nullopt, std::nullopt, "lumevra", std::nullopt, {}},
        {"cwd_only", std::nullopt, std::nullopt, std::nullopt, "/w/c", cwd},
        {"all_sources", "/e", "/data/app", "/opt/app/bin/lumevra", "/w/c",
         join({{{"$ZELVOR_VIDAD_HOME", "/e"}, {"app_data_dir/zelvor-vidad", "/data/app/zelvor-vidad"}}, bundle,
               cwd})},
        {"env_absent_rest_present", std::nullopt, "/data/app", "/opt/app/bin/lumevra", "/w/c",
         join({{{"app_data_dir/zelvor-vidad", "/data/app/zelvor-vidad"}}, bundle, cwd})},
        {"app_data_absent", "", std::nullopt, "/opt/app/bin/lumevra", "/w/c",
         join({{{"$ZELVOR_VIDAD_HOME", ""}}, bundle, cwd})},
    };
    // A fresh HomeSources per case keeps fields from an earlier case from carrying over.
    for (const auto& c : cases) {
        HomeSources s;
        s.env_home = c.env;
        s.app_data = c.app_data;
        s.exe = c.exe;
        s.cwd = c.cwd;
        EXPECT_EQ(flat(lumevra::home_candidates(s)), c.expected) << c.name;
    }
}

// Only the variable's reading is table-driven; the trailing block checks how the other three
// fields are filled from the running process.
TEST(SupervisorHomeCandidates, FromProcessReadsTheVariableOnlyWhenItIsUtf8) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> expected;
    };
    // An empty value counts as set and comes back as "", while a value that is not valid UTF-8 is
    // dropped to nullopt rather than converted.
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"empty_counts_as_set", "", ""},
        {"plain", "/srv/zv", "/srv/zv"},
        {"utf8", "/srv/\xe4\xb8\xad", "/srv/\xe4\xb8\xad"},
        {"not_utf8", "/srv/\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        // ScopedEnv sets the variable, or unsets it for nullopt, for one loop iteration only, so
        // the cases do not affect each other.
        ScopedEnv env("ZELVOR_VIDAD_HOME", c.value);
        // Given an error in place of an app data folder, app_data must stay empty while the
        // variable is still read.
        HomeSources s = HomeSources::from_process(lumevra::Error("no resolver"));
        EXPECT_EQ(s.env_home, c.expected) << c.name;
        EXPECT_FALSE(s.app_data) << c.name;
    }
    // Given a path, from_process stores it as app_data, takes cwd from the current path and exe
    // from the /proc/self/exe link.
    HomeSources s = HomeSources::from_process(stdfs::path("/data/app"));
    ASSERT_TRUE(s.app_data);
    EXPECT_EQ(s.app_data->native(), "/data/app");
    ASSERT_TRUE(s.cwd);
    EXPECT_EQ(*s.cwd, stdfs::current_path());
    ASSERT_TRUE(s.exe);
    EXPECT_EQ(*s.exe, stdfs::read_symlink("/proc/self/exe"));
}

// One candidate at a time: which folders count as a home.
TEST(SupervisorResolveHome, WhatMakesAFolderAHome) {
    // build lays out whatever root/h should look like for the case; chosen says whether the
    // resolver must accept it.
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& root)> build;  // builds root/h
        bool chosen;
    };
    // The cases require both package files to exist as regular files, reached through links if
    // need be; a file, a missing path or a dangling link at h is never a home.
    const Case cases[] = {
        {"both_package_files", [](const stdfs::path& r) { make_home(r / "h"); }, true},
        {"backend_without_frontend", [](const stdfs::path& r) { touch(r / "h" / "backend" / "package.json"); },
         false},
        {"frontend_without_backend", [](const stdfs::path& r) { touch(r / "h" / "frontend" / "package.json"); },
         false},
        {"backend_package_is_a_folder",
         [](const stdfs::path& r) {
             stdfs::create_directories(r / "h" / "backend" / "package.json");
             touch(r / "h" / "frontend" / "package.json");
         },
         false},
        {"package_files_are_links_to_files",
         [](const stdfs::path& r) {
             touch(r / "real.json");
             stdfs::create_directories(r / "h" / "backend");
             stdfs::create_directories(r / "h" / "frontend");
             stdfs::create_symlink(r / "real.json", r / "h" / "backend" / "package.json");
             stdfs::create_symlink(r / "real.json", r / "h" / "frontend" / "package.json");
         },
         true},
        {"home_is_a_file", [](const stdfs::path& r) { touch(r / "h"); }, false},
        {"home_missing", [](const stdfs::path&) {}, false},
        {"home_dangling_link", [](const stdfs::path& r) { stdfs::create_symlink(r / "gone", r / "h"); }, false},
    };
    // Each case gets its own TempDir, so what one case builds cannot make another pass.
    for (const auto& c : cases) {
        TempDir dir;
        c.build(dir.path());
        HomeSources s;
        // Only the variable is set, so the result depends on root/h alone.
        s.env_home = (dir / "h").string();
        auto got = lumevra::resolve_zelvor_home(s);
        EXPECT_EQ(got.ok(), c.chosen) << c.name;
        if (got.ok()) {
            // The chosen path is compared with the canonical form, so a home is reported with
            // links and dot segments resolved.
            EXPECT_EQ(got->native(), canon(dir / "h")) << c.name;
        }
    }
}

// Valid homes are also placed at the app data entry and beside the working folder, to show the
// first valid candidate ends the search.
TEST(SupervisorResolveHome, VariableWinsAndLaterCandidatesAreNeverLookedAt) {
    TempDir dir;
    make_home(dir / "env-home");
    make_home(dir / "data" / "zelvor-vidad");
    stdfs::create_directories(dir / "w" / "c");
    make_home(dir / "w" / "zelvor-vidad");

    HomeSources s;
    s.env_home = (dir / "env-home").string();
    s.app_data = dir / "data";
    s.cwd = dir / "w" / "c";
    // LogCapture collects log lines for its own lifetime; lines() filters them by target.
    LogCapture log;
    auto got = lumevra::resolve_zelvor_home(s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->native(), canon(dir / "env-home"));
    // Exactly one checking line and one selected line are expected, so the later homes were never
    // examined.
    EXPECT_EQ(log.lines("zelvor_vidad_mac_lib::setup"),
              (std::vector<std::string>{
                  "[zelvor_vidad_mac_lib::setup][DEBUG] [setup] checking $ZELVOR_VIDAD_HOME = " +
                      canon(dir / "env-home"),
                  "[zelvor_vidad_mac_lib::setup][INFO] [setup] selected source via $ZELVOR_VIDAD_HOME",
              }));
}

// Every candidate up to the chosen one gets a DEBUG checking line, in table order, before the INFO
// selection.
TEST(SupervisorResolveHome, EachFailedCandidateIsLoggedBeforeTheChosenOne) {
    TempDir dir;
    // A home with only the backend package file, so the variable's candidate is checked and
    // rejected.
    touch(dir / "half" / "backend" / "package.json");  // no front end
    stdfs::create_directories(dir / "w" / "c");
    make_home(dir / "w" / "zelvor-vidad");

    HomeSources s;
    s.env_home = (dir / "half").string();
    // Neither the app data home nor the bin folder exists, so these candidates fail too.
    s.app_data = dir / "nodata";
    s.exe = dir / "bin" / "lumevra";
    s.cwd = dir / "w" / "c";
    LogCapture log;
    auto got = lumevra::resolve_zelvor_home(s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->native(), canon(dir / "w" / "zelvor-vidad"));

    // Paths that exist are logged canonical, as the variable's and the cwd entry show; ones that
    // do not exist are logged as built, with ".." left in.
    const std::string d = dir.path().string();
    const std::string check = "[zelvor_vidad_mac_lib::setup][DEBUG] [setup] checking ";
    EXPECT_EQ(log.lines("zelvor_vidad_mac_lib::setup"),
              (std::vector<std::string>{
                  check + "$ZELVOR_VIDAD_HOME = " + canon(dir / "half"),
                  check + "app_data_dir/zelvor-vidad = " + d + "/nodata/zelvor-vidad",
                  check + "bundle Resources = " + d + "/bin/../Resources/velkaris",
                  check + "bundle Resources (legacy) = " + d + "/bin/../Resources/zelvor-vidad",
                  check + "bundle Resources/resources = " + d + "/bin/../Resources/resources/velkaris",
                  check + "bundle Resources/resources (legacy) = " + d + "/bin/../Resources/resources/zelvor-vidad",
                  check + "cwd/../zelvor-vidad = " + canon(dir / "w" / "zelvor-vidad"),
                  "[zelvor_vidad_mac_lib::setup][INFO] [setup] selected source via cwd/../zelvor-vidad",
              }));
}

// An empty variable is still a listed candidate, but it must not be resolved as a relative path.
TEST(SupervisorResolveHome, EmptyVariableIsListedButNeverChosen) {
    TempDir dir;
    // An empty path must not turn into the working folder, even when that is a home.
    make_home(dir / "w" / "c");
    make_home(dir / "w" / "zelvor-vidad");
    HomeSources s;
    // The working folder itself is a home here, so treating "" as "." would pick it instead of its
    // parent's sibling.
    s.env_home = "";
    s.cwd = dir / "w" / "c";
    auto got = lumevra::resolve_zelvor_home(s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->native(), canon(dir / "w" / "zelvor-vidad"));

    HomeSources only_empty;
    only_empty.env_home = "";
    auto none = lumevra::resolve_zelvor_home(only_empty);
    ASSERT_FALSE(none);
    // With no other source the list holds one line whose path is empty after the label.
    EXPECT_EQ(none.error().message(), kHead + "  - $ZELVOR_VIDAD_HOME: " + kFoot);
}

// A link named by the variable is followed, and the target's real path is what gets returned and
// logged.
TEST(SupervisorResolveHome, LinkToAHomeIsChosenAsItsTarget) {
    TempDir dir;
    make_home(dir / "real" / "zv");
    stdfs::create_symlink(dir / "real" / "zv", dir / "link");
    HomeSources s;
    s.env_home = (dir / "link").string();
    LogCapture log;
    auto got = lumevra::resolve_zelvor_home(s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->native(), canon(dir / "real" / "zv"));
    // The link's own path must not come back, even though it leads to a valid home.
    EXPECT_NE(got->native(), (dir / "link").string());
    auto lines = log.lines("zelvor_vidad_mac_lib::setup");
    ASSERT_FALSE(lines.empty());
    // The very first checking line already shows the target, not the link.
    EXPECT_EQ(lines.front(),
              "[zelvor_vidad_mac_lib::setup][DEBUG] [setup] checking $ZELVOR_VIDAD_HOME = " + canon(dir / "real" / "zv"));
}

// When every candidate fails, each one is listed: canonical if it exists, otherwise as built.
TEST(SupervisorResolveHome, NothingQualifiesListsEveryCandidateCanonicalWhereItExists) {
    TempDir dir;
    const std::string d = dir.path().string();
    touch(dir / "half" / "backend" / "package.json");
    // The variable names a link to the half home, so its line in the message shows the link's
    // target.
    stdfs::create_symlink(dir / "half", dir / "half-link");
    // An existing but empty folder fails the home check yet is still listed in canonical form.
    stdfs::create_directories(dir / "data" / "zelvor-vidad");  // exists but empty
    stdfs::create_directories(dir / "w" / "c");
    stdfs::create_directories(dir / "w" / "zelvor-vidad");

    HomeSources s;
    s.env_home = (dir / "half-link").string();
    s.app_data = dir / "data";
    s.exe = dir / "bin" / "lumevra";
    s.cwd = dir / "w" / "c";
    auto got = lumevra::resolve_zelvor_home(s);
    ASSERT_FALSE(got);
    const std::string lines = "  - $ZELVOR_VIDAD_HOME: " + canon(dir / "half") + "\n" +
                              "  - app_data_dir/zelvor-vidad: " + canon(dir / "data" / "zelvor-vidad") + "\n" +
                              "  - bundle Resources: " + d + "/bin/../Resources/velkaris\n" +
                              "  - bundle Resources (legacy): " + d + "/bin/../Resources/zelvor-vidad\n" +
                              "  - bundle Resources/resources: " + d + "/bin/../Resources/resources/velkaris\n" +
                              "  - bundle Resources/resources (legacy): " + d +
                              "/bin/../Resources/resources/zelvor-vidad\n" +
                              "  - cwd/../zelvor-vidad: " + canon(dir / "w" / "zelvor-vidad") + "\n" +
                              "  - cwd/../../zelvor-vidad: " + d + "/w/c/../../zelvor-vidad";
    EXPECT_EQ(got.error().message(), kHead + lines + kFoot);
    // A chain of size one means the error carries no separate cause beneath the message.
    EXPECT_EQ(got.error().chain().size(), 1u);
}

// With no candidates the head's line feed and the foot's two meet, giving three in a row.
TEST(SupervisorResolveHome, EmptyListGivesNothingBetweenTheLineFeeds) {
    const std::string expected =
        "未找到 zelvor-vidad 源码目录。已尝试以下位置：\n\n\n请先运行 `bash scripts/setup.sh` 或设置 "
        "ZELVOR_VIDAD_HOME 环境变量。";
    EXPECT_EQ(lumevra::home_not_found_message({}), expected);
    // All sources absent gives an empty candidate list and so this same message.
    auto got = lumevra::resolve_zelvor_home(HomeSources{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), expected);
}

// Labels and paths are written as given, an empty path giving nothing after the colon; bytes that
// are not valid UTF-8 are replaced.
TEST(SupervisorResolveHome, MessageLinesAndPathsAsText) {
    std::vector<HomeCandidate> list = {
        {"first", "/a"},
        {"second", ""},
        {"bytes", stdfs::path(std::string("/b/\xff/c"))},
    };
    // The single invalid byte becomes the three-byte replacement sequence, while the slashes
    // around it stay.
    EXPECT_EQ(lumevra::home_not_found_message(list),
              kHead + "  - first: /a\n  - second: \n  - bytes: /b/\xef\xbf\xbd/c" + kFoot);
    // display_path keeps the valid multibyte sequence and replaces the invalid pair after the last
    // slash with two replacement sequences, one per byte.
    EXPECT_EQ(lumevra::display_path(stdfs::path(std::string("/x\xe4\xb8\xad/\xc0\xaf"))),
              "/x\xe4\xb8\xad/\xef\xbf\xbd\xef\xbf\xbd");
}

// Homes found by walking up from the working folder may have been left there
// by anyone (start the launcher in /tmp/x and /tmp/zelvor-vidad is a
// candidate): one that another user owns, or that every user may write in,
// is passed over with a line saying why, and the search goes on.
TEST(SupervisorResolveHome, ForeignOrWorldWritableHomesBesideTheWorkingFolderArePassedOver) {
    // Each case sets the owner and mode of the first working-folder candidate; why is the expected
    // reason, or empty when it is chosen.
    struct Case {
        const char* name;
        uid_t owner;  // of w/zelvor-vidad, the first working-folder candidate
        mode_t mode;
        const char* why;  // empty: it is chosen
    };
    // Group write (0775) is accepted while world write is not, the sticky bit does not change
    // that, and when both faults hold the owner reason is the one reported.
    const Case cases[] = {
        {"own_and_private", 0, 0755, ""},
        {"own_group_writable", 0, 0775, ""},
        {"owned_by_another_user", 65534, 0755, "owned by another user (uid 65534)"},
        {"writable_by_every_user", 0, 0777, "writable by every user"},
        {"writable_by_every_user_even_sticky", 0, 01777, "writable by every user"},
        {"another_users_and_world_writable", 65534, 0777, "owned by another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        stdfs::create_directories(dir / "w" / "c");
        make_home(dir / "w" / "zelvor-vidad");
        // A fallback home one level higher lets resolution still succeed when the first is passed
        // over, so the test can check which one won.
        make_home(dir / "zelvor-vidad");  // the next candidate, cwd/../../zelvor-vidad
        const stdfs::path first = dir / "w" / "zelvor-vidad";
        ASSERT_EQ(::chmod(first.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(first.c_str(), c.owner, c.owner), 0);

        HomeSources s;
        s.cwd = dir / "w" / "c";
        LogCapture log;
        auto got = lumevra::resolve_zelvor_home(s);
        ASSERT_TRUE(got) << got.error().message();
        // Passing false leaves out the DEBUG checking lines, as the expected lists hold only WARN
        // and INFO lines.
        const auto lines = log.lines("zelvor_vidad_mac_lib::setup", false);
        // An empty why means the first candidate must be chosen with no warning.
        if (*c.why == 0) {
            EXPECT_EQ(got->native(), canon(first));
            EXPECT_EQ(lines, std::vector<std::string>{
                                 "[zelvor_vidad_mac_lib::setup][INFO] [setup] selected source via cwd/../zelvor-vidad"});
        } else {
            EXPECT_EQ(got->native(), canon(dir / "zelvor-vidad"));
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "[zelvor_vidad_mac_lib::setup][WARN] [setup] passing over cwd/../zelvor-vidad = " +
                                     canon(first) + ": " + c.why,
                                 "[zelvor_vidad_mac_lib::setup][INFO] [setup] selected source via "
                                 "cwd/../../zelvor-vidad"}));
        }
    }
}

// The check is on the folder a link leads to, and only for the candidates
// beside the working folder: a home the user named is theirs to choose.
TEST(SupervisorResolveHome, OwnerCheckFollowsLinksAndSparesTheNamedHome) {
    // The owner check is made on the link's target, so a link beside the working folder to a
    // foreign folder is still passed over.
    TempDir dir;
    make_home(dir / "foreign");
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    stdfs::create_directories(dir / "w" / "c");
    // The link sits where cwd/../zelvor-vidad is looked for, while its target is owned by another
    // uid.
    stdfs::create_symlink(dir / "foreign", dir / "w" / "zelvor-vidad");

    HomeSources beside;
    beside.cwd = dir / "w" / "c";
    LogCapture log;
    auto none = lumevra::resolve_zelvor_home(beside);
    ASSERT_FALSE(none);
    // The message lists that candidate by its target's canonical path.
    EXPECT_NE(none.error().message().find("  - cwd/../zelvor-vidad: " + canon(dir / "foreign")), std::string::npos);
    EXPECT_EQ(log.lines("zelvor_vidad_mac_lib::setup", false),
              std::vector<std::string>{"[zelvor_vidad_mac_lib::setup][WARN] [setup] passing over cwd/../zelvor-vidad = " +
                                       canon(dir / "foreign") + ": owned by another user (uid 65534)"});

    // The same foreign folder named through the variable is accepted, since the check applies only
    // to working-folder candidates.
    HomeSources named;
    named.env_home = (dir / "foreign").string();
    auto got = lumevra::resolve_zelvor_home(named);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->native(), canon(dir / "foreign"));
}

// Run as an ordinary user: a home root owns is trusted, another user's is not.
TEST(SupervisorResolveHome, AnOrdinaryUserTrustsRootsHomesButNotAnotherUsers) {
    // Root is needed to create folders owned by other uids and to drop into an unprivileged uid in
    // the child.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempDir dir;
    // Mode 0755 lets the unprivileged child walk into the temporary folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    struct Case {
        const char* name;
        uid_t owner;
        const char* expected;  // "chosen" or "passed over"
    };
    const Case cases[] = {
        {"root_owned", 0, "chosen"},
        {"own", 65534, "chosen"},
        {"another_users", 65533, "passed over"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own base under the one folder so candidates do not overlap.
        const stdfs::path base = dir / c.name;
        stdfs::create_directories(base / "w" / "c");
        make_home(base / "w" / "zelvor-vidad");
        ASSERT_EQ(::chown((base / "w" / "zelvor-vidad").c_str(), c.owner, c.owner), 0);
        // The child reports through a pipe because its gtest assertions would not reach the parent
        // process.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // setgid must come before setuid, as an unprivileged process can no longer change its
            // group; exit code 2 marks a failed drop.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            HomeSources s;
            s.cwd = base / "w" / "c";
            auto got = lumevra::resolve_zelvor_home(s);
            // Only working-folder candidates exist and the fallback location is empty, so failure
            // here means the home was passed over.
            const char* answer = got ? "chosen" : "passed over";
            (void)!::write(fds[1], answer, std::strlen(answer));
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string answer;
        char buf[64];
        // Reads until end of file, which arrives when the child exits, because the parent has
        // closed its own write end.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Any exit other than 0, such as 2 from the failed privilege drop, fails the case before
        // the answer is compared.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(answer, c.expected);
    }
}

// A complete, installed home; each case then takes one piece away.
void make_installed(const stdfs::path& h) {
    // The four things check_install looks at: a node_modules folder, a built index page, the
    // example config and the config itself.
    stdfs::create_directories(h / "backend" / "node_modules");
    touch(h / "frontend" / "dist" / "index.html", "<!doctype html>\n");
    touch(h / "configs" / "config.example.yaml", "server:\n  port: 5679\n");
    touch(h / "configs" / "config.yaml", "server:\n  port: 5679\n");
}

// The damage cases show the checks run in a fixed order: backend dependencies, then the built
// front end, then the config, and the first failure is what gets reported.
TEST(SupervisorCheckInstall, FailureTable) {
    const std::string deps = "后端依赖未安装。请先运行：\n  bash " + kSetupScript;
    // The front-end message names the home's frontend folder, so it is built from the case's path.
    auto front = [](const stdfs::path& h) {
        return "前端未预构建。请运行：\n  cd " + (h / "frontend").string() +
               " && npx nuxt generate && cp -r .output/public/* dist/\n或直接：\n  bash " + kSetupScript;
    };
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& h)> damage;
        // expected takes the home path because some messages contain it; an empty result means
        // check_install must succeed.
        std::function<std::string(const stdfs::path& h)> expected;  // empty: success
    };
    // Kind matters in each check: node_modules must be a folder, index.html and the example must
    // be files, and a config that is a link to a file is accepted.
    const Case cases[] = {
        {"installed", [](const stdfs::path&) {}, [](const stdfs::path&) { return std::string(); }},
        {"node_modules_missing", [](const stdfs::path& h) { stdfs::remove_all(h / "backend" / "node_modules"); },
         [&](const stdfs::path&) { return deps; }},
        {"node_modules_is_a_file",
         [](const stdfs::path& h) {
             stdfs::remove_all(h / "backend" / "node_modules");
             touch(h / "backend" / "node_modules");
         },
         [&](const stdfs::path&) { return deps; }},
        {"dependencies_checked_before_front_end",
         [](const stdfs::path& h) {
             stdfs::remove_all(h / "backend" / "node_modules");
             stdfs::remove_all(h / "frontend" / "dist");
         },
         [&](const stdfs::path&) { return deps; }},
        {"dist_missing", [](const stdfs::path& h) { stdfs::remove_all(h / "frontend" / "dist"); }, front},
        {"dist_without_index", [](const stdfs::path& h) { stdfs::remove(h / "frontend" / "dist" / "index.html"); },
         front},
        {"index_is_a_folder",
         [](const stdfs::path& h) {
             stdfs::remove(h / "frontend" / "dist" / "index.html");
             stdfs::create_directories(h / "frontend" / "dist" / "index.html");
         },
         front},
        {"front_end_checked_before_config",
         [](const stdfs::path& h) {
             stdfs::remove(h / "frontend" / "dist" / "index.html");
             stdfs::remove(h / "configs" / "config.yaml");
             stdfs::remove(h / "configs" / "config.example.yaml");
         },
         front},
        {"no_config_at_all",
         [](const stdfs::path& h) {
             stdfs::remove(h / "configs" / "config.yaml");
             stdfs::remove(h / "configs" / "config.example.yaml");
         },
         [](const stdfs::path& h) { return "缺少配置：" + (h / "configs" / "config.yaml").string(); }},
        {"configs_folder_missing", [](const stdfs::path& h) { stdfs::remove_all(h / "configs"); },
         [](const stdfs::path& h) { return "缺少配置：" + (h / "configs" / "config.yaml").string(); }},
        {"example_is_a_folder",
         [](const stdfs::path& h) {
             stdfs::remove(h / "configs" / "config.yaml");
             stdfs::remove(h / "configs" / "config.example.yaml");
             stdfs::create_directories(h / "configs" / "config.example.yaml");
         },
         [](const stdfs::path& h) { return "缺少配置：" + (h / "configs" / "config.yaml").string(); }},
        {"config_is_a_link_to_a_file",
         [](const stdfs::path& h) {
             stdfs::remove(h / "configs" / "config.yaml");
             stdfs::create_symlink(h / "configs" / "config.example.yaml", h / "configs" / "config.yaml");
         },
         [](const stdfs::path&) { return std::string(); }},
    };
    // Each case starts from a freshly installed home before its damage is applied.
    for (const auto& c : cases) {
        TempDir dir;
        const stdfs::path h = dir / "zelvor-vidad";
        make_installed(h);
        c.damage(h);
        auto st = lumevra::check_install(h);
        const std::string expected = c.expected(h);
        if (expected.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().message(), expected) << c.name;
        }
    }
}

TEST(SupervisorCheckInstall, MissingConfigIsCopiedFromTheExampleWithItsBytesAndMode) {
    // The explicit length of 29 keeps the embedded NUL and the bytes after it; the CR, NUL and
    // 0xff check the copy is byte for byte.
    const std::string bytes = std::string("server:\r\n  port: 5679\n\0\xff tail", 29);
    // Each mode must reappear exactly on the copy, so the example's permission bits are carried
    // over rather than left to defaults.
    for (mode_t mode : {0640u, 0755u, 0600u}) {
        TempDir dir;
        const stdfs::path h = dir / "zelvor-vidad";
        make_installed(h);
        const stdfs::path config = h / "configs" / "config.yaml";
        const stdfs::path example = h / "configs" / "config.example.yaml";
        stdfs::remove(config);
        spit(example, bytes);
        ASSERT_EQ(::chmod(example.c_str(), mode), 0);

        LogCapture log;
        auto st = lumevra::check_install(h);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(slurp(config), bytes);
        EXPECT_EQ(slurp(example), bytes);
        struct stat sb {};
        // lstat, so that a link left at the config path would fail the regular-file check.
        ASSERT_EQ(::lstat(config.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        // Masking with 07777 compares the permission bits, including the set-id and sticky bits,
        // without the file-type bits.
        EXPECT_EQ(sb.st_mode & 07777, mode) << std::oct << mode;
        // Written beside the target and renamed into place: nothing else stays behind.
        auto names = list_dir(h / "configs");
        std::sort(names.begin(), names.end());
        // Only the two config files may remain, so any temporary file used for the copy must be
        // gone.
        EXPECT_EQ(names, (std::vector<std::string>{"config.example.yaml", "config.yaml"}));
        // The copy is announced with one INFO line.
        EXPECT_EQ(log.lines("zelvor_vidad_mac_lib::setup"),
                  std::vector<std::string>{
                      "[zelvor_vidad_mac_lib::setup][INFO] [setup] 已从 config.example.yaml 创建 config.yaml"});
    }
}

TEST(SupervisorCheckInstall, SecondRunFindsTheCopyAndLogsNothing) {
    TempDir dir;
    const stdfs::path h = dir / "zelvor-vidad";
    make_installed(h);
    stdfs::remove(h / "configs" / "config.yaml");
    // The first run makes the copy from the example.
    ASSERT_TRUE(lumevra::check_install(h));
    // The backend may have edited its copy; the example must not overwrite it.
    spit(h / "configs" / "config.yaml", "edited\n");
    LogCapture log;
    ASSERT_TRUE(lumevra::check_install(h));
    EXPECT_EQ(slurp(h / "configs" / "config.yaml"), "edited\n");
    // With the config already present, the second run copies nothing and logs nothing.
    EXPECT_TRUE(log.lines("zelvor_vidad_mac_lib::setup").empty());
}

TEST(SupervisorCheckInstall, ConfigFolderInTheWayFailsAndIsLeftAlone) {
    TempDir dir;
    const stdfs::path h = dir / "zelvor-vidad";
    make_installed(h);
    const stdfs::path config = h / "configs" / "config.yaml";
    stdfs::remove(config);
    // A non-empty folder at the config path must make the copy fail without touching the folder.
    stdfs::create_directories(config);
    spit(config / "keep.txt", "mine\n");

    LogCapture log;
    auto st = lumevra::check_install(h);
    ASSERT_FALSE(st);
    // The message names only the path; the reason the system gave is kept apart.
    EXPECT_EQ(st.error().message(), "无法创建 " + config.string());
    // The system's reason is the cause, not part of the text.
    ASSERT_EQ(st.error().chain().size(), 2u);
    // The second chain entry is the underlying cause, which carries the "(os error " text.
    EXPECT_NE(st.error().chain()[1].find("(os error "), std::string::npos) << st.error().chain()[1];
    // The folder and its file survive, and no stray file is left in configs.
    EXPECT_TRUE(stdfs::is_directory(config));
    EXPECT_EQ(list_dir(config), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(slurp(config / "keep.txt"), "mine\n");
    auto names = list_dir(h / "configs");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.example.yaml", "config.yaml"}));
    // Nothing is logged, since the copy never happened.
    EXPECT_TRUE(log.lines("zelvor_vidad_mac_lib::setup").empty());
}

// Kind tests follow links, so a link to a folder is a folder in the way: the
// copy must fail the same way and the user's link must survive.
TEST(SupervisorCheckInstall, ConfigLinkToAFolderFailsAndTheLinkStays) {
    TempDir dir;
    const stdfs::path h = dir / "zelvor-vidad";
    make_installed(h);
    const stdfs::path config = h / "configs" / "config.yaml";
    stdfs::remove(config);
    stdfs::create_directories(dir / "elsewhere");
    // The config path is a link to an empty folder elsewhere.
    stdfs::create_symlink(dir / "elsewhere", config);

    auto st = lumevra::check_install(h);
    // The check must fail rather than replace the link with a copy of the example.
    EXPECT_FALSE(st) << "the link was replaced by a copy of the example";
    if (!st) {
        EXPECT_EQ(st.error().message(), "无法创建 " + config.string());
    }
    // The link is still there, still leads to a folder, and nothing was written into its target.
    EXPECT_TRUE(stdfs::is_symlink(config));
    EXPECT_TRUE(stdfs::is_directory(config));
    EXPECT_TRUE(list_dir(dir / "elsewhere").empty());
}

TEST(SupervisorCheckInstall, SetupScriptIsAnAbsolutePath) {
    TempDir dir;
    // A home with nothing in it fails at the first check, backend dependencies, whose message ends
    // with the script path.
    auto st = lumevra::check_install(dir / "nothing-here");
    ASSERT_FALSE(st);
    const std::string prefix = "后端依赖未安装。请先运行：\n  bash ";
    const std::string& msg = st.error().message();
    // rfind with a start of 0 tests that the message begins with the prefix.
    ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    const std::string script = msg.substr(prefix.size());
    // The remainder must start with a slash, so the script path is absolute and not relative to
    // the working folder.
    EXPECT_EQ(script.front(), '/') << script;
    EXPECT_TRUE(script.ends_with("scripts/setup.sh")) << script;
}

}  // namespace
