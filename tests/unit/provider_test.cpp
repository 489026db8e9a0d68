// The provider commands' argument decoding through the real dispatcher, their
// request bodies byte for byte, and the status texts. Nothing here reaches a
// backend: every call that would send fails its decoding first.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "backend/provider.hpp"
#include "sys/http.hpp"
#include "test_support.hpp"

namespace lumevra {
namespace {

using testing_support::TestShell;
using namespace std::chrono_literals;

// Shared by the reply callback and the waiting test thread. `mu` guards `answer`, and `cv` wakes
// the waiter once `answer` is set.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
};

// Sends one call through the dispatcher and waits for its answer.
Answer call(App& app, const std::string& name, CallArgs args) {
    // Held by shared_ptr so the callback can still write to the inbox if it runs after `call` has
    // thrown on timeout and returned.
    auto inbox = std::make_shared<Inbox>();
    Reply reply([inbox](Answer a) {
        std::lock_guard lock(inbox->mu);
        inbox->answer = std::move(a);
        // Notified while holding the lock, so the waiter cannot test the predicate between the
        // store and the wake-up.
        inbox->cv.notify_all();
    });
    // True means a handler registered under `name` took the call. A false here flags an
    // unregistered command before the 5 s wait.
    EXPECT_TRUE(app.dispatcher().invoke_handler(CommandCall{name, std::move(args), reply}));
    reply = Reply();
    std::unique_lock lock(inbox->mu);
    // The predicate form copes with spurious wake-ups and with an answer that arrived before the
    // wait began. After 5 s without one it throws, naming the command.
    if (!inbox->cv.wait_for(lock, 5s, [&] { return inbox->answer.has_value(); }))
        throw std::runtime_error(name + " was not answered");
    // Copied out while the lock is still held, so the callback cannot change it during the copy.
    return *inbox->answer;
}

// A fixture that is not valid JSON throws here. A typo in a test literal then fails loudly instead
// of passing as a decoding case.
CallArgs args_of(const std::string& text) {
    auto v = parse_json(text);
    if (!v) throw std::runtime_error("fixture does not parse: " + v.error().message());
    return CallArgs::of(std::move(v).value());
}

struct ArgCase {
    const char* label;
    const char* args;  // nullptr: a raw byte payload
    // Only the text after the fixed prefix "invalid args `config` for command
    // `apply_provider_config`: ".
    const char* reason;
};

// gtest uses this to print a parameter. Failures then show the label, not the raw bytes of the
// struct.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.label; }

class ProviderArguments : public ::testing::TestWithParam<ArgCase> {};

// Each case gets a fresh App with the real commands registered, so the dispatcher's own argument
// decoding is what is tested.
TEST_P(ProviderArguments, FailWithTheArgumentErrorBeforeAnythingIsSent) {
    TestShell shell;
    App app(shell);
    register_commands(app.dispatcher());
    const ArgCase& c = GetParam();
    // A null `args` stands for a raw byte payload, which must be refused because `config` expects
    // a value.
    Answer a = call(app, "apply_provider_config", c.args ? args_of(c.args) : CallArgs::byte_payload());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, std::string("invalid args `config` for command `apply_provider_config`: ") + c.reason);
}

// The five keys of a complete config in snake case, each with a one-letter string.
#define FULL R"("service_type":"text","provider":"openai","base_url":"u","api_key":"k","model":"m")"

