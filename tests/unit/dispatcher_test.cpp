// The command dispatcher driven directly, as the window shell drives it:
// exact names, argument decoding and its texts, synchronous and asynchronous
// answers, and exactly one answer per accepted call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "test_support.hpp"

namespace {

using lumevra::Answer;
using lumevra::ArgDecoder;
using lumevra::CallArgs;
using lumevra::CommandCall;
using lumevra::CommandKind;
using lumevra::json;
using lumevra::Reply;
using lumevra::Result;
using lumevra::testing_support::ScopedEnv;
using lumevra::testing_support::TempDir;
using lumevra::testing_support::TestShell;
using namespace std::chrono_literals;

// Collects the answers of one call, from whatever thread delivers them.
struct Inbox {
    // Guards answers and threads, which reply sinks on worker threads push to.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Answer> answers;
    // The thread that delivered each answer, matching answers index for index. Tests use it to
    // tell a synchronous answer from one sent by a worker.
    std::vector<std::thread::id> threads;

    size_t count() {
        std::lock_guard lock(mu);
        return answers.size();
    }
    // Waits until at least n answers came, or the limit passed.
    bool wait_for(size_t n, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mu);
        // The predicate form returns at once if enough answers already arrived and ignores
        // spurious wakeups. It returns false when the time limit runs out.
        return cv.wait_for(lock, limit, [&] { return answers.size() >= n; });
    }
    Answer first() {
        std::lock_guard lock(mu);
        // at(0) throws instead of reading past the end when no answer came, so a test that forgot
        // to wait fails cleanly.
        return answers.at(0);
    }
};

// The sink captures the shared_ptr, so the inbox outlives any reply that answers late from a
// worker or when its last copy is dropped.
Reply reply_into(const std::shared_ptr<Inbox>& inbox) {
    return Reply([inbox](Answer a) {
        std::lock_guard lock(inbox->mu);
        inbox->answers.push_back(std::move(a));
        inbox->threads.push_back(std::this_thread::get_id());
        inbox->cv.notify_all();
    });
}

// A fixture that does not parse throws at test setup, so a typo in a test's JSON cannot pass as an
// argument error under test.
CallArgs args_of(const std::string& text) {
    auto v = lumevra::parse_json(text);
    if (!v) throw std::runtime_error("fixture does not parse: " + v.error().message());
    return CallArgs::of(std::move(v).value());
}

class Dispatcher : public ::testing::Test {
protected:
    // Members are built in declaration order, so HOME points at the empty temporary folder before
    // the shell and app exist, and it is restored only after they are destroyed.
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    TestShell shell;
    lumevra::App app{shell};
    // Counts runs of the open_external body, so a test can show that an argument error stops the
    // call before the body runs.
    std::atomic<int> open_external_runs{0};

    // Registers the real commands, then three test commands: a synchronous one with a required
    // string, one that takes no arguments, and an asynchronous one with a required string and an
    // optional u32.
    void SetUp() override {
        lumevra::register_commands(app.dispatcher());
        app.dispatcher().add("open_external", CommandKind::Sync,
                             [this](lumevra::App&, const ArgDecoder& args) -> Result<json> {
                                 auto url = args.string("url");
                                 // The decoder's error is returned unchanged. The full text,
                                 // including the "invalid args" prefix, comes from the decoder
                                 // itself, as the ArgDecoding rows show.
                                 if (!url) return std::move(url).error();
                                 // Counted only after url decoded, so any run counted here passed
                                 // argument decoding.
                                 ++open_external_runs;
                                 return json(nullptr);
                             });
        app.dispatcher().add("ping", CommandKind::Sync,
                             [](lumevra::App&, const ArgDecoder&) -> Result<json> { return json("pong"); });
        app.dispatcher().add("thumb_probe", CommandKind::Async,
                             [](lumevra::App&, const ArgDecoder& args) -> Result<json> {
                                 auto src = args.string("src");
                                 if (!src) return std::move(src).error();
                                 // Falls back to 240 when maxW is absent or null, or when the
                                 // arguments are not an object.
                                 auto max_w = args.u32_or("maxW", 240);
                                 if (!max_w) return std::move(max_w).error();
                                 return json({{"src", *src}, {"max_w", *max_w}});
                             });
    }

