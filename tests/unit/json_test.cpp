// The JSON writer's fixed bytes, the reader's failure texts and the type
// mismatch description that argument errors carry.
#include <algorithm>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sys/json.hpp"

namespace {

using lumevra::json;

json parsed(const std::string& text) {
    auto v = lumevra::parse_json(text);
    if (!v) throw std::runtime_error("fixture does not parse: " + v.error().message());
    return std::move(v).value();
}

struct PrettyCase {
    const char* name;
    std::string input;     // JSON text as a file might hold it
    std::string expected;  // what the writer must produce from it
};

void PrintTo(const PrettyCase& c, std::ostream* os) { *os << c.name; }

class JsonPretty : public ::testing::TestWithParam<PrettyCase> {};

TEST_P(JsonPretty, WritesExactBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(lumevra::json_pretty(parsed(c.input)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, JsonPretty,
    ::testing::Values(
        PrettyCase{"empty_object", "{ }", "{}"},
        PrettyCase{"empty_array", "[ ]", "[]"},
        PrettyCase{"keys_sorted_at_every_level",
                   R"({"b": 1, "a": {"d": [], "c": {}}, "B": [1, "x", null, true, false]})",
                   "{\n"
                   "  \"B\": [\n"
                   "    1,\n"
                   "    \"x\",\n"
                   "    null,\n"
                   "    true,\n"
                   "    false\n"
                   "  ],\n"
                   "  \"a\": {\n"
                   "    \"c\": {},\n"
                   "    \"d\": []\n"
                   "  },\n"
                   "  \"b\": 1\n"
                   "}"},
        // Byte order: upper case before lower case, multi-byte UTF-8 after ASCII.
        PrettyCase{"keys_in_byte_order", "{\"\xc3\xa9\": 1, \"z\": 2, \"Z\": 3, \"\": 4}",
                   "{\n  \"\": 4,\n  \"Z\": 3,\n  \"z\": 2,\n  \"\xc3\xa9\": 1\n}"},
        PrettyCase{"objects_inside_arrays_are_sorted", R"([{"y": 1, "x": [{"k": 2, "j": 1}]}])",
                   "[\n  {\n    \"x\": [\n      {\n        \"j\": 1,\n        \"k\": 2\n      }\n    ],\n"
                   "    \"y\": 1\n  }\n]"},
        PrettyCase{"number_notation_is_not_kept", R"({"a": 1.50, "b": 1e2, "c": 0.10, "d": -7})",
                   "{\n  \"a\": 1.5,\n  \"b\": 100.0,\n  \"c\": 0.1,\n  \"d\": -7\n}"},
        PrettyCase{"integers_at_both_ends_keep_every_digit",
                   "[18446744073709551615, -9223372036854775808]",
                   "[\n  18446744073709551615,\n  -9223372036854775808\n]"},
        PrettyCase{"solidus_and_non_ascii_written_raw", R"(["a\/b", "\u00e9\u4e2d\ud83d\ude00"])",
                   "[\n  \"a/b\",\n  \"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"\n]"},
        PrettyCase{"scalar_top_level_values", R"("plain")", "\"plain\""},
        PrettyCase{"null_top_level", "null", "null"}),
    [](const ::testing::TestParamInfo<PrettyCase>& p) { return std::string(p.param.name); });

TEST(JsonPretty, EscapesQuoteBackslashAndControlCharacters) {
    std::string s = "q\"b\\s\b\f\n\r\t";
    s += '\x01';
    s += '\x00';
    EXPECT_EQ(lumevra::json_pretty(json(s)), "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u0000\"");
}

TEST(JsonPretty, ControlCharacterWithHexLetterUsesFourDigitEscape) {
    std::string got = lumevra::json_pretty(json(std::string("\x1f")));
    // The case of the hex letter is not fixed; the six-character form is.
    ASSERT_EQ(got.size(), 8u) << got;
    for (auto& ch : got) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got, "\"\\u001f\"");
}

TEST(JsonPretty, CompactFormHasNoWhiteSpace) {
    EXPECT_EQ(lumevra::json_compact(parsed(R"({"b": [1, {"d": null, "c": "x y"}], "a": {}})")),
              R"({"a":{},"b":[1,{"c":"x y","d":null}]})");
}

TEST(JsonPretty, RoundTripOfItsOwnOutputIsStable) {
    json v = parsed(R"({"k": ["\n", {"z": 1.25, "a": false}], "e": "\u0007"})");
    std::string once = lumevra::json_pretty(v);
    EXPECT_EQ(lumevra::json_pretty(parsed(once)), once);
    EXPECT_EQ(parsed(once), v);
}

struct ParseFailure {
    const char* name;
    std::string text;
    std::string place;  // the expected " at line L column C" ending
};

void PrintTo(const ParseFailure& c, std::ostream* os) { *os << c.name; }

class JsonParseFailure : public ::testing::TestWithParam<ParseFailure> {};

TEST_P(JsonParseFailure, TextEndsWithTheFaultsPlace) {
    const auto& c = GetParam();
    auto v = lumevra::parse_json(c.text);
    ASSERT_FALSE(v) << "parsed: " << v->dump();
    const std::string& msg = v.error().message();
    ASSERT_GT(msg.size(), c.place.size()) << msg;
    EXPECT_EQ(msg.substr(msg.size() - c.place.size()), c.place) << msg;
    // A reason stands before the place, and the library's own prefix does not leak.
    EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
}

// Columns count the bytes of the line up to and including the one at which
// the reader stopped; 0 when it stopped before the first byte of a line.
INSTANTIATE_TEST_SUITE_P(
    Reader, JsonParseFailure,
    ::testing::Values(ParseFailure{"empty_text", "", " at line 1 column 0"},
                      ParseFailure{"only_white_space", "\n\n", " at line 3 column 0"},
                      ParseFailure{"bad_value_on_line_two", "{\n  \"a\": x\n}", " at line 2 column 8"},
                      ParseFailure{"unterminated_array", "[1, 2", " at line 1 column 5"},
                      ParseFailure{"second_value_after_the_first", "{} {}", " at line 1 column 4"},
                      ParseFailure{"missing_colon_on_line_three", "{\n\"a\": 1,\n\"b\" 2}",
                                   " at line 3 column 5"},
                      ParseFailure{"byte_order_mark", "\xEF\xBB\xBF{}", " at line 1 column 1"},
                      ParseFailure{"nested_past_the_limit", std::string(129, '[') + std::string(129, ']'),
                                   " at line 1 column 129"}),
    [](const ::testing::TestParamInfo<ParseFailure>& p) { return std::string(p.param.name); });

TEST(JsonParse, WhiteSpaceAroundOneValueIsAllowed) {
    auto v = lumevra::parse_json(" \n\t{\"a\": [1, 2]}\r\n ");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, json({{"a", {1, 2}}}));
}

TEST(JsonTypeMismatch, DescribesTheValueAndTheExpectation) {
    struct Case {
        json got;
        const char* expected;
    };
    const Case cases[] = {
        {json(nullptr), "invalid type: null, expected a string"},
        {json(true), "invalid type: boolean `true`, expected a string"},
        {json(5), "invalid type: integer `5`, expected a string"},
        {json(-3), "invalid type: integer `-3`, expected a string"},
        {json(1.5), "invalid type: floating point `1.5`, expected a string"},
        {json("x"), "invalid type: string \"x\", expected a string"},
        {json::array({1}), "invalid type: sequence, expected a string"},
        {json::object(), "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(lumevra::json_type_mismatch(c.got, "a string"), c.expected);
    EXPECT_EQ(lumevra::json_type_mismatch(json("a\"b"), "u32"), "invalid type: string \"a\\\"b\", expected u32");
}

}  // namespace

namespace {

std::string nested(int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"k\":";
    text += inner;
    for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
    return text;
}

}  // namespace

TEST(JsonParse, NestingIsLimitedSoDeepValuesCannotExhaustTheStack) {
    EXPECT_TRUE(lumevra::parse_json(nested(128, "1")));
    auto deep = lumevra::parse_json(nested(129, "1"));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message().rfind("recursion limit exceeded at line 1 column ", 0), 0u)
        << deep.error().message();
    // Far past the limit: refused, not a crash.
    EXPECT_FALSE(lumevra::parse_json(std::string(300000, '[') + std::string(300000, ']')));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(lumevra::parse_json("[\"" + std::string(1000, '[') + "\\\"{\"]"));
}

namespace {

using lumevra::json;

// "{"k<i>": i, ...}" with the keys in a scrambled order.
std::string wide_object(size_t n) {
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        size_t k = (i * 7919) % n;  // a permutation: 7919 is prime and divides no size used here
        text += "\"k" + std::to_string(k) + "\":" + std::to_string(k);
    }
    return text + "}";
}

double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The least CPU time of a few parses, so another process's load counts little.
double parse_cpu_ms(const std::string& text) {
    double best = 1e18;
    for (int round = 0; round < 3; ++round) {
        double t0 = thread_cpu_ms();
        auto v = lumevra::parse_json(text);
        double t1 = thread_cpu_ms();
        if (!v) throw std::runtime_error(v.error().message());
        best = std::min(best, t1 - t0);
    }
    return best;
}

}  // namespace

