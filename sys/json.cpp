#include "sys/json.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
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

std::string reason_of(const nlohmann::json::parse_error& e) {
    // The library's text is "[json.exception.parse_error.N] parse error at line L, column C: REASON".
    std::string_view what = e.what();
    if (auto pos = what.find(": "); pos != std::string_view::npos) {
        return std::string(what.substr(pos + 2));
    }
    return std::string(what);
}

// Deeper values than this are refused: copying, writing and freeing a value
// recurse, and the indented form of a deep value grows with the square of its depth.
constexpr int kMaxDepth = 128;

// The place where the nesting first passes the limit, if it does.
std::optional<size_t> too_deep_at(std::string_view text) {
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
            if (++depth > kMaxDepth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

void sort_keys(json& value) {
    if (value.is_array()) {
        for (auto& item : value) sort_keys(item);
        return;
    }
    if (!value.is_object()) return;
    std::vector<std::pair<std::string, json>> items;
    items.reserve(value.size());
    for (auto& [k, v] : value.items()) items.emplace_back(k, std::move(v));
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json sorted = json::object();
    for (auto& [k, v] : items) {
        sort_keys(v);
        sorted[k] = std::move(v);
    }
    value = std::move(sorted);
}

Result<json> parse_json(std::string_view text) {
    // A byte order mark is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) return Error("expected value at line 1 column 1");
    if (auto at = too_deep_at(text)) {
        auto [line, col] = position_of(text, *at + 1);
        return Error(fmt::format("recursion limit exceeded at line {} column {}", line, col));
    }
    try {
        json value = json::parse(text.begin(), text.end());
        sort_keys(value);
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        auto [line, col] = position_of(text, e.byte);
        if (text.empty()) col = 0;
        return Error(fmt::format("{} at line {} column {}", reason_of(e), line, col));
    } catch (const nlohmann::json::exception& e) {
        auto [line, col] = position_of(text, text.size());
        return Error(fmt::format("{} at line {} column {}", e.what(), line, col));
    }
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