    // Sends one call the way the window shell does: it keeps a copy of the
    // reply and answers "not found" itself when the dispatcher declines.
    bool send(const std::string& name, CallArgs args, const std::shared_ptr<Inbox>& inbox) {
        // Keeps a copy of the reply before the call is moved into the dispatcher. If the
        // dispatcher declines the name, that copy gives the single "not found" answer, as the
        // window shell does.
        CommandCall call{name, std::move(args), reply_into(inbox)};
        Reply kept = call.reply;
        // False means no command had this exact name. The dispatcher must then neither answer nor
        // run anything.
        bool taken = app.dispatcher().invoke_handler(std::move(call));
        if (!taken) {
            // The dispatcher must have released the call without answering it.
            EXPECT_EQ(inbox->count(), 0u) << name;
            kept.err(fmt::format(lumevra::kCommandNotFound, name));
        }
        return taken;
    }
};

// A difference of case, a leading or trailing space, a missing or extra letter, an empty name, or
// a trailing newline is declined, and is answered once with "not found". The exact name is taken,
// and under the empty HOME it answers an empty object.
TEST_F(Dispatcher, NamesMatchExactlyOrNotAtAll) {
    const char* names[] = {"Get_user_config", "get_user_config ", " get_user_config", "get_user_confi",
                           "get_user_configs", "GET_USER_CONFIG", "", "get_user_config\n"};
    for (const char* name : names) {
        auto inbox = std::make_shared<Inbox>();
        EXPECT_FALSE(send(name, CallArgs::of(json::object()), inbox)) << "[" << name << "]";
        ASSERT_EQ(inbox->count(), 1u);
        EXPECT_FALSE(inbox->first().ok);
        EXPECT_EQ(inbox->first().error, fmt::format("Command {} not found", name));
    }
    auto inbox = std::make_shared<Inbox>();
    EXPECT_TRUE(send("get_user_config", CallArgs::of(json::object()), inbox));
    ASSERT_EQ(inbox->count(), 1u);
    EXPECT_TRUE(inbox->first().ok) << inbox->first().error;
    EXPECT_EQ(inbox->first().value, json::object());
}

