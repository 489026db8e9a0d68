// The user's preferences file under a temporary HOME: where it lives, what
// get answers, what set leaves in the file, and the failures of both, also
// through the dispatcher's two commands.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/user_config.hpp"
#include "context/settings.hpp"
#include "sys/fs.hpp"
#include "test_support.hpp"

namespace {

using lumevra::json;
using lumevra::testing_support::list_dir;
using lumevra::testing_support::ScopedEnv;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;

// The config file's place relative to HOME; the folder name is checked against APP_IDENTIFIER
// below.
constexpr const char* kRelative = "Library/Application Support/site.kavro.veverudurud/config.json";

// Members are built in declaration order: home first, then HOME pointed at it, then file from
// home. The expected path is therefore built independently of user_config_path.
class UserConfig : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    std::filesystem::path file = home / kRelative;

    // The folders are created first, so a test can place any bytes, even invalid ones, where the
    // config file is read.
    void put(const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        spit(file, bytes);
    }
};

// The path is worked out from HOME on each call, so a changed HOME moves it at once.
TEST_F(UserConfig, PathIsUnderHomeAndFollowsAChangedHome) {
    EXPECT_EQ(lumevra::user_config_path(), file);
    EXPECT_EQ(lumevra::APP_IDENTIFIER, "site.kavro.veverudurud");
    TempDir other;
    ScopedEnv again("HOME", other.path().string());
    EXPECT_EQ(lumevra::user_config_path(), other / kRelative);
}

// An unset HOME and an empty HOME both fall back to the home folder that the user database gives
// for the current user id.
TEST(UserConfigPath, WithoutHomeFallsBackToTheUserDatabase) {
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    ASSERT_NE(pw->pw_dir, nullptr);
    const std::filesystem::path expected = std::filesystem::path(pw->pw_dir) / kRelative;
    {
        ScopedEnv unset("HOME", std::nullopt);
        EXPECT_EQ(lumevra::user_config_path(), expected);
    }
    {
        ScopedEnv empty("HOME", std::string());
        EXPECT_EQ(lumevra::user_config_path(), expected);
    }
}

// A path that cannot be stat'ed gives 0; masking with 07777 keeps the permission, setuid, setgid
// and sticky bits and drops the file type.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST_F(UserConfig, ExistingFileAndFolderKeepTheirBits) {
    // Each pass first rewrites {"a": 1}, so every mode expects the same output.
    for (mode_t bits : {0644u, 0640u, 0600u}) {
        put("{\"a\": 1}");
        ASSERT_EQ(::chmod(file.c_str(), bits), 0);
        ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
        // Under umask 077 a newly made file would get 0600, so a surviving 0644 or 0640 shows that
        // the existing bits are kept rather than derived from the umask. The old mask is restored
        // before any assertion can end the test.
        mode_t old = ::umask(077);
        auto st = lumevra::set_user_config_key("b", 2);
        ::umask(old);
        ASSERT_TRUE(st) << st.error().message();
        // The rewrite is indented by two spaces, with keys in ascending order and no final
        // newline.
        EXPECT_EQ(slurp(file), "{\n  \"a\": 1,\n  \"b\": 2\n}");
        EXPECT_EQ(mode_of(file), bits) << std::oct << bits;
        EXPECT_EQ(mode_of(file.parent_path()), 0755u);
    }
}

TEST_F(UserConfig, NoFileAnswersAnEmptyObjectAndCreatesNothing) {
    auto v = lumevra::get_user_config();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, json::object());
    // Reading creates neither the folders nor the file.
    EXPECT_TRUE(list_dir(home.path()).empty());
}

TEST_F(UserConfig, FirstSetCreatesFoldersAndTheExactFile) {
    // Under 022 a new file would usually be 0644 and a folder 0755; the checks below rule that out
    // for the file and the application folder.
    mode_t old = ::umask(022);
    auto st = lumevra::set_user_config_key("channel", "beta");
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(slurp(file), "{\n  \"channel\": \"beta\"\n}");
    // Under umask 022 the file and the application folder are still the
    // user's alone; the shared folders above them are made as usual.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(home / "Library/Application Support"), 0755u);
    EXPECT_EQ(mode_of(home / "Library"), 0755u);
    // Only config.json remains, so the write left no temporary file beside it.
    EXPECT_EQ(list_dir(file.parent_path()), std::vector<std::string>{"config.json"});

    auto v = lumevra::get_user_config();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, json({{"channel", "beta"}}));
}

