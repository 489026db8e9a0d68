// Command names and argument decoding as a page sees them, through the real host.
#include <ostream>

#include <gtest/gtest.h>

#include "headless.hpp"

namespace lumevra::integration {
namespace {

#define SET_KEY_FAILS "invalid args `key` for command `set_user_config_key`: "
#define MISSING_KEY SET_KEY_FAILS "command set_user_config_key missing required key key"
#define MISSING_VALUE \
    "invalid args `value` for command `set_user_config_key`: command set_user_config_key missing required key value"

// Not in the shell's own form, so any rewrite of the file shows in its bytes.
constexpr const char* kSeed = "{\"zeta\": 1,\n\"alpha\": true}";

struct DecodeCase {
    const char* label;
    const char* cmd;   // the command name as JSON text
    const char* args;  // the arguments as JSON text; nullptr: no "args" member
    const char* err;   // the expected failure; nullptr: success
    const char* adds;  // for a successful set: the members it stores; nullptr: nothing is written
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, AnswersAndTouchesConfigOnlyOnSuccess) {
    const DecodeCase& c = GetParam();
    for (bool seeded : {true, false}) {
        SCOPED_TRACE(seeded ? "with an existing config.json" : "without config.json");
        TempHome home;
        if (seeded) {
            stdfs::create_directories(home.app_folder());
            write_bytes(home.config_path(), kSeed);
        }
        json before = seeded ? json::parse(kSeed) : json::object();

        Headless host(home.path());
        std::string line = std::string(R"({"id":7,"cmd":)") + c.cmd;
        if (c.args) line += std::string(R"(,"args":)") + c.args;
        host.send_line(line + "}");
        Answer answer = host.wait_answer(7);

        if (c.err) {
            EXPECT_EQ(answer.line, (json{{"id", 7}, {"err", c.err}}));
        } else if (c.adds) {
            EXPECT_EQ(answer.line, (json{{"id", 7}, {"ok", nullptr}}));
        } else {
            EXPECT_EQ(answer.line, (json{{"id", 7}, {"ok", before}}));
        }

        if (c.adds) {
            json expected = before;
            expected.update(json::parse(c.adds));
            EXPECT_EQ(json::parse(read_bytes(home.config_path())), expected);
            EXPECT_EQ(host.call("get_user_config").line.value("ok", json()), expected);
        } else if (seeded) {
            EXPECT_EQ(read_bytes(home.config_path()), kSeed);
        } else {
            // The command body never ran: the folder holds only the backend's data.
            EXPECT_EQ(list_dir(home.app_folder()), std::vector<std::string>{"data"});
        }

        host.close_stdin();
        auto exit = host.wait_exit();
        ASSERT_TRUE(exit.has_value());
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->code, 0);
    }
}

const DecodeCase kDecodeCases[] = {
    // Names match byte for byte: no case folding, trimming or prefixes.
    {"WrongCase", R"("Get_user_config")", nullptr, "Command Get_user_config not found", nullptr},
    {"TrailingBlank", R"("get_user_config ")", nullptr, "Command get_user_config  not found", nullptr},
    {"LeadingBlank", R"(" get_user_config")", nullptr, "Command  get_user_config not found", nullptr},
    {"Prefix", R"("get_user")", nullptr, "Command get_user not found", nullptr},
    {"EmptyName", R"("")", nullptr, "Command  not found", nullptr},
    {"UnknownSetterWritesNothing", R"("Set_user_config_key")", R"({"key":"channel","value":"beta"})",
     "Command Set_user_config_key not found", nullptr},

    // Missing arguments, decoded in order: `key` before `value`.
    {"SetWithoutArgs", R"("set_user_config_key")", nullptr, MISSING_KEY, nullptr},
    {"SetWithEmptyObject", R"("set_user_config_key")", "{}", MISSING_KEY, nullptr},
    {"SetWithOnlyValue", R"("set_user_config_key")", R"({"value":"beta"})", MISSING_KEY, nullptr},
    {"KeyNameIsCaseSensitive", R"("set_user_config_key")", R"({"Key":"channel","value":"beta"})", MISSING_KEY,
     nullptr},
    {"SetWithOnlyKey", R"("set_user_config_key")", R"({"key":"channel"})", MISSING_VALUE, nullptr},
    {"BadKeyReportedBeforeMissingValue", R"("set_user_config_key")", R"({"key":5})",
     SET_KEY_FAILS "invalid type: integer `5`, expected a string", nullptr},

    // A `key` of the wrong JSON type.
    {"KeyInteger", R"("set_user_config_key")", R"({"key":5,"value":"beta"})",
     SET_KEY_FAILS "invalid type: integer `5`, expected a string", nullptr},
    {"KeyNegative", R"("set_user_config_key")", R"({"key":-3,"value":"beta"})",
     SET_KEY_FAILS "invalid type: integer `-3`, expected a string", nullptr},
    {"KeyFloat", R"("set_user_config_key")", R"({"key":1.5,"value":"beta"})",
     SET_KEY_FAILS "invalid type: floating point `1.5`, expected a string", nullptr},
    {"KeyBoolean", R"("set_user_config_key")", R"({"key":true,"value":"beta"})",
     SET_KEY_FAILS "invalid type: boolean `true`, expected a string", nullptr},
    {"KeyNull", R"("set_user_config_key")", R"({"key":null,"value":"beta"})",
     SET_KEY_FAILS "invalid type: null, expected a string", nullptr},
    {"KeyArray", R"("set_user_config_key")", R"({"key":["channel"],"value":"beta"})",
     SET_KEY_FAILS "invalid type: sequence, expected a string", nullptr},
    {"KeyObject", R"("set_user_config_key")", R"({"key":{"k":1},"value":"beta"})",
     SET_KEY_FAILS "invalid type: map, expected a string", nullptr},

    // Arguments that are not an object have no keys at all.
    {"ArgsArray", R"("set_user_config_key")", "[1]", MISSING_KEY, nullptr},
    {"ArgsString", R"("set_user_config_key")", R"("x")", MISSING_KEY, nullptr},
    {"ArgsNumber", R"("set_user_config_key")", "7", MISSING_KEY, nullptr},
    {"ArgsNull", R"("set_user_config_key")", "null", MISSING_KEY, nullptr},

    // Successful sets.
    {"ExtraKeysIgnored", R"("set_user_config_key")", R"({"key":"channel","value":"beta","extra":[1],"Key":2})",
     nullptr, R"({"channel":"beta"})"},
    {"NullValueIsStored", R"("set_user_config_key")", R"({"key":"channel","value":null})", nullptr,
     R"({"channel":null})"},
    {"EmptyKeyIsAKey", R"("set_user_config_key")", R"({"key":"","value":[]})", nullptr, R"({"":[]})"},

    // A command without arguments ignores whatever is sent.
    {"GetWithoutArgs", R"("get_user_config")", nullptr, nullptr, nullptr},
    {"GetWithObject", R"("get_user_config")", R"({"key":5,"value":"x"})", nullptr, nullptr},
    {"GetWithArray", R"("get_user_config")", "[1]", nullptr, nullptr},
    {"GetWithString", R"("get_user_config")", R"("x")", nullptr, nullptr},
    {"GetWithNull", R"("get_user_config")", "null", nullptr, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, Decoding, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& p) { return p.param.label; });

}  // namespace
}  // namespace lumevra::integration
