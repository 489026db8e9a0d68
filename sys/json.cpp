#include "sys/json.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumevra {

namespace {

// Verbatim values ride in a binary value of this subtype; JSON text never
// parses into a binary value, so nothing read from outside can pose as one.
constexpr std::uint8_t kVerbatimSubtype = 0x4a;

std::string dump_compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_compact(const json& value, std::string& out) {
    switch (value.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.cbegin(); it != value.cend(); ++it) {
                if (!first) out += ',';
                first = false;
                out += dump_compact(json(it.key()));
                out += ':';
                write_compact(it.value(), out);
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (auto it = value.cbegin(); it != value.cend(); ++it) {
                if (!first) out += ',';
                first = false;
                write_compact(*it, out);
            }
            out += ']';
            break;
        }
        case json::value_t::binary:
            if (auto text = verbatim_text(value)) {
                out += *text;
                break;
            }
            out += dump_compact(value);
            break;
        default:
            out += dump_compact(value);
    }
}

}  // namespace

std::string json_compact(const json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

json json_verbatim(std::string text) {
    return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kVerbatimSubtype);
}

std::optional<std::string> verbatim_text(const json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kVerbatimSubtype) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

std::string json_pretty(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// Line and column of the reader's stop, given as the count of bytes it read:
// 1-based line, and the bytes of that line read so far, so the column names
// the offending byte as an editor counts it (0 when nothing of the line was read).
std::pair<size_t, size_t> position_of(std::string_view text, size_t byte) {
    if (byte > text.size()) byte = text.size();
    size_t line = 1, col = 0;
    for (size_t i = 0; i < byte; ++i) {
        if (text[i] == '\n') { ++line; col = 0; } else { ++col; }
    }
    return {line, col};
}

// "REASON at line L column C", the place being `byte` of `text`.
Error located(std::string_view reason, std::string_view text, size_t byte) {
    auto [line, col] = position_of(text, byte);
    return Error(fmt::format("{} at line {} column {}", reason, line, col));
}

std::string reason_of(const nlohmann::json::parse_error& e) {
    // The library's text is "[json.exception.parse_error.N] parse error at line L, column C: REASON".
    std::string_view what = e.what();
    if (auto pos = what.find(": "); pos != std::string_view::npos) {
        return std::string(what.substr(pos + 2));
    }
    return std::string(what);
}

// The place where the nesting first passes `max_depth`, if it does.
std::optional<size_t> too_deep_at(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

using Members = std::vector<std::pair<std::string, json>>;

// An object from its members in the order it keeps them: keys in byte order,
// and of a key given twice the later value. Sorting once and appending keeps
// this O(n log n); inserting key by key searches the object each time.
json object_of(Members members) {
    const size_t n = members.size();
    // Sort positions rather than members: a member is costly to move, and the
    // position breaks ties, so the later of two equal keys sorts last.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    auto before = [&](size_t a, size_t b) {
        int c = members[a].first.compare(members[b].first);
        return c < 0 || (c == 0 && a < b);
    };
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);

    json out(json::value_t::object);
    auto& items = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto& m = members[order[i]];
        if (i + 1 < n && members[order[i + 1]].first == m.first) continue;
        items.emplace_back(std::move(m.first), std::move(m.second));
    }
    return out;
}

// Builds the value from the reader's events. Objects collect their members
// and are put in order once, when they close.
class Builder {
public:
    json result;
    std::optional<Error> error;
    std::string_view text;

    bool null() { return add(json(nullptr)); }
    bool boolean(bool v) { return add(json(v)); }
    bool number_integer(json::number_integer_t v) { return add(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return add(json(v)); }
    bool string(std::string& v) { return add(json(std::move(v))); }
    bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        stack_.push_back(Frame{true, {}, {}, {}});
        return true;
    }
    bool key(std::string& k) {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() {
        Members members = std::move(stack_.back().members);
        stack_.pop_back();
        return add(object_of(std::move(members)));
    }
    bool start_array(std::size_t) {
        stack_.push_back(Frame{false, json::array(), {}, {}});
        return true;
    }
    bool end_array() {
        json items = std::move(stack_.back().items);
        stack_.pop_back();
        return add(std::move(items));
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        if constexpr (std::is_same_v<Exception, nlohmann::json::parse_error>) {
            error = located(reason_of(e), text, e.byte);
        } else {
            error = located(e.what(), text, text.size());
        }
        return false;
    }

private:
    struct Frame {
        bool object;
        json items;       // an array's values
        Members members;  // an object's members, in the order read
        std::string key;  // the key of the member being read
    };

    bool add(json value) {
        if (stack_.empty()) {
            result = std::move(value);
        } else if (Frame& top = stack_.back(); top.object) {
            top.members.emplace_back(std::move(top.key), std::move(value));
        } else {
            top.items.get_ref<json::array_t&>().push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> stack_;
};

}  // namespace

void sort_keys(json& value) {
    if (value.is_array()) {
        for (auto& item : value) sort_keys(item);
        return;
    }
    if (!value.is_object()) return;
    Members members;
    members.reserve(value.size());
    for (auto& [k, v] : value.items()) {
        sort_keys(v);
        members.emplace_back(k, std::move(v));
    }
    value = object_of(std::move(members));
}

Result<json> parse_json(std::string_view text) { return parse_json(text, JsonLimits{}); }

Result<json> parse_json(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes)
        return Error(fmt::format("input of {} bytes is over the limit of {} bytes", text.size(), limits.max_bytes));
    // A byte order mark is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) return Error("expected value at line 1 column 1");
    if (auto at = too_deep_at(text, limits.max_depth)) return located("recursion limit exceeded", text, *at + 1);
    Builder builder;
    builder.text = text;
    try {
        if (json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.result);
    } catch (const std::exception& e) {
        // The reader reports through parse_error; anything thrown is a fault
        // of its own (allocation), answered as a value all the same.
        return located(e.what(), text, text.size());
    }
    if (builder.error) return std::move(*builder.error);
    return Error("invalid JSON at line 1 column 0");
}

std::string json_type_mismatch(const json& got, std::string_view expected) {
    std::string what;
    switch (got.type()) {
        case json::value_t::null: what = "null"; break;
        case json::value_t::boolean: what = fmt::format("boolean `{}`", got.get<bool>()); break;
        case json::value_t::number_integer: what = fmt::format("integer `{}`", got.get<int64_t>()); break;
        case json::value_t::number_unsigned: what = fmt::format("integer `{}`", got.get<uint64_t>()); break;
        case json::value_t::number_float: what = fmt::format("floating point `{}`", got.dump()); break;
        case json::value_t::string: what = fmt::format("string {}", got.dump()); break;
        case json::value_t::array: what = "sequence"; break;
        case json::value_t::object: what = "map"; break;
        case json::value_t::binary: what = "byte array"; break;
        case json::value_t::discarded: what = "discarded value"; break;
    }
    return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::string json_unsigned_reason(const json& v, uint64_t max, std::string_view type, uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) return fmt::format("invalid value: integer `{}`, expected {}", i, type);
        out = static_cast<uint64_t>(i);
    } else {
        return json_type_mismatch(v, type);
    }
    if (out > max) return fmt::format("invalid value: integer `{}`, expected {}", out, type);
    return {};
}

}  // namespace lumevra
