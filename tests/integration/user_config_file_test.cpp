// config.json as the host writes and reads it, checked on disk byte for byte.
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "headless.hpp"

namespace lumevra::integration {
namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kOnlyChannel = "{\n  \"channel\": \"beta\"\n}";

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

TEST(UserConfigFile, FirstSetWritesTheDocumentedThreeLines) {
    TempHome home;
    Headless host(home.path());
    EXPECT_EQ(host.call("get_user_config").line, (json{{"id", 1}, {"ok", json::object()}}));
    EXPECT_FALSE(stdfs::exists(home.config_path()));

    EXPECT_EQ(host.call("set_user_config_key", json{{"key", "channel"}, {"value", "beta"}}).line,
              (json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(read_bytes(home.config_path()), kOnlyChannel);
    expect_clean_exit(host);
}

TEST(UserConfigFile, WritesSortedIndentedEscapedUtf8) {
    TempHome home;
    // Raw lines, so the host sees keys out of order and escapes in the input.
    const char* sets[] = {
        R"({"key":"zeta","value":1})",
        R"({"value":{"b":[1,{"y":null,"x":"\u00e9"}],"a":{},"c":[]},"key":"alpha"})",
        R"({"key":"esc","value":"q\"b\\s\/ \b\f\n\r\t\u0001\u001f\u007f"})",
        R"({"key":"中文","value":"emoji \ud83d\ude00"})",
        R"({"key":"","value":false})",
        R"({"key":"zeta","value":2.5})",
        R"({"key":"Zed","value":-7})",
        R"({"key":"a.b/c","value":true})",
        R"({"key":"num","value":[1.50,1e2,18446744073709551615]})",
    };
    {
        Headless host(home.path());
        int id = 1;
        for (const char* args : sets) {
            SCOPED_TRACE(args);
            host.send_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":"set_user_config_key","args":)" + args + "}");
            EXPECT_EQ(host.wait_answer(id).line, (json{{"id", id}, {"ok", nullptr}}));
            ++id;
        }
        expect_clean_exit(host);
    }

    const std::string expected =
        "{\n"
        "  \"\": false,\n"
        "  \"Zed\": -7,\n"
        "  \"a.b/c\": true,\n"
        "  \"alpha\": {\n"
        "    \"a\": {},\n"
        "    \"b\": [\n"
        "      1,\n"
        "      {\n"
        "        \"x\": \"\xc3\xa9\",\n"
        "        \"y\": null\n"
        "      }\n"
        "    ],\n"
        "    \"c\": []\n"
        "  },\n"
        "  \"esc\": \"q\\\"b\\\\s/ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\n"
        "  \"num\": [\n"
        "    1.5,\n"
        "    100.0,\n"
        "    18446744073709551615\n"
        "  ],\n"
        "  \"zeta\": 2.5,\n"
        "  \"\xe4\xb8\xad\xe6\x96\x87\": \"emoji \xf0\x9f\x98\x80\"\n"
        "}";
    EXPECT_EQ(read_bytes(home.config_path()), expected);

    // A later run reads the same values back.
    Headless again(home.path());
    Answer got = again.call("get_user_config");
    ASSERT_TRUE(got.ok()) << got.err();
    EXPECT_EQ(got.value(), json::parse(expected));
    EXPECT_EQ(got.value().at("esc"), "q\"b\\s/ \b\f\n\r\t\x01\x1f\x7f");
    expect_clean_exit(again);
}

TEST(UserConfigFile, RewritesForeignFileInItsOwnForm) {
    TempHome home;
    stdfs::create_directories(home.app_folder());
    write_bytes(home.config_path(), "{\"zz\": 1.50,   \"aa\": [1,2],\n\"e\": 1e2}\n");
    Headless host(home.path());
    EXPECT_TRUE(host.call("set_user_config_key", json{{"key", "m"}, {"value", "x"}}).ok());
    EXPECT_EQ(read_bytes(home.config_path()),
              "{\n  \"aa\": [\n    1,\n    2\n  ],\n  \"e\": 100.0,\n  \"m\": \"x\",\n  \"zz\": 1.5\n}");
    // Setting a key that exists keeps its sorted place.
    EXPECT_TRUE(host.call("set_user_config_key", json{{"key", "aa"}, {"value", 0}}).ok());
    EXPECT_EQ(read_bytes(home.config_path()), "{\n  \"aa\": 0,\n  \"e\": 100.0,\n  \"m\": \"x\",\n  \"zz\": 1.5\n}");
    expect_clean_exit(host);
}

