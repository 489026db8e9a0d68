// Where a page's download goes: the user's download folder, a safe name, and
// a finished file that takes a free name without ever replacing one.
#include <algorithm>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/common/download_file.hpp"
#include "sys/fs.hpp"
#include "sys/paths.hpp"
#include "test_support.hpp"

namespace {

using lumevra::DownloadFile;
using namespace lumevra::testing_support;

// Each case pairs a suggested name with the name expected back; only the label names the generated
// test and is printed by PrintTo, so 300-byte inputs stay out of failure output.
struct NameCase {
    const char* label;
    std::string suggested;
    std::string safe;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it whenever a NameCase is
// printed, for instance in a failure message.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class SafeDownloadName : public ::testing::TestWithParam<NameCase> {};

// The size limit and UTF-8 validity are checked separately from the exact match, so a wrong row in
// the table still cannot hide a name that is too long or cut inside a character.
TEST_P(SafeDownloadName, Table) {
    const auto& c = GetParam();
    std::string safe = lumevra::safe_download_name(c.suggested);
    EXPECT_EQ(safe, c.safe);
    EXPECT_LE(safe.size(), lumevra::kDownloadNameMaxBytes);
    EXPECT_TRUE(lumevra::is_valid_utf8(safe));
}

// With three bytes per character, byte limits and character boundaries fall in different places,
// and the long-name cases below rely on that.
const std::string kCjk = "中";  // three bytes of UTF-8

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The long cases fix where the cut falls: 196 + 4, 2 + 198 and 193 + 7 all come to 200 bytes,
// while 65 three-byte characters plus ".txt" make 199, since a 66th would make 202. ".tar.gz" is
// kept whole, but a 300-byte extension is cut with the rest. Folder parts, leading dots and blanks
// are dropped, each control byte becomes '_', each invalid byte becomes U+FFFD, and an empty
// result becomes "download". The last argument turns each label into the test's name, so labels
// must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeDownloadName,
    ::testing::Values(
        NameCase{"plain", "thesis.odt", "thesis.odt"},
        NameCase{"parent_folders", "../../escape.txt", "escape.txt"},
        NameCase{"absolute_path", "/home/someone/.bashrc", "bashrc"},
        NameCase{"backslashes", "..\\..\\win.ini", "win.ini"},
        NameCase{"leading_dot", ".bashrc", "bashrc"},
        NameCase{"leading_dots_and_blanks", " . ..hidden .txt", "hidden .txt"},
        NameCase{"only_dots", "..", "download"},
        NameCase{"empty", "", "download"},
        NameCase{"folder_only", "reports/", "download"},
        NameCase{"control_characters", "a\nb\tc\x7f.txt", "a_b_c_.txt"},
        NameCase{"trailing_blanks", "notes.txt  ", "notes.txt"},
        NameCase{"invalid_utf8", "\xff\xfe.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
        NameCase{"chinese", "剧本 第1集.docx", "剧本 第1集.docx"},
        NameCase{"long_keeps_its_extension", std::string(300, 'a') + ".pdf", std::string(196, 'a') + ".pdf"},
        NameCase{"long_cut_on_a_whole_character", repeat(kCjk, 100) + ".txt", repeat(kCjk, 65) + ".txt"},
        NameCase{"long_extension_is_cut_with_the_rest", "a." + std::string(300, 'b'),
                 "a." + std::string(198, 'b')},
        NameCase{"long_archive", std::string(250, 'x') + ".tar.gz", std::string(193, 'x') + ".tar.gz"}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return std::string(p.param.label); });

// The number goes before the last extension, or before ".tar.gz" and ".tar.xz" as a whole, and a
// name without a dot gets it at the end; n of 0 returns the name unchanged, and "v1.2.3.zip" shows
// that only the final dot counts.
TEST(NumberedDownloadName, NumberGoesBeforeTheExtension) {
    struct Case {
        const char* name;
        unsigned n;
        const char* numbered;
    };
    const Case cases[] = {
        {"thesis.odt", 0, "thesis.odt"},       {"thesis.odt", 1, "thesis (1).odt"},
        {"thesis.odt", 12, "thesis (12).odt"}, {"archive.tar.gz", 2, "archive (2).tar.gz"},
        {"backup.tar", 1, "backup (1).tar"},   {"README", 3, "README (3)"},
        {"v1.2.3.zip", 1, "v1.2.3 (1).zip"},   {"x.tar.xz", 4, "x (4).tar.xz"},
    };
    // Streaming the name shows which row failed, since every row runs inside one test.
    for (const Case& c : cases) EXPECT_EQ(lumevra::numbered_download_name(c.name, c.n), c.numbered) << c.name;
}

TEST(DownloadAddressForLog, LongAddressesAreCutOnAWholeCharacter) {
    EXPECT_EQ(lumevra::download_address_for_log("http://127.0.0.1:5679/a?b=c"), "http://127.0.0.1:5679/a?b=c");
    std::string data = "data:text/plain," + std::string(2000000, 'x');
    EXPECT_EQ(lumevra::download_address_for_log(data), data.substr(0, 300) + "…");
    std::string wide = "http://h/" + repeat(kCjk, 200);
    std::string logged = lumevra::download_address_for_log(wide);
    EXPECT_EQ(logged, "http://h/" + repeat(kCjk, 97) + "…");
    EXPECT_TRUE(lumevra::is_valid_utf8(logged));
}

// begin_in creates the missing nested folders, reduces "../.profile" to "profile", and opens a
// part file directly in that folder whose name starts with a dot and ends in ".part".
TEST(DownloadFile, WritesIntoAHiddenFileOfItsOwnInTheFolderItMakes) {
    TempDir tmp;
    const auto folder = tmp / "made/for/downloads";
    auto a = DownloadFile::begin_in(folder, "../.profile");
    ASSERT_TRUE(a.ok()) << a.error().describe();
    auto b = DownloadFile::begin_in(folder, "../.profile");
    ASSERT_TRUE(b.ok()) << b.error().describe();
    EXPECT_TRUE(lumevra::is_dir_at(folder));
    EXPECT_EQ(a->name(), "profile");
    for (const DownloadFile* d : {&*a, &*b}) {
        EXPECT_EQ(d->part().parent_path(), folder);
        const std::string name = d->part().filename();
        EXPECT_TRUE(name.starts_with(".profile.") && name.ends_with(".part")) << name;
        EXPECT_TRUE(lumevra::is_file_at(d->part()));
    }
    // Two downloads of the same name get different part files, so neither writes into the other's.
    EXPECT_NE(a->part(), b->part());
}

// Two real files and a dangling link hold the first three names, so keep has to go on to "thesis
// (3).odt".
TEST(DownloadFile, TakesTheFirstFreeNameAndLeavesTakenOnesAlone) {
    TempDir tmp;
    spit(tmp / "thesis.odt", "the user's thesis");
    spit(tmp / "thesis (1).odt", "the user's first copy");
    // A name that is only a dangling link is taken too.
    stdfs::create_symlink(tmp / "nowhere", tmp / "thesis (2).odt");
    {
        auto d = DownloadFile::begin_in(tmp.path(), "thesis.odt");
        ASSERT_TRUE(d.ok()) << d.error().describe();
        spit(d->part(), "the page's thesis");
        // keep moves the part file to the first free numbered name and returns that path.
        auto kept = d->keep();
        ASSERT_TRUE(kept.ok()) << kept.error().describe();
        EXPECT_EQ(*kept, tmp / "thesis (3).odt");
        // Kept means it is no longer the download's to remove.
    }
    EXPECT_EQ(slurp(tmp / "thesis (3).odt"), "the page's thesis");
    EXPECT_EQ(slurp(tmp / "thesis.odt"), "the user's thesis");
    EXPECT_EQ(slurp(tmp / "thesis (1).odt"), "the user's first copy");
    // The link was not followed, because its target was never created.
    EXPECT_FALSE(stdfs::exists(tmp / "nowhere"));
    std::vector<std::string> names = list_dir(tmp.path());
    // Sorting makes the comparison independent of directory order; the listing also shows that no
    // part file is left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"thesis (1).odt", "thesis (2).odt", "thesis (3).odt", "thesis.odt"}));
}

// The free name is chosen at keep, not at begin_in, so a file that appears in between is not
// overwritten and the download moves on to "report (1).pdf".
TEST(DownloadFile, ANameTakenWhileItRanIsLeftAlone) {
    TempDir tmp;
    auto d = DownloadFile::begin_in(tmp.path(), "report.pdf");
    ASSERT_TRUE(d.ok()) << d.error().describe();
    spit(d->part(), "the page's report");
    spit(tmp / "report.pdf", "saved by the user meanwhile");
    auto kept = d->keep();
    ASSERT_TRUE(kept.ok()) << kept.error().describe();
    EXPECT_EQ(*kept, tmp / "report (1).pdf");
    EXPECT_EQ(slurp(tmp / "report.pdf"), "saved by the user meanwhile");
    EXPECT_EQ(slurp(tmp / "report (1).pdf"), "the page's report");
}

// A download destroyed without keep removes its own part file and nothing else, so data.bin, which
// has the same name, stays as it was.
TEST(DownloadFile, NotKeptLeavesNothingAndRemovesNoOneElsesFile) {
    TempDir tmp;
    spit(tmp / "data.bin", "the user's data");
    {
        auto d = DownloadFile::begin_in(tmp.path(), "data.bin");
        ASSERT_TRUE(d.ok());
        spit(d->part(), "half of it");
        // Moved along, it still has one owner.
        DownloadFile moved(std::move(d).value());
        EXPECT_TRUE(lumevra::is_file_at(moved.part()));
    }
    {
        // The web view may have removed the file itself after a failure.
        auto d = DownloadFile::begin_in(tmp.path(), "data.bin");
        ASSERT_TRUE(d.ok());
        // The part file is removed before keep runs, so keep has nothing to move and fails with
        // the system's "No such file or directory" text.
        ASSERT_EQ(::unlink(d->part().c_str()), 0);
        auto kept = d->keep();
        ASSERT_FALSE(kept.ok());
        EXPECT_NE(kept.error().describe().find("No such file or directory (os error 2)"), std::string::npos)
            << kept.error().describe();
    }
    // Neither block leaves a part file or a numbered copy behind.
    EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"data.bin"});
    EXPECT_EQ(slurp(tmp / "data.bin"), "the user's data");
}

