// Decoding and judging page-bridge messages: the size bound, the envelope, the
// caller (committed document and key), the name, and the arguments, which are
// read only for a call that may run. Also the open rule for named programs.
#include <string>

#include <gtest/gtest.h>

#include "context/embedded.hpp"
#include "context/grants.hpp"
#include "shell/common/bridge_message.hpp"
#include "shell/common/open_target.hpp"

namespace {

using lumevra::BridgeCaller;
using lumevra::GrantSet;
using lumevra::json;
using lumevra::Origin;
using lumevra::Route;

// Builds the grant set from the embedded capabilities and manifests on the first call and gives
// every later call the same instance. If resolving fails, the exception leaves the static
// uninitialized, so the next call runs the lambda again instead of returning a half-built set.
const GrantSet& grants() {
    static const GrantSet set = [] {
        auto r = lumevra::resolve_grants(lumevra::generated::kCapabilitiesJson, lumevra::generated::kManifestsJson);
        if (!r) throw std::runtime_error(r.error().message());
        return std::move(r).value();
    }();
    return set;
}

// Thirty-two lowercase hex digits, the same shape that make_bridge_key is tested to produce. Every
// Case uses it as the caller's key unless the case sets caller_key itself.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Opens the object with the key member and a trailing comma, so rest must supply the other members
// and the closing brace. For example, keyed(R"("cmd":"x"})") gives
// {"key":"0123456789abcdef0123456789abcdef","cmd":"x"}.
std::string keyed(const std::string& rest) { return "{\"key\":\"" + kKey + "\"," + rest; }

// One expected decision. A nonempty error means a refusal is expected, and the other fields are
// then never compared.
struct Expect {
    std::string error;  // the answer's text when refused; empty when the call goes on
    std::string name;
    // Command unless the row expects the service route, as keyed_service does for a name with a
    // colon.
    Route route = Route::Command;
    // When true, args is not compared, because the arguments of a byte payload stay unread.
    bool bytes = false;
    // The compact text is compared rather than the value, so member order and number spelling are
    // fixed by json_compact. For example, {"b":1,"a":[2]} is expected as {"a":[2],"b":1}, and
    // -1.5e3 as -1500.0.
    std::string args = "{}";  // compact text of the decoded arguments
};

// The label becomes the test's name through the naming lambda of the instantiation, so each label
// must be unique and usable as a gtest name.
struct Case {
    const char* label;
    std::string message;
    Origin document;
    Expect expect;
    // The key the launcher holds. The no_key_known_means_no_launcher row sets it empty, so that a
    // message whose key is also empty is still refused.
    std::string caller_key = kKey;
};

// gtest prints a failing parameter through this, so a failure names the row by its label instead
// of dumping the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

Expect ok(std::string name, std::string args = "{}", Route route = Route::Command) {
    return Expect{"", std::move(name), route, false, std::move(args)};
}
Expect refused(std::string text) { return Expect{std::move(text), "", Route::Command, false, ""}; }

class BridgeDecode : public ::testing::TestWithParam<Case> {};

// Decodes the row's message as from a caller with the row's document and key. A refusal is checked
// only by its text. A success is checked by name, route, payload flag and, for a non-byte payload,
// the compact text of the arguments.
TEST_P(BridgeDecode, Decides) {
    const Case& c = GetParam();
    auto got = lumevra::decode_bridge_call(c.message, BridgeCaller{c.document, c.caller_key, "main"}, grants());
    if (!c.expect.error.empty()) {
        // The message after << is built only when the assertion fails, which means got holds a
        // call, so reading got->name there is valid.
        ASSERT_FALSE(got.ok()) << "decoded " << got->name;
        EXPECT_EQ(got.error().message(), c.expect.error);
        return;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->name, c.expect.name);
    EXPECT_EQ(got->route, c.expect.route);
    EXPECT_EQ(got->args.bytes, c.expect.bytes);
    // With a byte payload the arguments were never read, so there is no value to compare.
    if (!c.expect.bytes) {
        EXPECT_EQ(lumevra::json_compact(got->args.value), c.expect.args);
    }
}

// The single refusal text expected for a caller that lacks the launcher's key or whose document is
// remote. A missing, wrong, shortened, lengthened, escaped or non-string key all produce this same
// text.
const std::string kAclRead = "Command get_user_config not allowed by ACL";

// The rows show several rules. The key must match as sent, so an escape spelling its first digit
// is refused, even though escaped member names and an escaped name are decoded. A refused call's
// arguments are never parsed, even when broken or 5000 levels deep. The same arguments under an
// allowed call fail with the parser's own text. Only "bytes":true marks a payload. A duplicated
// member, an unknown member, or any text after the object makes the message invalid.
INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeDecode,
    ::testing::Values(
        // The launcher's own document with its key.
        Case{"keyed_command", keyed(R"("cmd":"get_user_config","args":{"b":1,"a":[2]}})"), Origin::Local,
             ok("get_user_config", R"({"a":[2],"b":1})")},
        Case{"keyed_service", keyed(R"("cmd":"window:toggle_maximize"})"), Origin::Local,
             ok("window:toggle_maximize", "{}", Route::Service)},
        Case{"members_in_any_order_and_brackets_in_strings",
             R"({"args":{"s":"}]\"{[","n":[{"x":"]"}]},"cmd":"set_user_config_key","key":")" + kKey + R"("})",
             Origin::Local, ok("set_user_config_key", R"({"n":[{"x":"]"}],"s":"}]\"{["})")},
        Case{"white_space_around_everything",
             " \n{ \"key\" :\t\"" + kKey + "\" ,\r\n \"cmd\" : \"get_user_config\" , \"args\" : [ 1 , 2 ] } \n",
             Origin::Local, ok("get_user_config", "[1,2]")},
        Case{"escaped_member_names_and_name", R"({"k\u0065y":")" + kKey + R"(","c\u006dd":"get_\u0075ser_config"})",
             Origin::Local, ok("get_user_config")},
        Case{"scalar_arguments", keyed(R"("cmd":"x","args":-1.5e3})"), Origin::Local, ok("x", "-1500.0")},
        Case{"bytes_true_leaves_the_arguments_unread", keyed(R"("cmd":"x","bytes":true,"args":[1,,]})"),
             Origin::Local, Expect{"", "x", Route::Command, true, ""}},
        Case{"bytes_other_than_true_is_not_a_payload", keyed(R"("cmd":"x","bytes":1})"), Origin::Local, ok("x")},
        // Whoever lacks the key is not the launcher, whatever document is committed.
        Case{"no_key", R"({"cmd":"get_user_config","args":{}})", Origin::Local, refused(kAclRead)},
        Case{"wrong_key", R"({"key":"0123456789abcdef0123456789abcdee","cmd":"get_user_config"})", Origin::Local,
             refused(kAclRead)},
        Case{"key_prefix", R"({"key":"0123456789abcdef","cmd":"get_user_config"})", Origin::Local,
             refused(kAclRead)},
        Case{"key_longer", R"({"key":"0123456789abcdef0123456789abcdef0","cmd":"get_user_config"})",
             Origin::Local, refused(kAclRead)},
        Case{"key_escaped", R"({"key":"\u0030123456789abcdef0123456789abcdef","cmd":"get_user_config"})",
             Origin::Local, refused(kAclRead)},
        Case{"key_not_a_string", R"({"key":123,"cmd":"get_user_config"})", Origin::Local, refused(kAclRead)},
        Case{"key_in_a_remote_document", keyed(R"("cmd":"get_user_config"})"), Origin::Remote, refused(kAclRead)},
        Case{"no_key_known_means_no_launcher", R"({"key":"","cmd":"get_user_config"})", Origin::Local,
             refused(kAclRead), ""},
        Case{"remote_service", R"({"cmd":"window:toggle_maximize"})", Origin::Remote,
             refused("Command window:toggle_maximize not allowed by ACL")},
        Case{"refusal_names_the_call_as_given", R"({"cmd":"a\"b\u00e9"})", Origin::Remote,
             refused("Command a\"b\u00e9 not allowed by ACL")},
        // A refused call's arguments are never parsed; an allowed call's are.
        Case{"refused_with_broken_arguments", R"({"cmd":"get_user_config","args":[1,,]})", Origin::Local,
             refused(kAclRead)},
        Case{"refused_with_deep_arguments",
             R"({"cmd":"get_user_config","args":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
             Origin::Remote, refused(kAclRead)},
        Case{"allowed_with_broken_arguments", keyed(R"("cmd":"x","args":[1,,]})"), Origin::Local,
             refused("invalid bridge message: args: syntax error while parsing value - unexpected ','; expected "
                     "'[', '{', or a literal at line 1 column 4")},
        Case{"allowed_with_deep_arguments",
             keyed(R"("cmd":"x","args":)" + std::string(5000, '[') + std::string(5000, ']') + "}"), Origin::Local,
             refused("invalid bridge message: args: recursion limit exceeded at line 1 column 129")},
        Case{"allowed_with_broken_bytes", keyed(R"("cmd":"x","bytes":tru})"), Origin::Local,
             refused("invalid bridge message: bytes: syntax error while parsing value - invalid literal; last read: "
                     "'tru' at line 1 column 3")},
        // Messages that are no call at all.
        Case{"empty", "", Origin::Local, refused("invalid bridge message")},
        Case{"number", "42", Origin::Local, refused("invalid bridge message")},
        Case{"array", R"(["get_user_config"])", Origin::Local, refused("invalid bridge message")},
        Case{"empty_object", "{}", Origin::Local, refused("invalid bridge message")},
        Case{"name_not_a_string", R"({"cmd":5})", Origin::Local, refused("invalid bridge message")},
        Case{"name_missing", keyed(R"("args":{}})"), Origin::Local, refused("invalid bridge message")},
        Case{"name_twice", R"({"cmd":"window:minimize","cmd":"get_user_config"})", Origin::Local,
             refused("invalid bridge message")},
        Case{"key_twice", keyed(R"("key":"x","cmd":"get_user_config"})"), Origin::Local,
             refused("invalid bridge message")},
        Case{"other_member", keyed(R"("cmd":"get_user_config","extra":1})"), Origin::Local,
             refused("invalid bridge message")},
        Case{"text_after_the_object", keyed(R"("cmd":"get_user_config"} {})"), Origin::Local,
             refused("invalid bridge message")},
        Case{"trailing_comma", keyed(R"("cmd":"get_user_config",})"), Origin::Local,
             refused("invalid bridge message")},
        Case{"unclosed_object", keyed(R"("cmd":"get_user_config")"), Origin::Local,
             refused("invalid bridge message")},
        Case{"unclosed_string", keyed(R"("cmd":"get_user_config})"), Origin::Local,
             refused("invalid bridge message")},
        Case{"control_character_in_a_string", keyed("\"cmd\":\"get_\nuser_config\"}"), Origin::Local,
             refused("invalid bridge message")},
        Case{"mismatched_brackets", keyed(R"("cmd":"x","args":[1}})"), Origin::Local,
             refused("invalid bridge message")},
        Case{"outer_object_unclosed_after_arguments", keyed(R"("cmd":"x","args":{"a":[1]})"), Origin::Local,
             refused("invalid bridge message")},
        Case{"value_missing", keyed(R"("cmd":"x","args":})"), Origin::Local, refused("invalid bridge message")},
        Case{"colon_missing", keyed(R"("cmd" "x"})"), Origin::Local, refused("invalid bridge message")},
        Case{"bare_member_name", R"({cmd:"x"})", Origin::Local, refused("invalid bridge message")}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.label); });