struct ExistingCase {
    const char* label;
    std::optional<std::string> bytes;  // nullopt: a folder stands at the path
    const char* get_ok;                // the answer as JSON text; nullptr: get fails
    const char* get_err;               // how get's failure ends (the whole text when `whole`)
    const char* set_err;               // how set's failure ends; nullptr: set succeeds
    const char* after_set;             // the file after a successful set
    bool whole = false;
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.label; }

class ExistingContent : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingContent, GetAndSetHandleIt) {
    const ExistingCase& c = GetParam();
    TempHome home;
    stdfs::create_directories(home.app_folder());
    if (c.bytes) write_bytes(home.config_path(), *c.bytes);
    else stdfs::create_directory(home.config_path());

    auto check_err = [&](const Answer& answer, const char* end) {
        ASSERT_FALSE(answer.ok()) << answer.line.dump();
        std::string err = answer.err();
        if (c.whole) {
            EXPECT_EQ(err, end);
        } else {
            EXPECT_TRUE(ends_with(err, end)) << err;
            EXPECT_GT(err.size(), std::string_view(end).size()) << "no reason before the place: " << err;
        }
    };

    Headless host(home.path());
    Answer got = host.call("get_user_config");
    if (c.get_ok) {
        ASSERT_TRUE(got.ok()) << got.err();
        EXPECT_EQ(got.value(), json::parse(c.get_ok));
    } else {
        check_err(got, c.get_err);
    }

    Answer set = host.call("set_user_config_key", json{{"key", "channel"}, {"value", "beta"}});
    if (c.set_err) {
        check_err(set, c.set_err);
        if (c.bytes) EXPECT_EQ(read_bytes(home.config_path()), *c.bytes);
        else EXPECT_TRUE(stdfs::is_directory(home.config_path()));
        // Still failing the same way: nothing was mended behind the caller's back.
        Answer again = host.call("get_user_config");
        EXPECT_EQ(again.err(), got.err());
    } else {
        EXPECT_EQ(set.line.value("ok", json("missing")), nullptr) << set.line.dump();
        EXPECT_EQ(read_bytes(home.config_path()), c.after_set);
        Answer after = host.call("get_user_config");
        ASSERT_TRUE(after.ok()) << after.err();
        EXPECT_EQ(after.value(), json::parse(c.after_set));
    }
    // Beside the file only the backend's data folder, made at start.
    EXPECT_EQ(list_dir(home.app_folder()), (std::vector<std::string>{"config.json", "data"}));
    expect_clean_exit(host);
}