// Order of checks shown here: a missing `config` key comes first. A field of the wrong type beats
// a missing field. Arrays must hold exactly five strings, and a sixth element is refused before
// its type is looked at. The last argument names each case after its label.
INSTANTIATE_TEST_SUITE_P(
    Table, ProviderArguments,
    ::testing::Values(
        ArgCase{"NoArguments", "{}", "command apply_provider_config missing required key config"},
        ArgCase{"ArgumentsNotAnObject", "[1]", "command apply_provider_config missing required key config"},
        ArgCase{"BytesPayload", nullptr,
                "command apply_provider_config expected a value for key config but the IPC call used a bytes payload"},
        ArgCase{"WithoutApiKey", R"({"config":{"service_type":"text","provider":"openai","base_url":"u","model":"m"}})",
                "missing field `api_key`"},
        ArgCase{"WithoutProviderAndModel", R"({"config":{"service_type":"text","base_url":"u","api_key":"k"}})",
                "missing field `provider`"},
        ArgCase{"EmptyObject", R"({"config":{}})", "missing field `service_type`"},
        ArgCase{"CamelCaseFieldIsAnExtraKey",
                R"({"config":{"serviceType":"text","provider":"openai","base_url":"u","api_key":"k","model":"m"}})",
                "missing field `service_type`"},
        ArgCase{"NumberField", R"({"config":{"service_type":"text","provider":5,"base_url":"u","api_key":"k","model":"m"}})",
                "invalid type: integer `5`, expected a string"},
        ArgCase{"NullField", R"({"config":{"service_type":"text","provider":"p","base_url":"u","api_key":null,"model":"m"}})",
                "invalid type: null, expected a string"},
        // A wrong type is reported even when a field is also missing.
        ArgCase{"WrongTypeBeatsMissingField", R"({"config":{"model":[1]}})",
                "invalid type: sequence, expected a string"},
        ArgCase{"ConfigIsAString", R"({"config":"openai"})",
                R"(invalid type: string "openai", expected struct ProviderConfig)"},
        ArgCase{"ConfigIsANumber", R"({"config":1.5})", "invalid type: floating point `1.5`, expected struct ProviderConfig"},
        ArgCase{"ConfigIsNull", R"({"config":null})", "invalid type: null, expected struct ProviderConfig"},
        ArgCase{"ConfigIsABoolean", R"({"config":true})", "invalid type: boolean `true`, expected struct ProviderConfig"},
        ArgCase{"EmptyArray", R"({"config":[]})", "invalid length 0, expected struct ProviderConfig with 5 elements"},
        ArgCase{"ArrayOfFour", R"({"config":["a","b","c","d"]})",
                "invalid length 4, expected struct ProviderConfig with 5 elements"},
        ArgCase{"ArrayOfSix", R"({"config":["a","b","c","d","e","f"]})",
                "invalid length 6, expected fewer elements in array"},
        ArgCase{"ArrayOfSixWithANumberLast", R"({"config":["a","b","c","d","e",6]})",
                "invalid length 6, expected fewer elements in array"},
        ArgCase{"ArrayWithANumber", R"({"config":["a","b",3,"d","e"]})", "invalid type: integer `3`, expected a string"},
        // Elements are read in order: a bad element comes before a short array.
        ArgCase{"ShortArrayWithANumber", R"({"config":["a",2]})", "invalid type: integer `2`, expected a string"}),
    [](const auto& p) { return std::string(p.param.label); });

// Key lookup is case-sensitive: "apikey" counts as missing, not as `apiKey`.
TEST(ProviderArguments, PresetKeyMustBeAString) {
    TestShell shell;
    App app(shell);
    register_commands(app.dispatcher());
    const std::string outer = "invalid args `apiKey` for command `apply_velkaris_preset`: ";
    EXPECT_EQ(call(app, "apply_velkaris_preset", args_of("{}")).error,
              outer + "command apply_velkaris_preset missing required key apiKey");
    EXPECT_EQ(call(app, "apply_velkaris_preset", args_of(R"({"apikey":"k"})")).error,
              outer + "command apply_velkaris_preset missing required key apiKey");
    EXPECT_EQ(call(app, "apply_velkaris_preset", args_of(R"({"apiKey":42})")).error,
              outer + "invalid type: integer `42`, expected a string");
    EXPECT_EQ(call(app, "apply_velkaris_preset", args_of(R"({"apiKey":null})")).error,
              outer + "invalid type: null, expected a string");
}

TEST(ProviderArguments, BlankPresetKeyIsRefusedWithoutARequest) {
    TestShell shell;
    App app(shell);
    register_commands(app.dispatcher());
    // Nothing listens on port 9: a request tried there would answer "error
    // sending request", so the text shows none was tried.
    for (const char* key : {"", " ", "\t\n\r\v\f ", "\u3000\u00a0\u2028\u0085", "\u2000\u200a\u202f\u205f\u1680"}) {
        // Through the dispatcher first, then straight through the backend call with a base URL on
        // port 9. Both paths must give the same refusal.
        Answer a = call(app, "apply_velkaris_preset", CallArgs::of(json{{"apiKey", key}}));
        EXPECT_FALSE(a.ok);
        // `json(key).dump()` prints the key escaped, so an invisible blank shows in the failure
        // message.
        EXPECT_EQ(a.error, "API Key 不能为空") << json(key).dump();
        EXPECT_EQ(backend::apply_velkaris_preset(key, "http://127.0.0.1:9").error().message(), "API Key 不能为空");
    }
}