// Each case: the file's bytes before, the key and value set, and the exact
// file after. What get answers before the set is checked too.
struct SetCase {
    const char* name;
    std::string before;
    std::optional<json> get_answer;  // nullopt: get fails with the reader's text
    std::string key;
    json value;
    std::string after;
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

// Combines the temporary HOME of UserConfig with one SetCase per test.
class UserConfigSet : public UserConfig, public ::testing::WithParamInterface<SetCase> {};

TEST_P(UserConfigSet, RewritesTheWholeFile) {
    const auto& c = GetParam();
    put(c.before);

    // get is judged before set, since set must succeed even where get fails.
    auto got = lumevra::get_user_config();
    if (c.get_answer) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *c.get_answer);
    } else {
        ASSERT_FALSE(got);
        // Only the presence of a line and a column in the reader's text is checked, not their
        // values.
        EXPECT_NE(got.error().message().find(" at line "), std::string::npos) << got.error().message();
        EXPECT_NE(got.error().message().find(" column "), std::string::npos) << got.error().message();
    }

    // Whatever the file held (nothing, broken JSON or a non-object), set writes an object. Old
    // keys are kept only when the old document was itself an object, as the array case shows.
    auto st = lumevra::set_user_config_key(c.key, c.value);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(slurp(file), c.after);
    EXPECT_EQ(list_dir(file.parent_path()), std::vector<std::string>{"config.json"});
}

// The last argument names each instance after its case, so names may hold only letters, digits and
// underscores as gtest requires. The cases show literal keys, dotted, slashed and empty ones
// included; numbers renormalised, with 1.50 becoming 1.5; quotes escaped; slashes and non-ASCII
// bytes written as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserConfigSet,
    ::testing::Values(
        SetCase{"empty_file_is_replaced", "", std::nullopt, "channel", "beta", "{\n  \"channel\": \"beta\"\n}"},
        SetCase{"unparsable_object_is_replaced", "{\"channel\": \"stable\",", std::nullopt, "channel", "beta",
                "{\n  \"channel\": \"beta\"\n}"},
        SetCase{"array_is_answered_then_replaced", "[1, 2]", json::array({1, 2}), "channel", "stable",
                "{\n  \"channel\": \"stable\"\n}"},
        SetCase{"string_is_replaced", "\"beta\"", json("beta"), "k", 1, "{\n  \"k\": 1\n}"},
        SetCase{"null_document_is_replaced", "null", json(nullptr), "k", true, "{\n  \"k\": true\n}"},
        SetCase{"descending_keys_are_rewritten_ascending", "{\"zeta\": 1, \"alpha\": 2}",
                json({{"alpha", 2}, {"zeta", 1}}), "mid", "x",
                "{\n  \"alpha\": 2,\n  \"mid\": \"x\",\n  \"zeta\": 1\n}"},
        SetCase{"existing_key_is_replaced_in_place", "{\"b\": 1, \"channel\": \"stable\", \"a\": 0}",
                json({{"a", 0}, {"b", 1}, {"channel", "stable"}}), "channel", "beta",
                "{\n  \"a\": 0,\n  \"b\": 1,\n  \"channel\": \"beta\"\n}"},
        SetCase{"null_value_is_stored", "{\"channel\": \"beta\"}", json({{"channel", "beta"}}), "channel",
                json(nullptr), "{\n  \"channel\": null\n}"},
        SetCase{"dotted_key_is_literal", "{\"a\": {\"b\": 1}}", json({{"a", {{"b", 1}}}}), "a.b", 2,
                "{\n  \"a\": {\n    \"b\": 1\n  },\n  \"a.b\": 2\n}"},
        SetCase{"slashed_key_is_literal", "{}", json::object(), "a/b", "c", "{\n  \"a/b\": \"c\"\n}"},
        SetCase{"empty_key_is_a_key", "{\"x\": 1}", json({{"x", 1}}), "", "e",
                "{\n  \"\": \"e\",\n  \"x\": 1\n}"},
        SetCase{"nested_values_are_written_sorted_and_renormalised",
                "{\"n\": 1.50,   \"o\": {\"z\": [], \"a\": {}}}",
                json({{"n", 1.5}, {"o", {{"a", json::object()}, {"z", json::array()}}}}), "s",
                "quote\" slash/ \xe4\xb8\xad",
                "{\n  \"n\": 1.5,\n  \"o\": {\n    \"a\": {},\n    \"z\": []\n  },\n"
                "  \"s\": \"quote\\\" slash/ \xe4\xb8\xad\"\n}"},
        SetCase{"object_value_is_stored_sorted", "{}", json::object(), "w",
                json({{"y", 2}, {"x", {{"q", nullptr}}}}),
                "{\n  \"w\": {\n    \"x\": {\n      \"q\": null\n    },\n    \"y\": 2\n  }\n}"}),
    [](const ::testing::TestParamInfo<SetCase>& p) { return std::string(p.param.name); });