// A message padded with trailing spaces to exactly kBridgeMessageMaxBytes still decodes. One byte
// more is refused with the size text, and that includes a run of '[' that would otherwise fail as
// malformed, which shows the size is checked before parsing.
TEST(BridgeDecodeSize, TheLimitIsCheckedBeforeAnythingIsRead) {
    const BridgeCaller launcher{Origin::Local, kKey, "main"};
    std::string at_limit = keyed(R"("cmd":"get_user_config"})");
    // Pads to exactly the limit. This depends on the keyed text being shorter than the limit,
    // since otherwise the size_t subtraction would wrap.
    at_limit.append(lumevra::kBridgeMessageMaxBytes - at_limit.size(), ' ');
    ASSERT_EQ(at_limit.size(), lumevra::kBridgeMessageMaxBytes);
    auto taken = lumevra::decode_bridge_call(at_limit, launcher, grants());
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    EXPECT_EQ(taken->name, "get_user_config");

    // One byte more is refused, even where the rest is no message at all.
    for (std::string over : {at_limit + " ", std::string(lumevra::kBridgeMessageMaxBytes + 1, '[')}) {
        auto refused = lumevra::decode_bridge_call(over, launcher, grants());
        ASSERT_FALSE(refused.ok());
        // The text gives the exact byte count, because the whole message is in hand.
        EXPECT_EQ(refused.error().message(), "bridge message of 1048577 bytes is over the limit of 1048576 bytes");
    }
}