// A regular file where the folder should be makes creating the folder fail with EEXIST; the error
// names the folder and keeps the system text, and the file itself is not touched.
TEST(DownloadFile, AFolderThatCannotBeMadeFailsWithItsCause) {
    TempDir tmp;
    spit(tmp / "Downloads", "a file where the folder would be");
    auto d = DownloadFile::begin_in(tmp / "Downloads", "x.txt");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().describe(), "cannot make the download folder " + (tmp / "Downloads").string() +
                                        ": File exists (os error 17)");
    EXPECT_EQ(slurp(tmp / "Downloads"), "a file where the folder would be");
}

// rename_no_replace has three outcomes: ok with false when the target exists, leaving both files
// unchanged; ok with true when the file moved; and an error when the source is missing.
TEST(RenameNoReplace, MovesOnlyToAFreeName) {
    TempDir tmp;
    spit(tmp / "from", "new");
    spit(tmp / "taken", "old");
    auto refused = lumevra::rename_no_replace(tmp / "from", tmp / "taken");
    ASSERT_TRUE(refused.ok()) << refused.error().describe();
    EXPECT_FALSE(*refused);
    EXPECT_EQ(slurp(tmp / "from"), "new");
    EXPECT_EQ(slurp(tmp / "taken"), "old");
    auto moved = lumevra::rename_no_replace(tmp / "from", tmp / "free");
    ASSERT_TRUE(moved.ok()) << moved.error().describe();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(slurp(tmp / "free"), "new");
    EXPECT_FALSE(stdfs::exists(tmp / "from"));
    auto missing = lumevra::rename_no_replace(tmp / "from", tmp / "other");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// A leading "$HOME" becomes the given home, and both "$HOME/" and a bare "$HOME" give the home
// itself. Blanks around the key and '=' are allowed, blanks inside the quotes are kept, and the
// last assignment wins. Commented lines, relative paths, unquoted or unclosed values, another key
// on its own and empty text give no folder.
TEST(XdgDownloadDir, Table) {
    const stdfs::path home = "/home/someone";
    struct Case {
        const char* text;
        std::optional<stdfs::path> dir;
    };
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "下载"},
        {"XDG_DOWNLOAD_DIR=\"/srv/incoming\"", stdfs::path("/srv/incoming")},
        {"  XDG_DOWNLOAD_DIR\t=  \"$HOME/Down loads\"", home / "Down loads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"", home},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home / "b"},
        {"# XDG_DOWNLOAD_DIR=\"$HOME/commented\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/unclosed", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lumevra::xdg_download_dir_in(c.text, home), c.dir) << c.text;
}

// HOME points at a temporary home. The folder comes from user-dirs.dirs under an absolute
// XDG_CONFIG_HOME, or else under home/.config, and falls back to home/Downloads when nothing is
// set or when the setting names the home itself, even written as home/./.
TEST(UserDownloadDir, TheXdgFolderUnlessUnsetOrTheHomeItself) {
    TempDir tmp;
    const stdfs::path home = tmp / "home";
    stdfs::create_directories(home / ".config");
    stdfs::create_directories(tmp / "other-config");
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
    struct Case {
        const char* label;
        std::optional<std::string> user_dirs;  // ~/.config/user-dirs.dirs
        std::optional<std::string> config_home;
        stdfs::path expected;
    };
    const Case cases[] = {
        {"none configured", std::nullopt, std::nullopt, home / "Downloads"},
        {"configured", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", std::nullopt, home / "Incoming"},
        {"the home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt, home / "Downloads"},
        {"the home by its absolute path", "XDG_DOWNLOAD_DIR=\"" + home.string() + "/./\"\n", std::nullopt,
         home / "Downloads"},
        {"in XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR=\"$HOME/Ignored\"\n", (tmp / "other-config").string(),
         home / "Elsewhere"},
        {"a relative XDG_CONFIG_HOME is ignored", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", "relative/config",
         home / "Incoming"},
    };
    // This file is written once. Only the case that sets XDG_CONFIG_HOME to its folder reads it,
    // so "Elsewhere" wins over the home file's "Ignored".
    spit(tmp / "other-config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case rewrites or removes the home file, so an earlier case's setting cannot carry
        // over.
        if (c.user_dirs) spit(home / ".config" / "user-dirs.dirs", *c.user_dirs);
        else stdfs::remove(home / ".config" / "user-dirs.dirs");
        ScopedEnv config(std::string("XDG_CONFIG_HOME"), c.config_home);
        auto dir = lumevra::user_download_dir();
        ASSERT_TRUE(dir.ok()) << dir.error().describe();
        EXPECT_EQ(*dir, c.expected);
        // Only a download makes it.
        EXPECT_FALSE(stdfs::exists(*dir));
    }
}

}  // namespace