TEST_F(UserConfig, EmptyFileFailsAtLineOneColumnZero) {
    put("");
    auto v = lumevra::get_user_config();
    ASSERT_FALSE(v);
    const std::string& msg = v.error().message();
    const std::string tail = " at line 1 column 0";
    // Guards the substr below, which takes the message's last tail.size() characters.
    ASSERT_GT(msg.size(), tail.size());
    EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
}

TEST_F(UserConfig, FolderNamedConfigJsonFailsBothWithTheOsText) {
    // A folder where the file belongs makes both get and set fail with the operating system's
    // text, and set puts nothing inside it.
    std::filesystem::create_directories(file);
    auto got = lumevra::get_user_config();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Is a directory (os error 21)");
    auto st = lumevra::set_user_config_key("channel", "beta");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_TRUE(list_dir(file).empty());
}

TEST_F(UserConfig, NonUtf8ContentFailsBothAndIsLeftAsItWas) {
    // Unlike the unparsable-JSON cases, text that is not UTF-8 is not replaced by set: both calls
    // fail and the bytes stay as they were.
    const std::string before = "{\"channel\": \"caf\xe9\"}";
    put(before);
    auto got = lumevra::get_user_config();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stream did not contain valid UTF-8");
    auto st = lumevra::set_user_config_key("channel", "beta");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stream did not contain valid UTF-8");
    EXPECT_TRUE(slurp(file) == before);
}

TEST_F(UserConfig, FileInPlaceOfTheAppFolderFailsSetWithTheOsText) {
    // A plain file named like the application folder makes set fail while creating folders, and
    // that file is not overwritten.
    std::filesystem::create_directories(file.parent_path().parent_path());
    spit(file.parent_path(), "not a folder");
    auto st = lumevra::set_user_config_key("channel", "beta");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "File exists (os error 17)");
    EXPECT_EQ(slurp(file.parent_path()), "not a folder");
    // get only looks at the file: its attributes cannot be read, so {}.
    auto got = lumevra::get_user_config();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, json::object());
}

// Writes of the file cut short by a kill leave their temporary files beside
// it; the next start removes those, by their exact form, and nothing else.
TEST_F(UserConfig, LeftoversOfInterruptedWritesAndNothingElseAreRemoved) {
    put("{\"a\": 1}");
    const auto folder = file.parent_path();
    // Both leftovers have two numeric parts after ".tmp-". Each kept name differs from that form
    // in one way: a number missing, a non-digit, no leading dot, another base name, another
    // suffix, or a lock file's name.
    const std::vector<std::string> leftovers = {".config.json.tmp-4242-0", ".config.json.tmp-1-99"};
    const std::vector<std::string> kept = {
        ".config.json.tmp",  ".config.json.tmp-4242", ".config.json.tmp-x-1",   "config.json.tmp-4242-0",
        ".config.jsonx.tmp-1-1", ".config.json.bak", ".other.json.tmp-1-1", ".config.json.lock.tmp-1-1",
    };
    for (const auto& name : leftovers) spit(folder / name, "{\"cut");
    for (const auto& name : kept) spit(folder / name, "kept " + name);
    // A subfolder must be left alone too.
    std::filesystem::create_directories(folder / "data");

    lumevra::remove_interrupted_config_writes();
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"config.json", "data"});
    std::sort(expected.begin(), expected.end());
    auto names = list_dir(folder);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    for (const auto& name : kept) EXPECT_EQ(slurp(folder / name), "kept " + name);
    // The config file itself is untouched by the cleanup.
    EXPECT_EQ(slurp(file), "{\"a\": 1}");

    // Without an application folder nothing is made.
    TempDir other;
    // Under a HOME with no application folder, the cleanup creates nothing.
    ScopedEnv again("HOME", other.path().string());
    lumevra::remove_interrupted_config_writes();
    EXPECT_TRUE(list_dir(other.path()).empty());
}