// A synchronous command's answer is delivered before invoke_handler returns, and on the calling
// thread, so count needs no waiting.
TEST_F(Dispatcher, SyncCommandIsAnsweredOnTheCallingThreadBeforeReturning) {
    auto inbox = std::make_shared<Inbox>();
    ASSERT_TRUE(send("open_external", args_of(R"({"url": "https://example.org/"})"), inbox));
    // No waiting: the answer must already be there.
    ASSERT_EQ(inbox->count(), 1u);
    EXPECT_TRUE(inbox->first().ok) << inbox->first().error;
    EXPECT_EQ(inbox->first().value, json(nullptr));
    EXPECT_EQ(inbox->threads.at(0), std::this_thread::get_id());
    EXPECT_EQ(open_external_runs.load(), 1);
}

// Each bad argument is still a taken call, answered once with the decoder's text. Arguments that
// are not an object read as a missing key, and a key in another case is not matched. A byte
// payload gets its own text. The body never runs across all six cases.
TEST_F(Dispatcher, ArgumentErrorsAnswerTheTextAndTheBodyDoesNotRun) {
    struct Case {
        const char* name;
        CallArgs args;
        std::string error;
    };
    // The decoder names the key and the command in front of every cause.
    const std::string outer = "invalid args `url` for command `open_external`: ";
    const Case cases[] = {
        {"no_arguments", args_of("{}"), outer + "command open_external missing required key url"},
        {"arguments_not_an_object", args_of(R"(["https://a"])"), outer + "command open_external missing required key url"},
        {"number_for_url", args_of(R"({"url": 5})"), outer + "invalid type: integer `5`, expected a string"},
        {"null_for_url", args_of(R"({"url": null})"), outer + "invalid type: null, expected a string"},
        {"wrong_case_key", args_of(R"({"URL": "https://a"})"), outer + "command open_external missing required key url"},
        {"bytes_payload", CallArgs::byte_payload(),
         outer + "command open_external expected a value for key url but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        auto inbox = std::make_shared<Inbox>();
        ASSERT_TRUE(send("open_external", c.args, inbox)) << c.name;
        ASSERT_EQ(inbox->count(), 1u) << c.name;
        EXPECT_FALSE(inbox->first().ok) << c.name;
        EXPECT_EQ(inbox->first().error, c.error) << c.name;
    }
    EXPECT_EQ(open_external_runs.load(), 0);
}

// A command that reads no arguments succeeds whatever shape it gets, including null, a bare
// string, or a byte payload.
TEST_F(Dispatcher, CommandsWithoutArgumentsIgnoreWhateverIsSent) {
    const CallArgs variants[] = {args_of("{}"), args_of(R"({"a": 1})"), args_of("[1, 2]"), args_of("null"),
                                 args_of("\"text\""), CallArgs::byte_payload()};
    for (const auto& args : variants) {
        auto inbox = std::make_shared<Inbox>();
        ASSERT_TRUE(send("ping", args, inbox));
        ASSERT_EQ(inbox->count(), 1u);
        EXPECT_TRUE(inbox->first().ok) << inbox->first().error;
        EXPECT_EQ(inbox->first().value, json("pong"));
    }
    // A real command without arguments, with a bytes payload.
    auto inbox = std::make_shared<Inbox>();
    ASSERT_TRUE(send("get_user_config", CallArgs::byte_payload(), inbox));
    ASSERT_EQ(inbox->count(), 1u);
    EXPECT_TRUE(inbox->first().ok) << inbox->first().error;
}

// Members the command does not ask for are not an error, and the body runs once.
TEST_F(Dispatcher, ExtraKeysAreIgnored) {
    auto inbox = std::make_shared<Inbox>();
    ASSERT_TRUE(send("open_external", args_of(R"({"url": "mailto:a@b", "target": "_blank", "n": [1]})"), inbox));
    ASSERT_EQ(inbox->count(), 1u);
    EXPECT_TRUE(inbox->first().ok) << inbox->first().error;
    EXPECT_EQ(open_external_runs.load(), 1);
}

// An asynchronous command is answered on another thread, so the test must wait. A null maxW falls
// back to 240.
TEST_F(Dispatcher, AsyncCommandAnswersFromAWorker) {
    auto inbox = std::make_shared<Inbox>();
    ASSERT_TRUE(send("thumb_probe", args_of(R"({"src": "/v.mp4", "maxW": null})"), inbox));
    ASSERT_TRUE(inbox->wait_for(1));
    auto a = inbox->first();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, json({{"src", "/v.mp4"}, {"max_w", 240}}));
    EXPECT_NE(inbox->threads.at(0), std::this_thread::get_id());
}

// An asynchronous command whose argument does not decode is still answered,
// once, by its task; a later answer on the same reply is dropped.
TEST_F(Dispatcher, AsyncArgumentErrorIsAnsweredExactlyOnce) {
    // Sent directly rather than through send, so the test keeps a copy of the reply and can try to
    // answer again afterwards.
    auto inbox = std::make_shared<Inbox>();
    CommandCall call{"thumb_probe", args_of(R"({"src": 5})"), reply_into(inbox)};
    Reply kept = call.reply;
    ASSERT_TRUE(app.dispatcher().invoke_handler(std::move(call)));
    ASSERT_TRUE(inbox->wait_for(1));
    auto a = inbox->first();
    EXPECT_FALSE(a.ok);
    // The decode error is answered by the task itself, with the same text a synchronous command
    // would give.
    EXPECT_EQ(a.error, "invalid args `src` for command `thumb_probe`: invalid type: integer `5`, expected a string");

    // Both later answers on the already-answered reply are dropped, whether success or failure.
    kept.err("a second answer");
    kept.ok(json(1));
    EXPECT_EQ(inbox->count(), 1u);

    // The task is gone and the last copy dropped: still one answer.
    kept = Reply();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inbox->count(), 1u);
}

// The body blocks until released. A count of zero right after send shows that invoke_handler
// returned without waiting for the body.
TEST_F(Dispatcher, AsyncCommandReturnsBeforeItsBodyEnds) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> body_started{false};
    app.dispatcher().add("slow", CommandKind::Async, [&, released](lumevra::App&, const ArgDecoder&) -> Result<json> {
        body_started = true;
        // The five-second limit keeps a dispatcher that never runs the body from hanging the test.
        if (released.wait_for(5s) != std::future_status::ready) return lumevra::Error("never released");
        return json("done");
    });
    auto inbox = std::make_shared<Inbox>();
    ASSERT_TRUE(send("slow", CallArgs::of(json::object()), inbox));
    EXPECT_EQ(inbox->count(), 0u);
    release.set_value();
    ASSERT_TRUE(inbox->wait_for(1));
    EXPECT_TRUE(body_started.load());
    EXPECT_TRUE(inbox->first().ok) << inbox->first().error;
    EXPECT_EQ(inbox->first().value, json("done"));
}

// A command that blocks (as a restart holding the servers lock does) must not
// hold up another asynchronous command.
TEST_F(Dispatcher, BlockedAsyncCommandDoesNotStarveAnother) {
    // hold waits for a gate that only open_gate opens. If asynchronous commands ran one at a time,
    // open_gate would queue behind hold, and hold would time out and answer false.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    app.dispatcher().add("hold", CommandKind::Async, [opened](lumevra::App&, const ArgDecoder&) -> Result<json> {
        return json(opened.wait_for(5s) == std::future_status::ready);
    });
    app.dispatcher().add("open_gate", CommandKind::Async, [gate](lumevra::App&, const ArgDecoder&) -> Result<json> {
        gate->set_value();
        return json(nullptr);
    });
    auto held = std::make_shared<Inbox>();
    auto opener = std::make_shared<Inbox>();
    ASSERT_TRUE(send("hold", CallArgs::of(json::object()), held));
    // Makes it likely that hold starts first, so the test measures two commands running together.
    // It does not guarantee it.
    std::this_thread::sleep_for(20ms);  // let "hold" occupy a worker first
    ASSERT_TRUE(send("open_gate", CallArgs::of(json::object()), opener));
    // Both limits exceed what either body needs when the two run at once. The 6s limit outlasts
    // hold's own 5s wait, so a starved gate shows up as false rather than as a missing answer.
    ASSERT_TRUE(opener->wait_for(1, 3s));
    ASSERT_TRUE(held->wait_for(1, 6s));
    EXPECT_EQ(held->first().value, json(true));
}

// Three copies share one state. Nothing is delivered while any copy lives, and exactly one failure
// with a nonempty text arrives when the last copy goes.
TEST(Reply, DroppedUnansweredDeliversOneFailure) {
    auto inbox = std::make_shared<Inbox>();
    {
        Reply r = reply_into(inbox);
        Reply copy = r;
        Reply another = copy;
        EXPECT_EQ(inbox->count(), 0u);
    }
    ASSERT_EQ(inbox->count(), 1u);
    EXPECT_FALSE(inbox->first().ok);
    EXPECT_FALSE(inbox->first().error.empty());
}

// The first answer from any copy is the one delivered. A later err on another copy, and the drop
// at the end of the scope, add nothing.
TEST(Reply, FirstAnswerOfAnyCopyCountsAndDroppingAddsNothing) {
    auto inbox = std::make_shared<Inbox>();
    {
        Reply r = reply_into(inbox);
        Reply copy = r;
        copy.ok(json({{"a", 1}}));
        EXPECT_EQ(inbox->count(), 1u);
        r.err("late");
    }
    ASSERT_EQ(inbox->count(), 1u);
    EXPECT_TRUE(inbox->first().ok);
    EXPECT_EQ(inbox->first().value, json({{"a", 1}}));
}

// Four threads answer the same reply at once, and exactly one answer may arrive. Fifty rounds give
// the race more chances to show. Each thread's copy dies with its lambda at join, and the last
// copy is dropped before the count is checked.
TEST(Reply, RacingAnswersDeliverExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        auto inbox = std::make_shared<Inbox>();
        Reply r = reply_into(inbox);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([r, i] { r.ok(json(i)); });
        for (auto& t : threads) t.join();
        r = Reply();
        ASSERT_EQ(inbox->count(), 1u) << "round " << round;
    }
}

// ArgDecoder on its own, one row per rule.
enum class Op { String, Value, U64, U32, U32Or };

// A row expects success when value is set, and otherwise expects the error text.
struct DecodeCase {
    const char* name;
    Op op;
    const char* key;
    CallArgs args;
    std::optional<json> value;  // expected success value, or
    std::string error;          // the expected failure text
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// The decoder is named thumb_extract_one, so that name appears in every error. wrap turns each
// typed result into Result<json> so all five operations compare alike. value already returns json.
Result<json> decode(const DecodeCase& c) {
    ArgDecoder d("thumb_extract_one", c.args);
    auto wrap = [](auto r) -> Result<json> {
        if (!r) return std::move(r).error();
        return json(std::move(r).value());
    };
    switch (c.op) {
        case Op::String: return wrap(d.string(c.key));
        case Op::Value: return d.value(c.key);
        case Op::U64: return wrap(d.u64(c.key));
        case Op::U32: return wrap(d.u32(c.key));
        case Op::U32Or: return wrap(d.u32_or(c.key, 240));
    }
    // Reached only if op holds a value outside the five enumerators.
    return lumevra::Error("no such op");
}

class ArgDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ArgDecoding, Rule) {
    const auto& c = GetParam();
    auto got = decode(c);
    if (c.value) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *c.value);
        // Also compares the kind of number, so a value equal to the expected one but of another
        // kind, such as signed where unsigned is expected, still fails.
        EXPECT_EQ(got->type(), c.value->type());
    } else {
        // dump runs only when the assertion fails, that is, when got holds a value.
        ASSERT_FALSE(got) << "decoded: " << got->dump();
        EXPECT_EQ(got.error().message(), c.error);
    }
}