// refuse_by_length judges a length before the message is copied. Zero and the limit itself pass,
// and anything above is refused with an "at least" text, because a UTF-16 count is only a lower
// bound on the UTF-8 bytes.
TEST(BridgeDecodeSize, ALengthOverTheLimitIsRefusedBeforeTheMessageIsCopied) {
    // A page's string counts UTF-16 units, each at least one byte of UTF-8.
    EXPECT_EQ(lumevra::refuse_by_length(0), std::nullopt);
    EXPECT_EQ(lumevra::refuse_by_length(lumevra::kBridgeMessageMaxBytes), std::nullopt);
    EXPECT_EQ(lumevra::refuse_by_length(lumevra::kBridgeMessageMaxBytes + 1),
              "bridge message of at least 1048577 bytes is over the limit of 1048576 bytes");
    // 512 shifted left by 20 is 512 × 1048576 = 536870912, which the text repeats as the lower
    // bound.
    EXPECT_EQ(lumevra::refuse_by_length(size_t{512} << 20),
              "bridge message of at least 536870912 bytes is over the limit of 1048576 bytes");
}

// Sends an allowed call whose arguments are an object with ten thousand members written in
// descending order, plus a repeated k5. It then checks the count, the values, and the order in
// which the members come out.
TEST(BridgeDecodeWide, ObjectsKeepTheirKeysInOrderAndNoneIsLost) {
    // Wide arguments of an allowed call are parsed whole; their keys come out
    // in byte order, a key given twice keeping its later value.
    std::string args = "{";
    // Writes k9999 down to k0, so any ascending order in the output cannot come from the input
    // order.
    for (int i = 9999; i >= 0; --i) args += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The repeated k5 replaces the earlier one rather than adding a member, which is why the size
    // stays 10000 and k5 reads "later".
    args += "\"k5\":\"later\"}";
    auto call = lumevra::decode_bridge_call(keyed("\"cmd\":\"x\",\"args\":" + args + "}"),
                                            BridgeCaller{Origin::Local, kKey, "main"}, grants());
    ASSERT_TRUE(call.ok()) << call.error().message();
    const json& value = call->args.value;
    ASSERT_EQ(value.size(), 10000u);
    EXPECT_EQ(value["k5"], "later");
    EXPECT_EQ(value["k9999"], 9999);
    std::string previous;
    for (const auto& [k, v] : value.items()) {
        // The order is byte order, not numeric order: "k10" comes before "k2". Because the
        // comparison is strict, it also proves no key appears twice. On the first pass, previous
        // is empty and sorts below every key.
        EXPECT_LT(previous, k);
        previous = k;
    }
}

