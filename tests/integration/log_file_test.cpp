// The host's log file: where it lives and the keep-one size rule at start.
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "headless.hpp"

namespace lumevra::integration {
namespace {

constexpr size_t kLimit = 40000;

// Old lines of a given total size, each marked so their survival shows.
std::string old_log(size_t size) {
    std::string line = "[2020-01-01][00:00:00][old][INFO] OLD-RUN line\n";
    std::string out;
    while (out.size() + line.size() <= size) out += line;
    out.append(size - out.size(), 'x');
    return out;
}

TEST(LogFile, CreatedWithItsFolderAndModeLessUmask) {
    TempHome home;
    Headless host(HeadlessOptions{home.path(), {}, mode_t{022}});
    ASSERT_TRUE(host.call("get_user_config").ok());
    struct stat st {};
    ASSERT_EQ(::stat(home.log_path().c_str(), &st), 0) << home.log_path();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    host.close_stdin();
    ASSERT_TRUE(host.wait_exit().has_value());
    EXPECT_TRUE(stdfs::is_regular_file(home.log_path()));
    EXPECT_EQ(list_dir(home.log_folder()), std::vector<std::string>{"Lumevra.log"});
}

// Someone who could plant a link at the log's name must not get the host to
// append its lines (backend output among them) to a file of the user's.
TEST(LogFile, LinkAtTheNameIsNeverWrittenThrough) {
    TempHome home;
    stdfs::create_directories(home.log_folder());
    const stdfs::path victim = home.path() / ".profile";
    const std::string precious = "export PATH=/usr/bin\n";
    write_bytes(victim, precious);
    stdfs::create_symlink(victim, home.log_path());

    Headless host(home.path());
    ASSERT_TRUE(host.call("get_user_config").ok());
    host.close_stdin();
    ASSERT_TRUE(host.wait_exit().has_value());

    EXPECT_EQ(read_bytes(victim), precious);
    EXPECT_FALSE(stdfs::is_symlink(home.log_path()));
    ASSERT_TRUE(stdfs::is_regular_file(home.log_path()));
    EXPECT_NE(read_bytes(home.log_path()).find("[zelvor_vidad_mac_lib]"), std::string::npos);
    EXPECT_EQ(list_dir(home.log_folder()), std::vector<std::string>{"Lumevra.log"});
}

struct SizeCase {
    const char* label;
    size_t old_size;
    bool begun_afresh;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.label; }

class LogAtStart : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LogAtStart, KeepsOrBeginsAfreshBySize) {
    const SizeCase& c = GetParam();
    TempHome home;
    stdfs::create_directories(home.log_folder());
    const std::string old = old_log(c.old_size);
    ASSERT_EQ(old.size(), c.old_size);
    write_bytes(home.log_path(), old);

    auto check = [&] {
        std::string now = read_bytes(home.log_path());
        if (c.begun_afresh) {
            EXPECT_EQ(now.find("OLD-RUN"), std::string::npos) << "old lines survived";
            EXPECT_LT(now.size(), kLimit);
        } else {
            EXPECT_EQ(now.substr(0, old.size()), old) << "old lines were lost";
        }
        // Keep one: no older file is left beside it.
        EXPECT_EQ(list_dir(home.log_folder()), std::vector<std::string>{"Lumevra.log"});
    };

    Headless host(home.path());
    ASSERT_TRUE(host.call("get_user_config").ok());
    {
        SCOPED_TRACE("while the host runs");
        check();
    }
    host.close_stdin();
    ASSERT_TRUE(host.wait_exit().has_value());
    SCOPED_TRACE("after the host ended");
    check();
}

const SizeCase kSizeCases[] = {
    {"SmallKept", 1000, false},
    {"AtLimit", kLimit, true},
    {"PastLimit", 65536, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogAtStart, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& p) { return p.param.label; });

}  // namespace
}  // namespace lumevra::integration