const std::string kOuterSrc = "invalid args `src` for command `thumb_extract_one`: ";
const std::string kOuterTs = "invalid args `tsMs` for command `thumb_extract_one`: ";
const std::string kOuterMaxW = "invalid args `maxW` for command `thumb_extract_one`: ";

// The rows pin the rules. Null and non-object arguments give the u32_or default of 240, while
// string and u64 report them as missing or as the wrong type. An integral float such as 320.0 is
// refused as a float. Numeric strings are not converted. 4294967295 is the largest u32 and
// 4294967296 is refused. 18446744073709551615 is accepted as u64.
INSTANTIATE_TEST_SUITE_P(
    Rules, ArgDecoding,
    ::testing::Values(
        DecodeCase{"string_ok", Op::String, "src", args_of(R"({"src": "/a b.mp4"})"), json("/a b.mp4"), ""},
        DecodeCase{"string_empty_ok", Op::String, "src", args_of(R"({"src": ""})"), json(""), ""},
        DecodeCase{"string_missing", Op::String, "src", args_of("{}"), std::nullopt,
                   kOuterSrc + "command thumb_extract_one missing required key src"},
        DecodeCase{"string_null", Op::String, "src", args_of(R"({"src": null})"), std::nullopt,
                   kOuterSrc + "invalid type: null, expected a string"},
        DecodeCase{"string_bool", Op::String, "src", args_of(R"({"src": true})"), std::nullopt,
                   kOuterSrc + "invalid type: boolean `true`, expected a string"},
        DecodeCase{"string_array", Op::String, "src", args_of(R"({"src": ["a"]})"), std::nullopt,
                   kOuterSrc + "invalid type: sequence, expected a string"},
        DecodeCase{"args_are_a_string", Op::String, "src", args_of(R"("src")"), std::nullopt,
                   kOuterSrc + "command thumb_extract_one missing required key src"},
        DecodeCase{"args_are_null", Op::String, "src", args_of("null"), std::nullopt,
                   kOuterSrc + "command thumb_extract_one missing required key src"},
        DecodeCase{"string_bytes_payload", Op::String, "src", CallArgs::byte_payload(), std::nullopt,
                   kOuterSrc + "command thumb_extract_one expected a value for key src but the IPC call used a "
                               "bytes payload"},
        DecodeCase{"value_accepts_null", Op::Value, "value", args_of(R"({"value": null})"), json(nullptr), ""},
        DecodeCase{"value_accepts_object", Op::Value, "value", args_of(R"({"value": {"b": [1]}})"),
                   json({{"b", {1}}}), ""},
        DecodeCase{"value_missing", Op::Value, "value", args_of(R"({"key": "k"})"), std::nullopt,
                   "invalid args `value` for command `thumb_extract_one`: command thumb_extract_one missing "
                   "required key value"},
        DecodeCase{"u32_or_absent", Op::U32Or, "maxW", args_of("{}"), json(240u), ""},
        DecodeCase{"u32_or_null", Op::U32Or, "maxW", args_of(R"({"maxW": null})"), json(240u), ""},
        DecodeCase{"u32_or_given", Op::U32Or, "maxW", args_of(R"({"maxW": 0})"), json(0u), ""},
        DecodeCase{"u32_or_args_not_object", Op::U32Or, "maxW", args_of("[5]"), json(240u), ""},
        DecodeCase{"u32_or_string", Op::U32Or, "maxW", args_of(R"({"maxW": "320"})"), std::nullopt,
                   kOuterMaxW + "invalid type: string \"320\", expected u32"},
        DecodeCase{"u32_or_too_big", Op::U32Or, "maxW", args_of(R"({"maxW": 4294967296})"), std::nullopt,
                   kOuterMaxW + "invalid value: integer `4294967296`, expected u32"},
        DecodeCase{"u32_or_bytes_payload", Op::U32Or, "maxW", CallArgs::byte_payload(), std::nullopt,
                   kOuterMaxW + "command thumb_extract_one expected a value for key maxW but the IPC call used a "
                                "bytes payload"},
        DecodeCase{"u32_max", Op::U32, "maxW", args_of(R"({"maxW": 4294967295})"), json(4294967295u), ""},
        DecodeCase{"u32_past_max", Op::U32, "maxW", args_of(R"({"maxW": 4294967296})"), std::nullopt,
                   kOuterMaxW + "invalid value: integer `4294967296`, expected u32"},
        DecodeCase{"u32_negative", Op::U32, "maxW", args_of(R"({"maxW": -1})"), std::nullopt,
                   kOuterMaxW + "invalid value: integer `-1`, expected u32"},
        DecodeCase{"u32_float", Op::U32, "maxW", args_of(R"({"maxW": 320.0})"), std::nullopt,
                   kOuterMaxW + "invalid type: floating point `320.0`, expected u32"},
        DecodeCase{"u32_missing", Op::U32, "maxW", args_of("{}"), std::nullopt,
                   kOuterMaxW + "command thumb_extract_one missing required key maxW"},
        DecodeCase{"u64_max", Op::U64, "tsMs", args_of(R"({"tsMs": 18446744073709551615})"),
                   json(18446744073709551615ull), ""},
        DecodeCase{"u64_zero", Op::U64, "tsMs", args_of(R"({"tsMs": 0})"), json(0ull), ""},
        DecodeCase{"u64_negative", Op::U64, "tsMs", args_of(R"({"tsMs": -5})"), std::nullopt,
                   kOuterTs + "invalid value: integer `-5`, expected u64"},
        DecodeCase{"u64_float", Op::U64, "tsMs", args_of(R"({"tsMs": 1.5})"), std::nullopt,
                   kOuterTs + "invalid type: floating point `1.5`, expected u64"},
        DecodeCase{"u64_null", Op::U64, "tsMs", args_of(R"({"tsMs": null})"), std::nullopt,
                   kOuterTs + "invalid type: null, expected u64"},
        DecodeCase{"u64_string", Op::U64, "tsMs", args_of(R"({"tsMs": "1000"})"), std::nullopt,
                   kOuterTs + "invalid type: string \"1000\", expected u64"}),
    [](const ::testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

}  // namespace