// Two fresh keys, each 32 lowercase hex digits. The check only shows that they differ; it says
// nothing about how they are drawn.
TEST(BridgeKey, ThirtyTwoHexDigitsFreshEachTime) {
    auto a = lumevra::make_bridge_key();
    auto b = lumevra::make_bridge_key();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);
}

// open_target reads the address from the given member, and refuses any "with" that is present and
// not null, whatever its type. The address check comes first, so a missing or non-string address,
// or arguments that are not an object, give the missing-argument text even when "with" is set. The
// refusal text always says "url", even when the member is "path", and prints a string "with" as is
// and an array as compact JSON.
TEST(OpenTarget, ANamedProgramIsRefusedWhateverTheAddress) {
    struct Row {
        const char* args;
        const char* key;
        const char* target;   // when taken
        const char* refusal;  // when refused
    };
    const Row rows[] = {
        {R"({"url":"https://example.org/"})", "url", "https://example.org/", nullptr},
        {R"({"url":"https://example.org/","with":null})", "url", "https://example.org/", nullptr},
        {R"({"url":"http://host/x.tgz","with":"npx"})", "url", nullptr, "Not allowed to open url http://host/x.tgz with npx"},
        {R"({"url":"mailto:a@example.org","with":"/bin/sh"})", "url", nullptr,
         "Not allowed to open url mailto:a@example.org with /bin/sh"},
        {R"({"url":"https://example.org/","with":""})", "url", nullptr, "Not allowed to open url https://example.org/ with "},
        {R"({"url":"https://example.org/","with":["sh","-c"]})", "url", nullptr,
         R"(Not allowed to open url https://example.org/ with ["sh","-c"])"},
        {R"({"path":"https://example.org/s","with":"firefox"})", "path", nullptr,
         "Not allowed to open url https://example.org/s with firefox"},
        {R"({"path":"https://example.org/s"})", "path", "https://example.org/s", nullptr},
        {R"({"with":"npx"})", "url", nullptr, "missing or invalid argument `url`"},
        {R"({"url":5})", "url", nullptr, "missing or invalid argument `url`"},
        {R"("https://example.org/")", "url", nullptr, "missing or invalid argument `url`"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        // json::parse throws on bad text, so every row's args must be valid JSON.
        auto target = lumevra::open_target(json::parse(r.args), r.key);
        if (r.target) {
            ASSERT_TRUE(target.ok()) << target.error().message();
            EXPECT_EQ(*target, r.target);
        } else {
            // *target is streamed only when the assertion fails, which means target holds a value.
            ASSERT_FALSE(target.ok()) << *target;
            EXPECT_EQ(target.error().message(), r.refusal);
        }
    }
}

}  // namespace