// Another launcher in the middle of a change holds the lock: a read goes on
// at once, a change waits for the holder, and one whose holder is stuck
// fails with the lock's text and writes nothing.
TEST_F(UserConfig, AChangeWaitsForAnotherLaunchersChangeAndAReadDoesNot) {
    put("{\"a\": 1}");
    const auto lock_path = file.parent_path() / ".config.json.lock";
    {
        // The test takes the lock itself with a one-second limit, standing in for another
        // launcher, and holds it for the whole block.
        auto held = lumevra::lock_file(lock_path, std::chrono::seconds(1));
        ASSERT_TRUE(held) << held.error().message();
        auto got = lumevra::get_user_config();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, json({{"a", 1}}));
        // set waits for the lock, gives up with the lock's path in its message, and leaves the
        // file as it was.
        auto st = lumevra::set_user_config_key("b", 2);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), lock_path.string() + " is held by another process");
        EXPECT_EQ(slurp(file), "{\"a\": 1}");
    }
    {
        // The lock is kept in an optional, so the other thread can release it by reset 200 ms in
        // while set is waiting.
        std::optional<lumevra::FileLock> held;
        auto taken = lumevra::lock_file(lock_path, std::chrono::seconds(1));
        ASSERT_TRUE(taken) << taken.error().message();
        held.emplace(std::move(*taken));
        std::thread holder([&held] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            held.reset();
        });
        auto st = lumevra::set_user_config_key("b", 2);
        holder.join();
        // set succeeds only because it waited until the holder released the lock.
        ASSERT_TRUE(st) << st.error().message();
    }
    EXPECT_EQ(slurp(file), "{\n  \"a\": 1,\n  \"b\": 2\n}");
    // After both blocks only config.json is in the folder, so neither the lock file nor a
    // temporary file remains.
    EXPECT_EQ(list_dir(file.parent_path()), std::vector<std::string>{"config.json"});
}

// The two commands as the page calls them.
class UserConfigCommands : public UserConfig {
protected:
    // shell is declared before app, which is built from it, so it exists first.
    lumevra::testing_support::TestShell shell;
    lumevra::App app{shell};

    // Registers the real command handlers before each test.
    void SetUp() override { lumevra::register_commands(app.dispatcher()); }

    // Sends one command through the dispatcher and returns its answer. The reply stores the answer
    // in got, so a handler that answers later leaves got empty and the call throws.
    lumevra::Answer call(const std::string& name, json args) {
        std::optional<lumevra::Answer> got;
        lumevra::CommandCall c;
        c.name = name;
        c.args = lumevra::CallArgs::of(std::move(args));
        c.reply = lumevra::Reply([&got](lumevra::Answer a) { got = std::move(a); });
        EXPECT_TRUE(app.dispatcher().invoke_handler(std::move(c))) << name;
        if (!got) throw std::runtime_error("a synchronous command was not answered at once");
        return *got;
    }
};

TEST_F(UserConfigCommands, ArgumentsAndAnswers) {
    struct Case {
        const char* name;
        json args;
        bool ok;
        std::string error;
    };
    // A missing key is reported before a missing value, and a key of the wrong type is refused
    // with the JSON reader's text.
    const Case cases[] = {
        {"neither_key_nor_value", json::object(), false,
         "invalid args `key` for command `set_user_config_key`: command set_user_config_key missing required key key"},
        {"key_without_value", json({{"key", "channel"}}), false,
         "invalid args `value` for command `set_user_config_key`: command set_user_config_key missing required key "
         "value"},
        {"key_of_wrong_type", json({{"key", 7}, {"value", 1}}), false,
         "invalid args `key` for command `set_user_config_key`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto a = call("set_user_config_key", c.args);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.error, c.error) << c.name;
    }
    // None of the failed calls wrote anything.
    EXPECT_FALSE(std::filesystem::exists(file));

    // Unknown arguments are ignored, a null value is stored as null, and the answer's value is
    // null.
    auto set = call("set_user_config_key", json({{"key", "channel"}, {"value", nullptr}, {"extra", 1}}));
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(set.value, json(nullptr));
    EXPECT_EQ(slurp(file), "{\n  \"channel\": null\n}");

    // get_user_config ignores its arguments.
    auto get = call("get_user_config", json({{"ignored", true}}));
    ASSERT_TRUE(get.ok) << get.error;
    EXPECT_EQ(get.value, json({{"channel", nullptr}}));

    put("{");
    auto bad = call("get_user_config", json::object());
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find(" at line 1 column "), std::string::npos) << bad.error;
}

}  // namespace