TEST(JsonParse, WideObjectKeepsEveryKeyInByteOrder) {
    auto v = lumevra::parse_json(wide_object(120000));
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(v->is_object());
    ASSERT_EQ(v->size(), 120000u);
    std::string previous;
    size_t seen = 0;
    for (auto it = v->begin(); it != v->end(); ++it, ++seen) {
        if (seen) {
            ASSERT_LT(previous, it.key()) << "at member " << seen;
        }
        ASSERT_EQ(it.key(), "k" + std::to_string(it.value().get<size_t>()));
        previous = it.key();
    }
    EXPECT_EQ(v->begin().key(), "k0");
    EXPECT_EQ((*v)["k119999"], 119999);
}

// Growth, not speed: four times the keys may cost about four times as much
// (a little more for the sort), never the sixteen times that inserting key
// by key into an ordered object costs.
TEST(JsonParse, WideObjectCostGrowsCloseToLinearly) {
    const std::string small = wide_object(30000), large = wide_object(120000);
    double t_small = parse_cpu_ms(small), t_large = parse_cpu_ms(large);
    EXPECT_LT(t_large, 10 * t_small) << "30,000 keys: " << t_small << " ms CPU, 120,000 keys: " << t_large
                                     << " ms CPU";
}

TEST(JsonParse, RepeatedKeyKeepsTheLaterValueAtItsSortedPlace) {
    struct Case {
        const char* text;
        const char* expected;  // compact
    };
    const Case cases[] = {
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
        {R"({"b": {"x": 1}, "a": 0, "b": [2]})", R"({"a":0,"b":[2]})"},
        {R"({"k": 1, "k": 2, "k": 3})", R"({"k":3})"},
        {R"({"o": {"z": 1, "y": 2, "z": 3}})", R"({"o":{"y":2,"z":3}})"},
    };
    for (const auto& c : cases) {
        auto v = lumevra::parse_json(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().message();
        EXPECT_EQ(lumevra::json_compact(*v), c.expected) << c.text;
    }

    // Every key of a wide object given twice: the later value wins throughout.
    std::string text = "{";
    for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(i % 25000) + "\":" + std::to_string(i) + ",";
    text.back() = '}';
    auto v = lumevra::parse_json(text);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->size(), 25000u);
    for (const auto& [key, value] : v->items()) ASSERT_EQ(value, std::stoi(key.substr(1)) + 25000) << key;
}