// The object form ignores unknown keys such as "extra". The array form takes the fields in the
// order `service_type`, `provider`, `base_url`, `api_key`, `model`.
TEST(ProviderConfigDecoding, ObjectAndArrayFormsGiveTheSameFields) {
    auto object = backend::decode_provider_config(
        json::parse(R"({"service_type":" text ","provider":"","base_url":"u","api_key":"k","model":"m","extra":1})"));
    ASSERT_TRUE(object) << object.error().message();
    auto array = backend::decode_provider_config(json::parse(R"([" text ","","u","k","m"])"));
    ASSERT_TRUE(array) << array.error().message();
    for (const auto* c : {&object.value(), &array.value()}) {
        // An empty string passes decoding too. Blank checks, if any, happen outside this decoder.
        EXPECT_EQ(c->service_type, " text ");  // taken as received, not trimmed
        EXPECT_EQ(c->provider, "");
        EXPECT_EQ(c->base_url, "u");
        EXPECT_EQ(c->api_key, "k");
        EXPECT_EQ(c->model, "m");
    }
}

struct BodyCase {
    const char* label;
    backend::ProviderConfig config;
    const char* body;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.label; }

class ProviderBody : public ::testing::TestWithParam<BodyCase> {};

// Compared as strings, so key order, spacing and escapes all have to match exactly.
TEST_P(ProviderBody, IsWrittenByteForByte) {
    EXPECT_EQ(backend::provider_config_body(GetParam().config), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Escaping, ProviderBody,
    ::testing::Values(
        BodyCase{"Plain", {"text", "openai", "https://api.example.com/v1", "sk-1", "gpt-x"},
                 R"({"api_key":"sk-1","base_url":"https://api.example.com/v1","model":["gpt-x"],"name":"openai-text",)"
                 R"("priority":80,"provider":"openai","service_type":"text"})"},
        BodyCase{"AllEmpty", {"", "", "", "", ""},
                 R"({"api_key":"","base_url":"","model":[""],"name":"-","priority":80,"provider":"","service_type":""})"},
        BodyCase{"QuoteAndBackslash", {"t", "p", "a\\b", "k\"e\"y", "m"},
                 R"({"api_key":"k\"e\"y","base_url":"a\\b","model":["m"],"name":"p-t","priority":80,"provider":"p","service_type":"t"})"},
        BodyCase{"ShortFormControls", {"t", "p", "u", "\b\t\n\f\r", "m"},
                 R"({"api_key":"\b\t\n\f\r","base_url":"u","model":["m"],"name":"p-t","priority":80,"provider":"p","service_type":"t"})"},
        BodyCase{"OtherControls", {"t", "p", "u", std::string("\x00\x01\x0b\x1b\x1f", 5), "m"},
                 R"({"api_key":"\u0000\u0001\u000b\u001b\u001f","base_url":"u","model":["m"],"name":"p-t","priority":80,)"
                 R"("provider":"p","service_type":"t"})"},
        BodyCase{"NotEscaped", {"t", "p", "http://h/a?b=c&d=<e>", "\x7f/'", "m"},
                 "{\"api_key\":\"\x7f/'\",\"base_url\":\"http://h/a?b=c&d=<e>\",\"model\":[\"m\"],\"name\":\"p-t\","
                 "\"priority\":80,\"provider\":\"p\",\"service_type\":\"t\"}"},
        BodyCase{"NonAsciiAsUtf8", {"图像", "火山", "u", "密钥é😀\u2028", "模型"},
                 "{\"api_key\":\"密钥é😀\u2028\",\"base_url\":\"u\",\"model\":[\"模型\"],\"name\":\"火山-图像\","
                 "\"priority\":80,\"provider\":\"火山\",\"service_type\":\"图像\"}"},
        BodyCase{"BlanksKept", {" text", "openai ", " u ", " k ", "m "},
                 R"({"api_key":" k ","base_url":" u ","model":["m "],"name":"openai - text","priority":80,)"
                 R"("provider":"openai ","service_type":" text"})"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(PresetBody, HoldsOnlyTheKey) {
    EXPECT_EQ(backend::preset_body("abc"), R"({"api_key":"abc"})");
    EXPECT_EQ(backend::preset_body("a\"\\\n\x01键"), "{\"api_key\":\"a\\\"\\\\\\n\\u0001键\"}");
}

TEST(StatusText, CodeAndRegisteredPhrase) {
    // Registered codes get their phrase. Gaps such as 306, 419 and 509 get "<unknown status
    // code>", as does any code up to 999 with no phrase.
    const std::pair<long, const char*> table[] = {
        {300, "300 Multiple Choices"},
        {302, "302 Found"},
        {304, "304 Not Modified"},
        {306, "306 <unknown status code>"},
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {413, "413 Payload Too Large"},
        {418, "418 I'm a teapot"},
        {419, "419 <unknown status code>"},
        {425, "425 Too Early"},
        {431, "431 Request Header Fields Too Large"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {505, "505 HTTP Version Not Supported"},
        {509, "509 <unknown status code>"},
        {511, "511 Network Authentication Required"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    // `status_text` builds the code in decimal, one blank, then the phrase.
    for (const auto& [code, text] : table) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace lumevra