const ExistingCase kExistingCases[] = {
    // Not UTF-8: both commands refuse and leave the bytes alone.
    {"InvalidByte", "{\"a\": \"\xff\"}", nullptr, kNotUtf8, kNotUtf8, nullptr, true},
    {"Latin1Text", "{\"caf\xe9\": 1}", nullptr, kNotUtf8, kNotUtf8, nullptr, true},
    {"EncodedSurrogate", "\"\xed\xa0\x80\"", nullptr, kNotUtf8, kNotUtf8, nullptr, true},
    {"OverlongSlash", "\"\xc0\xaf\"", nullptr, kNotUtf8, kNotUtf8, nullptr, true},
    {"SequenceCutAtEnd", "{}\xe4\xb8", nullptr, kNotUtf8, kNotUtf8, nullptr, true},

    // Not JSON: get names the place of the fault, set starts from an empty object.
    {"EmptyFile", "", nullptr, " at line 1 column 0", nullptr, kOnlyChannel},
    {"OnlyBlanks", "  ", nullptr, " at line 1 column 2", nullptr, kOnlyChannel},
    {"TrailingComma", "{\n  \"a\": 1,\n}", nullptr, " at line 3 column 1", nullptr, kOnlyChannel},
    {"ColumnCountsBytes", "{\"\xe4\xb8\xad\": 1,}", nullptr, " at line 1 column 11", nullptr, kOnlyChannel},
    {"TwoValues", "{} {}", nullptr, " at line 1 column 4", nullptr, kOnlyChannel},

    // JSON that is not an object: get answers it, set replaces it.
    {"Array", "[1, 2]", "[1, 2]", nullptr, nullptr, kOnlyChannel},
    {"Null", "null", "null", nullptr, nullptr, kOnlyChannel},
    {"String", "\"beta\"", "\"beta\"", nullptr, nullptr, kOnlyChannel},

    // An object with white space around it keeps its members.
    {"PaddedObject", " \n{\"a\": 1}\n\n", R"({"a":1})", nullptr, nullptr,
     "{\n  \"a\": 1,\n  \"channel\": \"beta\"\n}"},

    // A folder at the path: the operating system's text.
    {"Folder", std::nullopt, nullptr, "(os error 21)", "(os error 21)", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExistingContent, ::testing::ValuesIn(kExistingCases),
                         [](const ::testing::TestParamInfo<ExistingCase>& p) { return p.param.label; });

// Two launchers of one user (without a session bus each start is an
// instance of its own) change the file at the same time: every change is
// kept, and nothing but the file is left beside it.
TEST(UserConfigFile, TwoHostsSettingKeysAtOnceLoseNone) {
    TempHome home;
    Headless first(home.path());
    Headless second(home.path());
    // Both have started before either changes anything.
    ASSERT_TRUE(first.call("get_user_config").ok());
    ASSERT_TRUE(second.call("get_user_config").ok());

    constexpr int kKeys = 100;
    std::vector<std::pair<Headless*, int>> sent;
    json expected = json::object();
    for (int i = 0; i < kKeys; ++i) {
        for (auto [host, name] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
            const std::string key = std::string(name) + "-" + std::to_string(1000 + i);
            sent.emplace_back(host, host->send("set_user_config_key", json{{"key", key}, {"value", i}}));
            expected[key] = i;
        }
    }
    for (auto [host, id] : sent) EXPECT_EQ(host->wait_answer(id).line, (json{{"id", id}, {"ok", nullptr}}));

    const json stored = json::parse(read_bytes(home.config_path()));
    EXPECT_EQ(stored.size(), 2u * kKeys);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(list_dir(home.app_folder()), (std::vector<std::string>{"config.json", "data"}));
    expect_clean_exit(first);
    expect_clean_exit(second);
}

// What the host creates for the user alone is private whatever the mask: the
// application folder 0700, config.json 0600. The shared folders above follow
// the mask, and a file it replaces keeps its mode.
TEST(UserConfigFile, ModesArePrivateAndSurviveReplacement) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempHome home;
        Headless host(HeadlessOptions{home.path(), {}, mask});
        ASSERT_TRUE(host.call("set_user_config_key", json{{"key", "channel"}, {"value", "beta"}}).ok());
        auto mode = [](const stdfs::path& p) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode(home.config_path()), 0600u);
        EXPECT_EQ(mode(home.app_folder()), 0700u);
        EXPECT_EQ(mode(home.app_folder().parent_path()), 0777u & ~mask);

        ASSERT_EQ(::chmod(home.config_path().c_str(), 0644), 0);
        ASSERT_TRUE(host.call("set_user_config_key", json{{"key", "other"}, {"value", 1}}).ok());
        EXPECT_EQ(mode(home.config_path()), 0644u);
        EXPECT_EQ(read_bytes(home.config_path()), "{\n  \"channel\": \"beta\",\n  \"other\": 1\n}");
        expect_clean_exit(host);
    }
}

}  // namespace
}  // namespace lumevra::integration