// Objects inside arrays and objects, many of them and deep: each is put in
// order on its own, and every value lands under its own key.
TEST(JsonParse, ManyAndDeepObjectsAreEachInKeyOrder) {
    // 300 objects of 400 keys each inside an array.
    std::string many = "[";
    for (int o = 0; o < 300; ++o) {
        if (o) many += ',';
        many += "{";
        for (int k = 399; k >= 0; --k) many += "\"" + std::to_string(k) + "\":" + std::to_string(o) + (k ? "," : "");
        many += "}";
    }
    many += "]";
    auto v = lumevra::parse_json(many);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->size(), 300u);
    for (int o = 0; o < 300; ++o) {
        const json& obj = (*v)[static_cast<size_t>(o)];
        ASSERT_EQ(obj.size(), 400u);
        ASSERT_EQ(obj.begin().key(), "0");
        ASSERT_TRUE(std::is_sorted(obj.items().begin(), obj.items().end(),
                                   [](const auto& a, const auto& b) { return a.key() < b.key(); }));
        ASSERT_EQ(obj["399"], o);
    }

    // 60 levels, each level an object of 1000 keys whose middle key holds the next level.
    std::function<std::string(int)> level = [&](int depth) {
        std::string s = "{";
        for (int k = 999; k >= 0; --k) {
            s += "\"m" + std::to_string(k) + "\":";
            s += (k == 500 && depth < 60) ? level(depth + 1) : std::to_string(depth);
            if (k) s += ',';
        }
        return s + "}";
    };
    auto deep = lumevra::parse_json(level(1));
    ASSERT_TRUE(deep) << deep.error().message();
    const json* at = &*deep;
    for (int depth = 1; depth <= 60; ++depth) {
        ASSERT_EQ(at->size(), 1000u) << depth;
        ASSERT_EQ(at->begin().key(), "m0") << depth;
        ASSERT_EQ((*at)["m999"], depth);
        if (depth < 60) at = &(*at)["m500"];
    }
    EXPECT_EQ((*at)["m500"], 60);
}

TEST(JsonParse, LimitsRefuseBeforeReading) {
    const std::string text = R"({"cmd": "get_user_config", "args": {"a": [1, [2, [3]]]}})";
    EXPECT_TRUE(lumevra::parse_json(text, {.max_bytes = text.size()}));
    auto big = lumevra::parse_json(text, {.max_bytes = text.size() - 1});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), fmt::format("input of {} bytes is over the limit of {} bytes", text.size(),
                                                 text.size() - 1));
    // Even text that would not parse is refused for its size first.
    auto junk = lumevra::parse_json(std::string(100, 'x'), {.max_bytes = 10});
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message(), "input of 100 bytes is over the limit of 10 bytes");

    // Depth: the object, "args", "a" and two nested arrays make 5 levels.
    EXPECT_TRUE(lumevra::parse_json(text, {.max_depth = 5}));
    auto deep = lumevra::parse_json(text, {.max_depth = 4});
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 50");
}
